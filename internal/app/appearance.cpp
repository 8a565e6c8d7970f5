// The main window and the look of every window: background colour and page zoom from the
// settings, closing the main window only hides it, and files dropped on it become a page event.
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

config::Config App::settings() {
  auto svc = service();
  if (!svc) return config::Config{};
  return (*svc)->Settings().Config();
}

appearance App::currentAppearance() {
  config::Config c = settings();
  bool follow_system = c.Theme != "dark" && c.Theme != "light";
  return detail::appearanceFor(c, follow_system && platform::PrefersDark());
}

double App::zoom() { return currentAppearance().zoom; }

void App::applyAppearance() {
  std::lock_guard lock(lookMu_);
  appearance a = currentAppearance();
  if (a.zoom == looked_.zoom && a.ground == looked_.ground) return;
  bool zoom_changed = a.zoom != looked_.zoom;
  looked_ = a;
  for (const auto& w : shell_->Windows()) {
    if (zoom_changed) w->SetZoom(a.zoom);
    w->SetBackground(a.ground);
  }
}

std::shared_ptr<ui::Window> App::newMainWindow() {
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
  auto w = shell_->NewWindow(o);
  w->OnDrop([this](const ui::Drop& drop) { filesDropped(drop); });
  std::weak_ptr<ui::Window> weak = w;
  w->OnClosing([weak] {
    // Runs on the UI thread: hiding there needs no hand-over.
    if (auto w = weak.lock()) w->Hide();
    return true;
  });
  return w;
}

void App::filesDropped(const ui::Drop& drop) {
  if (drop.Paths.empty()) return;
  FilesDropped event{drop.Paths, drop.Target, ""};
  if (drop.Paths.size() == 1 && library::IsFolder(drop.Paths.front())) {
    event.Folder = drop.Paths.front();
  }
  emit("files:dropped", event);
}

}  // namespace zorv::app
