// The main window and the look of every window: the one main window (made on demand, raised to
// the front), the background colour and page zoom that the settings give every window, and the
// files dropped on the main window.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/blocking.hpp"
#include "base/json.hpp"
#include "config/config.hpp"
#include "ui/ui.hpp"

namespace zorv::app {

// The look applied to windows: page zoom and background colour.
struct appearance {
  double zoom = 0;
  ui::Color ground;
};

inline constexpr ui::Color kLight{255, 255, 255, 255};
inline constexpr ui::Color kDark{23, 23, 27, 255};

// The page event "files:dropped".
struct FilesDropped {
  std::vector<std::string> Files;
  std::string Target;
  std::string Folder;

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("files", &FilesDropped::Files), F("target", &FilesDropped::Target),
                           F("folder", &FilesDropped::Folder));
  }
};

class App;

class windowSet {
 public:
  explicit windowSet(App& app) : app_(app) {}
  windowSet(const windowSet&) = delete;
  windowSet& operator=(const windowSet&) = delete;

  // The main window, or nullptr while none was made.
  std::shared_ptr<ui::Window> mainWindow();
  // Makes the main window when there is none, restores it and brings it to the front.
  void show();
  // Brings a window to the front: shown, focused, on top and flashed, then not on top at the first
  // look, every raiseFor, that finds it active (once kActiveWait has passed, active or not).
  void raise(const std::shared_ptr<ui::Window>& window, std::string_view title = {});
  // The main window exists, is visible, not minimised and has the focus.
  bool inFront();

  // The settings' look, and its zoom alone.
  appearance currentAppearance();
  double zoom();
  // Gives every window the settings' look.
  void applyAppearance();

  // Opens the window on a tool of the Tools page: the tool becomes the pending one and the page
  // hears "tool:show" with its name.
  void showTool(const std::string& tool);
  // The pending tool's name; taking it empties it.
  std::string takeAskedTool();

  // A later launch's command line: shows the main window unless it asked to start in the
  // background.
  void secondLaunch(const std::vector<std::string>& args);
  // Files dropped on the main window become "files:dropped".
  void filesDropped(const ui::Drop& drop);

  // How long a raised window stays on top at least (and how often it is looked at), and how long
  // at most while the window manager doesn't make it active.
  std::chrono::milliseconds raiseFor{150};
  static constexpr std::chrono::milliseconds kActiveWait{3000};

 private:
  friend class App;  // makes the main window at start, unless started in the background
  std::shared_ptr<ui::Window> newMainWindow();

  App& app_;

  base::Mutex windowMu_;  // guards window_ and toolAsked_
  std::shared_ptr<ui::Window> window_;
  std::string toolAsked_;  // the tool the page is to open, set by showTool

  // The appearance given to the windows. One thread at a time applies it (applying_), again
  // while another asked for it meanwhile (again_); looked_ belongs to that thread.
  base::Mutex lookMu_;
  bool applying_ = false;
  bool again_ = false;
  appearance looked_;
};

namespace detail {
// The settings' appearance: zoom for large text, colour for the theme (empty theme: the system's
// preference, given as prefers_dark).
appearance appearanceFor(const config::Config& c, bool prefers_dark);
}  // namespace detail

}  // namespace zorv::app
