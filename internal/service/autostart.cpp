// Starting the program at login: the first run turns it on once; after that only the user does.
#include "service/service.hpp"

namespace zorv::service {

void Service::UseAutostart(platform::Autostart entry) {
  bool chosen = false;
  {
    std::lock_guard lock(mu_);
    autostart_ = entry;
    chosen = config_.StartAtLoginSet;
  }
  if (chosen) return;
  auto on = entry.Enabled();
  base::Error err = on ? base::Error() : on.error();
  if (!err && !*on) err = entry.Set(true);
  if (err) {
    log_.Warn("couldn't make Zorv start at login", {{"err", err}});
    return;
  }
  log_.Info("Zorv starts at login from now on", {{"program", entry.Program}});
  auto updated = Update([](config::Config& c) { c.StartAtLoginSet = true; });
  if (!updated) log_.Warn("couldn't save the settings", {{"err", updated.error()}});
}

std::tuple<bool, bool, base::Error> Service::StartAtLogin() {
  std::optional<platform::Autostart> entry;
  {
    std::lock_guard lock(mu_);
    entry = autostart_;
  }
  if (!entry) return {false, false, base::Error()};
  auto on = entry->Enabled();
  if (!on) return {false, true, on.error()};
  return {*on, true, base::Error()};
}

base::Error Service::SetStartAtLogin(bool on) {
  std::optional<platform::Autostart> entry;
  {
    std::lock_guard lock(mu_);
    entry = autostart_;
  }
  if (!entry) return ErrNoStartAtLogin;
  if (base::Error err = entry->Set(on)) return err;
  auto updated = Update([](config::Config& c) { c.StartAtLoginSet = true; });
  if (!updated) return updated.error();
  return {};
}

std::pair<std::string, std::string> Service::StartAtLoginManual() {
  std::optional<platform::Autostart> entry;
  {
    std::lock_guard lock(mu_);
    entry = autostart_;
  }
  if (!entry) return {};
  return entry->Manual();
}

}  // namespace zorv::service
