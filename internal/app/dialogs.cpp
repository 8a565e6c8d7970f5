// The save and move dialog windows: at most one of each kind per download id.
#include "app/app.hpp"
#include "web/query.hpp"

namespace zorv::app {

namespace {

// The download's name for a title, when a service is attached and the engine lists it.
std::string nameOf(App& app, const std::string& id) {
  auto svc = app.service();
  if (!svc) return "";
  auto d = (*svc)->Engine->Get(id);
  if (!d) return "";
  return d->Name();
}

ui::WindowOptions dialogWindow(const std::string& name, std::string title, std::string url,
                               int height) {
  ui::WindowOptions o;
  o.Name = name;
  o.Title = std::move(title);
  o.URL = std::move(url);
  o.Width = 560;
  o.Height = height;
  o.Resizable = false;
  o.Maximisable = false;
  o.DropFiles = false;
  o.Center = true;
  return o;
}

}  // namespace

ui::WindowOptions App::saveWindow(App& app, const std::string& id) {
  std::string title = "Save download";
  if (std::string name = nameOf(app, id); !name.empty()) title += ": " + name;
  return dialogWindow("save-" + id, title, "/?save=" + web::QueryEscape(id), 396);
}

ui::WindowOptions App::moveWindow(App& app, const std::string& id) {
  std::string title = "Rename or move";
  if (std::string name = nameOf(app, id); !name.empty()) title += ": " + name;
  return dialogWindow("move-" + id, title, "/?save=" + web::QueryEscape(id) + "&move=1", 330);
}

void dialogs::show(const std::string& id) {
  std::shared_ptr<dialog> d;
  {
    std::lock_guard lock(mu_);
    auto it = open_.find(id);
    // A window the user closed while its closing listener could not take the lock is still
    // listed; it counts as gone.
    if (it == open_.end() || it->second->window->Closed()) {
      d = create(id);
      open_[id] = d;
    } else {
      d = it->second;
    }
  }
  app_->raise(d->window, d->title);
}

void dialogs::close(const std::string& id) {
  std::shared_ptr<dialog> d;
  {
    std::lock_guard lock(mu_);
    auto it = open_.find(id);
    if (it == open_.end()) return;
    d = it->second;
    open_.erase(it);
  }
  d->window->Close();
}

std::shared_ptr<ui::Window> dialogs::window(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = open_.find(id);
  if (it == open_.end() || it->second->window->Closed()) return nullptr;
  return it->second->window;
}

std::shared_ptr<dialogs::dialog> dialogs::create(const std::string& id) {
  ui::WindowOptions o = options_(*app_, id);
  appearance a = app_->currentAppearance();
  o.Background = a.ground;
  o.Zoom = a.zoom;
  o.Center = true;
  auto d = std::make_shared<dialog>();
  d->title = o.Title;
  d->window = app_->shell().NewWindow(o);
  std::weak_ptr<dialog> weak = d;
  d->window->OnClosed([this, id, weak] {
    // This runs on the UI thread, while show may hold the lock waiting for that thread to make
    // a window: the entry is forgotten here only when the lock is free, else show finds it
    // closed.
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    auto it = open_.find(id);
    if (it != open_.end() && it->second == weak.lock()) open_.erase(it);
  });
  return d;
}

}  // namespace zorv::app
