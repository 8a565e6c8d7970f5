// The save and move dialog windows: at most one of each kind per download id, each made with the
// window settings of its kind.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/blocking.hpp"
#include "ui/ui.hpp"

namespace zorv::app {

class App;

// One set of dialog windows, at most one per download id.
class dialogs {
 public:
  using Options = ui::WindowOptions (*)(App& app, const std::string& id);
  dialogs(App* app, Options options) : app_(app), options_(std::move(options)) {}
  // Makes the id's dialog when there is none, then brings it to the front.
  void show(const std::string& id);
  // Closes and forgets the id's dialog; nothing when there is none.
  void close(const std::string& id);
  // The id's open dialog window, or nullptr.
  std::shared_ptr<ui::Window> window(const std::string& id);
  // The window settings of the two dialog kinds.
  static ui::WindowOptions saveWindow(App& app, const std::string& id);
  static ui::WindowOptions moveWindow(App& app, const std::string& id);
  // The window kept ready for the next dialog of either kind: its page loaded and waiting, so
  // that a dialog draws its form at once rather than after a web view's start.
  static ui::WindowOptions spareWindow();

 private:
  struct dialog {
    std::shared_ptr<ui::Window> window;
    std::string title;
  };
  std::shared_ptr<dialog> create(const std::string& id);
  // The dialog's entry while its window is open.
  std::shared_ptr<dialog> listed(const std::string& id);

  App* app_;
  Options options_;
  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<dialog>> open_;
};

}  // namespace zorv::app
