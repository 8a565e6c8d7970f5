// The page's service for the settings: the whole settings record, the template fields, the folder
// chooser, the places offered for downloads, the home folder and starting at login. Settings
// changes reach the page through the application's settings listener, not from here.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "config/config.hpp"
#include "ui/ui.hpp"

namespace zorv::app {

class App;

// The page's view of starting at login. Desktop and Command stay empty here: the program writes
// its own autostart entry.
struct StartAtLogin {
  bool On = false;
  bool Available = false;
  std::string Desktop;
  std::string Command;

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("on", &StartAtLogin::On), F("available", &StartAtLogin::Available),
                           F("desktop", &StartAtLogin::Desktop),
                           F("command", &StartAtLogin::Command));
  }
};

class SettingsService {
 public:
  explicit SettingsService(App& app) : app_(app) {}
  // The methods the page calls as zorv.services.SettingsService.<name>.
  std::map<std::string, ui::Method> Methods();

 private:
  App& app_;
};

namespace detail {
// The nearest existing folder of path: the path itself or its nearest parent that is one; empty
// when none is (a relative path ends at ".").
std::string existingDir(const std::string& path);
// The folders offered for saving downloads, at most six: the download folder (always, when set),
// then home's Videos, Movies and Music, then the recent folders; all but the download folder only
// when they exist and are not hidden.
std::vector<std::string> places(const std::string& home, const config::Config& c);
bool isDir(const std::string& path);
// The user's home folder, or empty when it can't be found.
std::string homeDir();
}  // namespace detail

}  // namespace zorv::app
