// The current user's part of the Windows registry (HKEY_CURRENT_USER), as the start-at-login rules
// use it. An interface, so that those rules run and are tested on every system.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace zorv::platform {

// A key or value that is not there (ERROR_FILE_NOT_FOUND). Registries wrap or return it as is.
inline const base::Error ErrRegistryNotFound =
    base::New("The system cannot find the file specified.");

class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  // A text value (REG_SZ). A value of another type is an error other than ErrRegistryNotFound.
  virtual base::Result<std::string> GetString(const std::string& name) = 0;
  // A bytes value (REG_BINARY).
  virtual base::Result<std::vector<uint8_t>> GetBinary(const std::string& name) = 0;
  virtual base::Error SetString(const std::string& name, const std::string& value) = 0;
  virtual base::Error DeleteValue(const std::string& name) = 0;
};

class Registry {
 public:
  enum class Access { kRead, kWrite };
  virtual ~Registry() = default;
  // Opens an existing key by its path ("Software\\...").
  virtual base::Result<std::unique_ptr<RegistryKey>> Open(const std::string& path,
                                                          Access access) = 0;
  // Opens a key for writing, creating it and its parents when missing.
  virtual base::Result<std::unique_ptr<RegistryKey>> Create(const std::string& path) = 0;
};

}  // namespace zorv::platform
