// The computer's host name, by which the account's devices list it.
#pragma once

#include <string>

#include "base/error.hpp"

namespace zorv::platform {

// The host name as the system gives it; an error when it can't be read.
base::Result<std::string> HostName();

}  // namespace zorv::platform
