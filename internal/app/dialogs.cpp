// The save and move dialog windows: at most one of each kind per download id.
#include "app/dialogs.hpp"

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

ui::WindowOptions dialogs::saveWindow(App& app, const std::string& id) {
  std::string title = "Save download";
  if (std::string name = nameOf(app, id); !name.empty()) title += ": " + name;
  return dialogWindow("save-" + id, title, "/?save=" + web::QueryEscape(id), 396);
}

ui::WindowOptions dialogs::moveWindow(App& app, const std::string& id) {
  std::string title = "Rename or move";
  if (std::string name = nameOf(app, id); !name.empty()) title += ": " + name;
  return dialogWindow("move-" + id, title, "/?save=" + web::QueryEscape(id) + "&move=1", 330);
}

ui::WindowOptions dialogs::spareWindow() {
  return dialogWindow("spare", "Save download", "/?spare=1", 396);
}

void dialogs::show(const std::string& id) {
  std::shared_ptr<dialog> d = listed(id);
  if (!d) {
    // Made outside the lock, since making a window waits for the UI thread. Should another show
    // have made the same dialog meanwhile, that one stays and this one closes.
    std::shared_ptr<dialog> made = create(id);
    std::shared_ptr<dialog> extra;
    {
      std::lock_guard lock(mu_);
      auto it = open_.find(id);
      if (it == open_.end() || it->second->window->Closed()) {
        open_[id] = made;
        d = made;
      } else {
        d = it->second;
        extra = made;
      }
    }
    if (extra) extra->window->Close();
  }
  app_->windows().raise(d->window, d->title);
}

std::shared_ptr<dialogs::dialog> dialogs::listed(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = open_.find(id);
  // A window closed before its closing listener was set is still listed; it counts as gone.
  if (it == open_.end() || it->second->window->Closed()) return nullptr;
  return it->second;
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
  std::shared_ptr<dialog> d = listed(id);
  return d ? d->window : nullptr;
}

std::shared_ptr<dialogs::dialog> dialogs::create(const std::string& id) {
  ui::WindowOptions o = options_(*app_, id);
  appearance a = app_->windows().currentAppearance();
  o.Background = a.ground;
  o.Zoom = a.zoom;
  o.Center = true;
  auto d = std::make_shared<dialog>();
  d->title = o.Title;
  d->window = app_->shell().NewWindow(o);
  std::weak_ptr<dialog> weak = d;
  d->window->OnClosed([this, id, weak] {
    std::lock_guard lock(mu_);
    auto it = open_.find(id);
    if (it != open_.end() && it->second == weak.lock()) open_.erase(it);
  });
  return d;
}

}  // namespace zorv::app
