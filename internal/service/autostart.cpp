/*
 * Ties the system's login entry to a saved flag, StartAtLoginSet, which says that the choice has
 * been made. Until Use hands over an entry, State reports it as unavailable and Set fails. Callers
 * work on a copy of the entry taken under mu_, so the lock isn't held while the system or the
 * settings are asked.
 */
#include "service/autostart.hpp"

namespace zorv::service {

StartAtLogin::StartAtLogin(Settings& settings, base::Logger log)
    : settings_(settings), log_(std::move(log)) {}

std::optional<platform::Autostart> StartAtLogin::entry() {
  std::lock_guard lock(mu_);
  return autostart_;
}

void StartAtLogin::Use(platform::Autostart entry) {
  {
    std::lock_guard lock(mu_);
    autostart_ = entry;
  }
  if (settings_.Config().StartAtLoginSet) return;
  auto on = entry.Enabled();
  base::Error err = on ? base::Error() : on.error();
  // An entry that is already on isn't written again, but the flag is still saved below.
  if (!err && !*on) err = entry.Set(true);
  if (err) {
    // The flag stays unset here, so a later Use tries again.
    log_.Warn("couldn't make Zorv start at login", {{"err", err}});
    return;
  }
  log_.Info("Zorv starts at login from now on", {{"program", entry.Program}});
  auto updated = settings_.Update([](config::Config& c) { c.StartAtLoginSet = true; });
  if (!updated) log_.Warn("couldn't save the settings", {{"err", updated.error()}});
}

std::tuple<bool, bool, base::Error> StartAtLogin::State() {
  std::optional<platform::Autostart> e = entry();
  if (!e) return {false, false, base::Error()};
  auto on = e->Enabled();
  if (!on) return {false, true, on.error()};
  return {*on, true, base::Error()};
}

base::Error StartAtLogin::Set(bool on) {
  std::optional<platform::Autostart> e = entry();
  if (!e) return ErrNoStartAtLogin;
  if (base::Error err = e->Set(on)) return err;
  auto updated = settings_.Update([](config::Config& c) { c.StartAtLoginSet = true; });
  if (!updated) return updated.error();
  return {};
}

std::pair<std::string, std::string> StartAtLogin::Manual() {
  std::optional<platform::Autostart> e = entry();
  if (!e) return {};
  return e->Manual();
}

}  // namespace zorv::service
