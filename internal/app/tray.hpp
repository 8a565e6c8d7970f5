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
// "Zorv", or "Zorv: 7 downloading, 3.2 MB/s".
std::string trayTooltip(const std::vector<engine::Download>& list);
// The whole menu for the list, settings and update state.
std::vector<ui::MenuItem> trayMenu(const std::vector<engine::Download>& list,
                                   const config::Config& settings, const trayActions& actions,
                                   const updates::State& update = {});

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
  void show(const std::vector<engine::Download>& list);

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
