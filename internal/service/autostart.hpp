// Starting the program at login: the first run turns it on once; after that only the user does.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "base/error.hpp"
#include "base/log.hpp"
#include "platform/autostart.hpp"
#include "service/settings.hpp"

namespace zorv::service {

inline const base::Error ErrNoStartAtLogin =
    base::New("this copy of Zorv can't start at login (a development build, or ZORV_HOME is set)");

class StartAtLogin {
 public:
  StartAtLogin(Settings& settings, base::Logger log);

  // The entry this copy can start at login with; on the first run it is turned on.
  void Use(platform::Autostart entry);
  // (on, available, error).
  std::tuple<bool, bool, base::Error> State();
  // Turns it on or off: the user's choice from now on.
  base::Error Set(bool on);
  // What a user would set up by hand where the system can't do it itself; empty when there is
  // no entry.
  std::pair<std::string, std::string> Manual();

 private:
  std::optional<platform::Autostart> entry();

  Settings& settings_;
  const base::Logger log_;
  std::mutex mu_;  // a leaf, around autostart_
  std::optional<platform::Autostart> autostart_;
};

}  // namespace zorv::service
