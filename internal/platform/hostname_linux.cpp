#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/format.hpp"
#include "platform/hostname.hpp"

namespace zorv::platform {

base::Result<std::string> HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) {
    return std::unexpected(base::Errorf("reading the host name: %s", std::strerror(errno)));
  }
  return std::string(name);
}

}  // namespace zorv::platform
