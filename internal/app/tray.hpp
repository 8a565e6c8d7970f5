// The tray icon's side of the window application: the menu of running downloads and global
// actions, the tooltip that tells how many run and how fast, and the busy icon while anything
// downloads. Every refresh rebuilds the whole menu; refreshes are debounced, so a burst of
// progress events costs one rebuild per interval.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/blocking.hpp"
#include "config/config.hpp"
#include "engine/download.hpp"
#include "ui/tray.hpp"
#include "updates/updates.hpp"

namespace zorv::app {

class App;

// What the menu's entries do.
struct trayActions {
  std::function<void()> open;  // bring up the main window
  std::function<void()> pauseAll;
  std::function<void()> resumeAll;
  std::function<void()> toggleAsk;
  std::function<void(const std::string& folder)> openFolder;
  std::function<void()> install;  // restart into the ready update
  std::function<void()> quit;
};

// A running download's menu line: its name cut to 40 code points, the percentage and the speed.
std::string trayLine(const engine::Download& d);

// What the tray shows of a list of downloads, taken one download at a time in the list's order,
// so that the engine's list can be read in place (under its lock) rather than copied.
class trayList {
 public:
  trayList() = default;
  explicit trayList(const std::vector<engine::Download>& list);

  // Takes the next download of the list: no disk, no engine, no wait.
  void add(const engine::Download& d);
  // Whether anything downloads.
  bool busy() const { return downloading_ > 0; }
  // "Zorv", or "Zorv: 7 downloading, 3.2 MB/s".
  std::string tooltip() const;
  // The whole menu for the list, settings and update state.
  std::vector<ui::MenuItem> menu(const config::Config& settings, const trayActions& actions,
                                 const updates::State& update = {}) const;

 private:
  std::vector<std::string> lines_;  // of the running downloads among the first five active
  int active_ = 0;                  // queued or downloading
  int resumable_ = 0;               // paused or failed
  int64_t downloading_ = 0;
  int64_t speed_ = 0;  // of the downloading ones together
};

class tray {
 public:
  // Sets the normal icon, the tooltip "Zorv", the click and the menu built from nothing.
  tray(App& app, std::unique_ptr<ui::Tray> icon, std::string normal, std::string busy,
       std::chrono::milliseconds delay);

  // Asks for a refresh after the delay unless one is already pending; returns at once.
  void changed();
  // Rebuilds the menu, tooltip and icon from the engine's list and the settings.
  void refresh();

 private:
  trayActions actions();
  void show(const trayList& list);

  App& app_;
  std::unique_ptr<ui::Tray> icon_;
  const std::string normal_;
  const std::string busy_icon_;
  const std::chrono::milliseconds delay_;

  base::Mutex mu_;  // guards pending_
  bool pending_ = false;
  bool busy_ = false;  // the UI thread's
};

}  // namespace zorv::app
