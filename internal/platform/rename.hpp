// Renaming and replacing files that another program may hold open.
#pragma once

#include <string>

#include "base/error.hpp"

namespace zorv::platform {

// Renames from to to (replacing to), waiting while another program holds either file.
base::Error Rename(const std::string& from, const std::string& to);

// Replaces target by replacement under the same rule.
base::Error Replace(const std::string& target, const std::string& replacement);

}  // namespace zorv::platform
