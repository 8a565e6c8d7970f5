// Zorv ships no installer for Linux: no copy here has an installer kind, so none installs an
// update. Starting the installer through PowerShell belongs to the Windows build.
#include "update/update.hpp"

namespace zorv::update {

std::string Kind() { return ""; }

namespace detail {

base::Error install(const std::string&) { return kCantUpdate; }

}  // namespace detail
}  // namespace zorv::update
