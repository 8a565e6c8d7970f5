/*
 * Keeps the desktop's tray icon, tooltip and menu in step with the downloads. A call to changed()
 * schedules one delayed refresh(), which folds the engine's downloads into a trayList, builds the
 * menu from it and swaps menu, tooltip and icon on the UI thread. Clicks travel the other way,
 * through the trayActions callbacks into the app, its engine and its settings. The mutex guards
 * the pending flag; the icon's busy state is changed in show(), which refresh() calls on the UI
 * thread.
 */
#include "app/tray.hpp"

#include "app/app.hpp"
#include "base/file.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "base/texts.hpp"
#include "base/utf8.hpp"
#include "engine/actions.hpp"
#include "engine/download_actions.hpp"
#include "engine/engine.hpp"
#include "platform/open.hpp"

namespace zorv::app {

namespace {

constexpr size_t kLineName = 40;  // code points of a name on a menu line
constexpr int kMostLines = 5;

ui::MenuItem entry(std::string label, std::function<void()> click, bool enabled = true) {
  ui::MenuItem item;
  item.Label = std::move(label);
  item.OnClick = std::move(click);
  item.Enabled = enabled;
  return item;
}

ui::MenuItem separator() {
  ui::MenuItem item;
  item.Type = ui::MenuItem::Kind::Separator;
  return item;
}

}  // namespace

std::string trayLine(const engine::Download& d) {
  std::string name = d.Name();
  if (base::RuneCount(name) > kLineName) {
    size_t at = 0;
    // Steps by whole code points, so the cut can't split a UTF-8 sequence. A name of 41 keeps its
    // first 39 and gains the ellipsis, which makes 40.
    for (size_t i = 0; i < kLineName - 1; i++) at += base::RuneLen(name, at);
    name = name.substr(0, at) + "…";
  }
  if (d.Size > 0) {
    // Rounded down: 999 of 1000 bytes shows 99%. The cap holds the line at 100% when Done passes
    // Size, and a Size of 0 never reaches the division.
    int64_t percent = d.Done >= d.Size ? 100 : d.Done * 100 / d.Size;
    name += base::Sprintf(" — %d%%", percent);
  }
  if (d.Speed > 0) name += " · " + base::SizeText(d.Speed) + "/s";
  return name;
}

trayList::trayList(const std::vector<engine::Download>& list) {
  for (const auto& d : list) add(d);
}

// Queued downloads count as active, which enables "Pause all", but add no line and no speed.
// Statuses other than the four tested here count for nothing.
void trayList::add(const engine::Download& d) {
  if (d.Status == engine::kStatusQueued || d.Status == engine::kStatusDownloading) {
    active_++;
    if (d.Status == engine::kStatusDownloading) {
      downloading_++;
      speed_ += d.Speed;
      if (active_ <= kMostLines) lines_.push_back(trayLine(d));
    }
  } else if (d.Status == engine::kStatusPaused || d.Status == engine::kStatusError) {
    resumable_++;
  }
}

std::string trayList::tooltip() const {
  if (downloading_ == 0) return "Zorv";
  return base::Sprintf("%s: %d downloading, %s/s", "Zorv", downloading_, base::SizeText(speed_));
}

std::vector<ui::MenuItem> trayList::menu(const config::Config& settings, const trayActions& actions,
                                         const updates::State& update) const {
  std::vector<ui::MenuItem> menu;
  menu.push_back(entry("Open Zorv", actions.open));
  for (const std::string& line : lines_) menu.push_back(entry(line, actions.open));
  menu.push_back(separator());
  menu.push_back(entry("Pause all", actions.pauseAll, active_ > 0));
  menu.push_back(entry("Resume all", actions.resumeAll, resumable_ > 0));
  menu.push_back(separator());
  ui::MenuItem ask = entry("Ask where to save", actions.toggleAsk);
  ask.Type = ui::MenuItem::Kind::Check;
  ask.Checked = settings.Ask;
  menu.push_back(std::move(ask));
  // The click comes after settings may have gone, so the callback keeps its own copy of the path.
  std::string folder = settings.DownloadDir;
  auto open_folder = actions.openFolder;
  menu.push_back(entry("Open downloads folder", [open_folder, folder] {
    if (open_folder) open_folder(folder);
  }));
  menu.push_back(separator());
  if (update.Latest && !update.Installer.empty()) {
    menu.push_back(entry("Restart to update to Zorv " + update.Latest->Version, actions.install));
  }
  menu.push_back(entry("Quit Zorv", actions.quit));
  return menu;
}

tray::tray(App& app, std::unique_ptr<ui::Tray> icon, std::string normal, std::string busy,
           std::chrono::milliseconds delay)
    : app_(app),
      icon_(std::move(icon)),
      normal_(std::move(normal)),
      busy_icon_(std::move(busy)),
      delay_(delay) {
  icon_->SetIcon(normal_);
  icon_->SetTooltip("Zorv");
  icon_->OnClick([this] { app_.windows().show(); });
  // Until the first refresh the menu comes from an empty list and default settings, so "Pause all"
  // and "Resume all" start disabled.
  icon_->SetMenu(trayList().menu(config::Config{}, actions()));
}

// The callbacks that need the service look it up at each click, so a menu built before it started
// works once it runs.
trayActions tray::actions() {
  App* app = &app_;
  trayActions a;
  a.open = [app] { app->windows().show(); };
  a.pauseAll = [app] {
    if (auto svc = app->service()) (*svc)->Engine->Actions().PauseAll();
  };
  a.resumeAll = [app] {
    if (auto svc = app->service()) (*svc)->Engine->Actions().ResumeAll();
  };
  a.toggleAsk = [app] {
    auto svc = app->service();
    if (!svc) return;
    // The tray has nowhere to show a failed save; the setting stays as it was.
    (void)(*svc)->Settings().Update([](config::Config& c) { c.Ask = !c.Ask; });
  };
  a.openFolder = [](const std::string& folder) {
    if (folder.empty()) return;
    if (base::MakeDirs(folder, 0755)) return;
    if (base::Error err = platform::Open(folder)) {
      base::Logger::Default().Warn("couldn't open the downloads folder", {{"err", err}});
    }
  };
  // The install proves the installer again (reading it whole): off the UI thread.
  a.install = [app] {
    app->shell().Go([app] {
      base::Error err = app->updatesPart().installUpdate();
      if (!err) return;
      ui::Notice n;
      n.ID = "zorv-update";
      n.Title = "Zorv couldn't update";
      n.Body = err.Message();
      app->send(std::move(n));
    });
  };
  a.quit = [app] { app->Quit(); };
  return a;
}

void tray::changed() {
  {
    std::lock_guard lock(mu_);
    // Later calls join the refresh already scheduled and don't push it back: ten calls within
    // delay_ give one refresh.
    if (pending_) return;
    pending_ = true;
  }
  app_.shell().After(delay_, [this] { app_.shell().Go([this] { refresh(); }); });
}

void tray::refresh() {
  {
    std::lock_guard lock(mu_);
    // Cleared before the downloads are read, so a change during the reading schedules another
    // refresh; cleared afterwards, that change could be missed.
    pending_ = false;
  }
  auto svc = app_.service();
  if (!svc) return;
  // Read in place under the engine's lock: add only reads the record and formats its line.
  trayList list;
  (*svc)->Engine->Each([&list](const engine::Download& d) { list.add(d); });
  auto settings = (*svc)->Settings().Config();
  auto menu = list.menu(settings, actions(), app_.updatesPart().updatesState());
  // The lambda borrows menu and list from this frame, so it has to finish before refresh()
  // returns.
  app_.shell().OnUI([&] {
    icon_->SetMenu(std::move(menu));
    show(list);
  });
}

void tray::show(const trayList& list) {
  icon_->SetTooltip(list.tooltip());
  const bool busy = list.busy();
  // The tooltip follows the speed at each refresh, but the icon is set only when the busy state
  // flips.
  if (busy == busy_) return;
  busy_ = busy;
  icon_->SetIcon(busy ? busy_icon_ : normal_);
}

}  // namespace zorv::app
