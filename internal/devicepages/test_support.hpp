// What the tests of the cloud side share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "secrets/secrets.hpp"

namespace zorv::devicepages::testing {

// A credential store that isn't there: secrets are kept in files.
class FilesOnly : public secrets::Backend {
 public:
  base::Result<std::optional<std::string>> Read(const std::string&) override {
    return base::Fail(secrets::ErrNoService);
  }
  base::Error Write(const std::string&, std::string_view) override { return secrets::ErrNoService; }
  base::Error Delete(const std::string&) override { return secrets::ErrNoService; }
};

}  // namespace zorv::devicepages::testing
