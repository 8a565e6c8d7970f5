// The page's services for the browser set-up (SetupService) and for the program's small facts and
// actions (SystemService: version, zoom, licence, notices, clipboard, author, Firefox add-on).
#pragma once

#include <map>
#include <string>

#include "base/json.hpp"
#include "ui/ui.hpp"

namespace zorv::app {

class App;

inline const base::Error ErrCopyText = base::New("couldn't copy it");

// The page's view of the browser set-up.
struct Setup {
  std::string ExtensionDir;      // the folder holding the browser extension's files
  bool Connected = false;        // a browser has sent a request since the program started
  bool ConnectedBefore = false;  // a browser has been in touch at some time
  bool ReloadNeeded = false;     // a browser runs an extension older than the program

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(
        F("extensionDir", &Setup::ExtensionDir), F("connected", &Setup::Connected),
        F("connectedBefore", &Setup::ConnectedBefore), F("reloadNeeded", &Setup::ReloadNeeded));
  }
};

class SetupService {
 public:
  explicit SetupService(App& app) : app_(app) {}
  // The methods the page calls as zorv.services.SetupService.<name>.
  std::map<std::string, ui::Method> Methods();

 private:
  App& app_;
};

// Needs no running service. Sheet and CloseSheet of the same page service are the sheet's own.
class SystemService {
 public:
  explicit SystemService(App& app) : app_(app) {}
  // The methods the page calls as zorv.services.SystemService.<name>.
  std::map<std::string, ui::Method> Methods();

 private:
  App& app_;
};

}  // namespace zorv::app
