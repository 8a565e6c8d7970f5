#include "platform/rename.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/format.hpp"

namespace zorv::platform {

base::Error Rename(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return base::Errorf("rename %s %s: %s", from, to, std::strerror(errno));
  }
  return {};
}

base::Error Replace(const std::string& target, const std::string& replacement) {
  return Rename(replacement, target);
}

}  // namespace zorv::platform
