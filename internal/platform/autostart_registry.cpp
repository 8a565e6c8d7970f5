/*
 * Turns the login entry on and off and reads its state from two registry keys: the Run value holds
 * the command, and a mark under StartupApproved can overrule it. Enabling therefore writes the one
 * and deletes the other, while disabling removes only the Run value.
 */
#include <algorithm>

#include "platform/autostart.hpp"

namespace zorv::platform::detail {

std::string runValue(const std::string& program) {
  std::string path = program;
  std::erase(path, '"');
  // The quotes keep a path with spaces together as one argument.
  return "\"" + path + "\" --at-login";
}

base::Result<bool> registryEnabled(Registry& registry) {
  auto run = registry.Open(kRunKey, Registry::Access::kRead);
  if (!run) {
    if (base::Is(run.error(), ErrRegistryNotFound)) return false;
    return base::Fail(run.error());
  }
  auto value = (*run)->GetString(kRunValueName);
  if (!value) {
    if (base::Is(value.error(), ErrRegistryNotFound)) return false;
    return base::Fail(value.error());
  }
  if (auto approved = registry.Open(kStartupApprovedKey, Registry::Access::kRead)) {
    auto mark = (*approved)->GetBinary(kRunValueName);
    // The lowest bit of the first byte decides: 0x03 is off, 0x02 is on. An empty mark must be
    // ruled out before its first byte is read.
    if (mark && !mark->empty() && ((*mark)[0] & 1) != 0) return false;
  }
  return true;
}

base::Error registryEnable(Registry& registry, const std::string& program) {
  auto run = registry.Create(kRunKey);
  if (!run) return run.error();
  if (base::Error err = (*run)->SetString(kRunValueName, runValue(program))) return err;
  if (auto approved = registry.Open(kStartupApprovedKey, Registry::Access::kWrite)) {
    // A user's off mark left in place keeps the entry off: enabling has then failed. A mark that
    // isn't there is fine.
    base::Error err = (*approved)->DeleteValue(kRunValueName);
    if (err && !base::Is(err, ErrRegistryNotFound)) return err;
  }
  return {};
}

base::Error registryDisable(Registry& registry) {
  auto run = registry.Open(kRunKey, Registry::Access::kWrite);
  if (!run) {
    // Without a Run key the entry is off already, so that is success.
    if (base::Is(run.error(), ErrRegistryNotFound)) return {};
    return run.error();
  }
  base::Error err = (*run)->DeleteValue(kRunValueName);
  if (err && !base::Is(err, ErrRegistryNotFound)) return err;
  return {};
}

}  // namespace zorv::platform::detail
