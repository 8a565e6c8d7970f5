// The main window and the look of every window: background colour and page zoom from the
// settings, closing the main window only hides it, and files dropped on it become a page event.
#include "app/windows.hpp"

#include <algorithm>

#include "app/app.hpp"
#include "library/library.hpp"
#include "platform/facilities.hpp"

namespace zorv::app {

namespace detail {

appearance appearanceFor(const config::Config& c, bool prefers_dark) {
  appearance a;
  a.zoom = c.Access.LargeText ? 1.12 : 1.0;
  if (c.Theme == "dark") {
    a.ground = kDark;
  } else if (c.Theme == "light") {
    a.ground = kLight;
  } else {
    a.ground = prefers_dark ? kDark : kLight;
  }
  return a;
}

}  // namespace detail

appearance windowSet::currentAppearance() {
  config::Config c = app_.settings();
  bool follow_system = c.Theme != "dark" && c.Theme != "light";
  return detail::appearanceFor(c, follow_system && platform::PrefersDark());
}

double windowSet::zoom() { return currentAppearance().zoom; }

void windowSet::applyAppearance() {
  {
    std::lock_guard lock(lookMu_);
    again_ = true;
    if (applying_) return;
    applying_ = true;
  }
  // The windows wait for the UI thread, so they are changed outside the lock; the settings are
  // read again after every pass that another call asked for.
  for (;;) {
    {
      std::lock_guard lock(lookMu_);
      if (!again_) {
        applying_ = false;
        return;
      }
      again_ = false;
    }
    appearance a = currentAppearance();
    if (a.zoom == looked_.zoom && a.ground == looked_.ground) continue;
    bool zoom_changed = a.zoom != looked_.zoom;
    looked_ = a;
    for (const auto& w : app_.shell().Windows()) {
      if (zoom_changed) w->SetZoom(a.zoom);
      w->SetBackground(a.ground);
    }
  }
}

std::shared_ptr<ui::Window> windowSet::newMainWindow() {
  appearance a = currentAppearance();
  ui::WindowOptions o;
  o.Name = "main";
  o.Title = "Zorv";
  o.Width = 1000;
  o.Height = 660;
  o.MinWidth = 780;
  o.MinHeight = 500;
  o.URL = "/";
  o.Center = true;
  o.Resizable = true;
  o.DropFiles = true;
  o.Background = a.ground;
  o.Zoom = a.zoom;
  auto w = app_.shell().NewWindow(o);
  w->OnDrop([this](const ui::Drop& drop) { filesDropped(drop); });
  std::weak_ptr<ui::Window> weak = w;
  w->OnClosing([weak] {
    // Runs on the UI thread: hiding there needs no hand-over.
    if (auto window = weak.lock()) window->Hide();
    return true;
  });
  return w;
}

void windowSet::filesDropped(const ui::Drop& drop) {
  if (drop.Paths.empty()) return;
  FilesDropped event{drop.Paths, drop.Target, ""};
  if (drop.Paths.size() == 1 && library::IsFolder(drop.Paths.front())) {
    event.Folder = drop.Paths.front();
  }
  app_.emit<"files:dropped">(event);
}

std::shared_ptr<ui::Window> windowSet::mainWindow() {
  std::lock_guard lock(windowMu_);
  return window_;
}

void windowSet::secondLaunch(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--background" || a == "--at-login") return;
  }
  show();
}

void windowSet::show() {
  std::shared_ptr<ui::Window> w = mainWindow();
  if (!w) {
    // Made outside the lock, since making a window waits for the UI thread. Should another call
    // have made the main window meanwhile, that one stays and this one closes.
    std::shared_ptr<ui::Window> made = newMainWindow();
    {
      std::lock_guard lock(windowMu_);
      if (!window_) window_ = made;
      w = window_;
    }
    if (w != made) made->Close();
  }
  w->Restore();
  raise(w);
}

namespace {

// Lets a raised window down (no longer on top) at the first of turns looks, after apart, that
// finds it the active window. A window manager that handles the letting down before it has given
// the window the focus stacks it again under the window that still has the focus (openbox puts it
// right below the focused window): behind the program the user was in, when the manager lags
// behind the program on a loaded machine. Asked once the program saw the focus come, the manager
// has seen it first. A window the manager never makes active is let down at the last look.
void letDown(ui::Shell& shell, std::shared_ptr<ui::Window> window, std::chrono::milliseconds after,
             int turns) {
  shell.After(after, [&shell, window, after, turns] {
    if (turns > 1 && !window->Closed() && !window->Focused()) {
      letDown(shell, window, after, turns - 1);
      return;
    }
    window->SetAlwaysOnTop(false);
  });
}

}  // namespace

void windowSet::raise(const std::shared_ptr<ui::Window>& window, std::string_view) {
  if (!window) return;
  app_.shell().OnUI([&] {
    window->Show();
    window->Focus();
    window->SetAlwaysOnTop(true);
    window->Flash();
  });
  auto step = std::max(raiseFor, std::chrono::milliseconds(1));
  letDown(app_.shell(), window, step, static_cast<int>(kActiveWait / step) + 1);
}

bool windowSet::inFront() {
  std::shared_ptr<ui::Window> w;
  {
    std::lock_guard lock(windowMu_);
    w = window_;
  }
  // Asked outside the lock: each answer waits for the window's own thread.
  return w && !w->Closed() && w->Visible() && !w->Minimised() && w->Focused();
}

void windowSet::showTool(const std::string& tool) {
  {
    std::lock_guard lock(windowMu_);
    toolAsked_ = tool;
  }
  app_.emit<"tool:show">(tool);
  show();
}

std::string windowSet::takeAskedTool() {
  std::lock_guard lock(windowMu_);
  return std::exchange(toolAsked_, "");
}

}  // namespace zorv::app
