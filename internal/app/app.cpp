#include "app/app.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "app/cloud.hpp"
#include "app/devices.hpp"
#include "app/node.hpp"
#include "app/playlists.hpp"
#include "app/queues.hpp"
#include "app/settings.hpp"
#include "app/subscriptions.hpp"
#include "app/system.hpp"
#include "app/tray_icon.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "engine/download.hpp"
#include "engine/engine.hpp"
#include "library/library.hpp"
#include "platform/facilities.hpp"
#include "web/web.hpp"

namespace zorv::app {

std::shared_ptr<App> App::New(std::span<const frontend::File> assets, bool background,
                              Options options) {
  std::shared_ptr<App> a(new App());
  a->options_ = options;
  auto [life, end] = base::WithCancel(base::Context::Background());
  a->life_ = life;
  a->end_ = end;
  a->saves_ = std::make_unique<dialogs>(a.get(), saveWindow);
  a->moves_ = std::make_unique<dialogs>(a.get(), moveWindow);

  ui::Options o;
  o.Name = "Zorv";
  o.Description = "Download manager";
  o.Icon = frontend::Icon();
  o.ID = options.ID;
  for (const auto& f : assets) o.Assets.push_back({f.Path, f.Bytes});
  // The page's storage lives in the data folder, so that every program home keeps its own.
  if (auto paths = platform::DefaultPaths()) {
    o.StorageDir = (std::filesystem::path(paths->State).parent_path() / "webview").string();
  }
  App* self = a.get();
  o.Middleware = [self](ui::Handler next) { return self->serveArt(std::move(next)); };
  o.OnSecondLaunch = [self](const std::vector<std::string>& args, const std::string&) {
    self->secondLaunch(args);
  };
  o.OnStarted = [self] { self->started(); };
  o.OnThemeChanged = [self] {
    if (self->attached_.load()) self->applyAppearance();
  };
  std::vector<std::string> args = options.Args;
  if (args.empty()) args.push_back("zorv");
  auto shell = options.NewShell(std::move(o), args);
  if (!shell) {
    // Without its window shell the program can't run at all.
    base::Logger::Default().Error("the window shell can't start", {{"err", shell.error()}});
    std::exit(1);
  }
  if ((*shell)->Remote()) std::exit(0);
  a->shell_ = std::move(*shell);
  a->setUpNotifications();
  a->newTray();
  a->bindSystem();
  ToolsSeam tools;
  tools.service = [self] { return self->service(); };
  tools.emit = [self](std::string_view name, std::string payload) {
    self->emitRaw(name, std::move(payload));
  };
  tools.TVmaze = options.TVmaze;
  tools.OpenSubtitles = options.OpenSubtitles;
  tools.Secrets = options.Secrets;
  tools.ITunes = options.ITunes;
  tools.Deezer = options.Deezer;
  tools.MusicBrainz = options.MusicBrainz;
  tools.CoverArt = options.CoverArt;
  tools.tagsLookedUp = [self](const tagTally& tally) { self->tagsLookedUp(tally); };
  a->tools_ = std::make_unique<ToolsService>(std::move(tools));
  a->Bind("ToolsService", a->tools_->methods());
  a->Bind("SystemService", SystemService(*a).Methods());
  a->Bind("SettingsService", SettingsService(*a).Methods());
  a->Bind("SetupService", SetupService(*a).Methods());
  a->Bind("QueuesService", QueuesService(*a).Methods());
  a->Bind("PlaylistsService", PlaylistsService(*a).Methods());
  a->Bind("SubscriptionsService", SubscriptionsService(*a).Methods());
  a->Bind("NodeService", NodeService(*a).Methods());
  a->Bind("DevicesService", DevicesService(*a).Methods());
  a->Bind("CloudService", CloudService(*a).Methods());
  a->Bind("DownloadsService", DownloadsService(*a).Methods());
  a->Bind("LinksService", LinksService(*a).Methods());

  if (!background) {
    std::shared_ptr<ui::Window> w = a->newMainWindow();
    std::lock_guard lock(a->windowMu_);
    a->window_ = std::move(w);
  }
  return a;
}

App::~App() {
  if (tools_) (void)closeTools();
  closeCloud();
  if (end_) end_();
  following_tasks_.reset();
  if (notifier_) notifier_->Close();
  if (shell_) shell_->Wait();
}

void App::started() {
  started_.store(true);
  if (notifier_) notifier_->Register(noticeCategories());
  startFollowing();
}

void App::startFollowing() {
  if (!started_.load()) return;
  auto svc = service();
  if (!svc) return;
  if (following_.exchange(true)) return;
  following_tasks_->Go([this, svc = *svc] { follow(svc); });
  following_tasks_->Go([this] { sweepGone(); });
}

void App::newTray() {
  auto icon = options_.Tray ? options_.Tray(*shell_) : ui::NewTray(*shell_, "zorv");
  if (!icon) {
    base::Logger::Default().Info("no tray icon", {{"err", icon.error()}});
    return;
  }
  std::string normal(frontend::TrayIcon());
  std::string busy = withDot(normal);
  tray_ = std::make_unique<tray>(*this, std::move(*icon), std::move(normal), std::move(busy),
                                 options_.TrayDelay);
}

void App::withEngine(const std::function<void(engine::Engine&)>& op) {
  auto svc = service();
  if (!svc) return;
  op(*(*svc)->Engine);
}

void App::Attach(std::shared_ptr<::zorv::service::Service> svc) {
  // The store lists its folder when it is made: made before the lock, handed over under it.
  art::Options o;
  o.Dir = svc->ArtDir();
  o.Client = options_.ArtClient;
  auto pictures = std::make_shared<art>(std::move(o));
  {
    std::lock_guard lock(mu_);
    svc_ = svc;
    art_ = std::move(pictures);
  }
  svc->Window().SetWindow(shared_from_this());
  applyAppearance();
  attached_.store(true);

  std::weak_ptr<App> weak = weak_from_this();
  svc->Settings().OnSettingsChanged([weak](const config::Config& c) {
    if (auto a = weak.lock()) a->settingsChanged(c);
  });
  svc->Browser().OnBrowserContact([weak] {
    if (auto a = weak.lock()) a->emit("browser:connected", true);
  });
  svc->Browser().OnExtensionBehind([weak](const std::string& build) {
    auto a = weak.lock();
    if (!a) return;
    a->emit("browser:behind", !build.empty());
    if (!build.empty()) a->noteExtensionBehind();
  });
  svc->Queues().OnQueuesChanged([weak] {
    if (auto a = weak.lock()) a->queuesChanged();
  });
  svc->Queues().OnCountdown([weak](const ::zorv::service::Countdown* c) {
    auto a = weak.lock();
    if (!a) return;
    if (!c) {
      a->emitRaw("queue:countdown", "null");
      return;
    }
    a->emit("queue:countdown", *c);
    a->show();
  });
  svc->Queues().OnQuit([weak] {
    if (auto a = weak.lock()) a->Quit();
  });
  followSubscriptions(svc);
  startFollowing();
  attachCloud(svc);
}

base::Error App::Run() {
  base::Error err = shell_->Run();
  // The tools' runs (and the programs they started) end with the window, before the service
  // closes.
  if (!closeTools()) base::Logger::Default().Warn("a Tools page run didn't end in time");
  // The relay link ends before the service closes.
  closeCloud();
  return err;
}

bool App::closeTools() {
  auto [ctx, release] = base::WithTimeout(base::Context::Background(), kToolsCloseLimit);
  bool ended = tools_->close(ctx);
  release();
  return ended;
}

void App::showTool(const std::string& tool) {
  {
    std::lock_guard lock(mu_);
    toolAsked_ = tool;
  }
  emit("tool:show", tool);
  show();
}

std::string App::takeAskedTool() {
  std::lock_guard lock(mu_);
  return std::exchange(toolAsked_, "");
}

void App::Quit() { shell_->Quit(); }

base::Result<std::shared_ptr<::zorv::service::Service>> App::service() {
  std::lock_guard lock(mu_);
  if (!svc_) return std::unexpected(ErrStarting);
  return svc_;
}

void App::show() {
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

void App::raise(const std::shared_ptr<ui::Window>& window, std::string_view) {
  if (!window) return;
  shell_->OnUI([&] {
    window->Show();
    window->Focus();
    window->SetAlwaysOnTop(true);
    window->Flash();
  });
  shell_->After(raiseFor, [window] { window->SetAlwaysOnTop(false); });
}

void App::Show(std::string_view id) {
  if (!id.empty()) {
    if (auto svc = service()) {
      auto d = (*svc)->Engine->Get(id);
      if (d && d->Status == engine::kStatusPending) {
        saves_->show(std::string(id));
        return;
      }
    }
  }
  show();
}

base::Error App::OpenPage(std::string_view address) {
  auto [url, ok] = web::Address(address);
  if (!url || !ok) return ErrNotWebPage;
  return shell_->OpenURL(std::string(address));
}

void App::Bind(const std::string& service, std::map<std::string, ui::Method> methods) {
  std::lock_guard lock(bindMu_);
  auto& table = bound_[service];
  for (auto& [name, method] : methods) table[name] = std::move(method);
  shell_->Bind(service, table);
}

void App::emitRaw(std::string_view name, std::string payload_json) {
  shell_->Emit(name, std::move(payload_json));
}

std::shared_ptr<ui::Window> App::mainWindow() {
  std::lock_guard lock(windowMu_);
  return window_;
}

void App::secondLaunch(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--background" || a == "--at-login") return;
  }
  show();
}

void App::settingsChanged(const config::Config& c) {
  emit("settings:changed", c);
  shell_->Go([this] { applyAppearance(); });
  queuesChanged();
  if (tray_) tray_->changed();
}

void App::queuesChanged() {
  auto svc = service();
  if (!svc) return;
  emit("queues:changed", (*svc)->Queues().List());
}

// ---- page files ----

namespace detail {

bool artName(std::string_view name) {
  size_t dot = name.find('.');
  if (dot == 0 || dot == std::string_view::npos || dot + 1 == name.size()) return false;
  for (size_t i = 0; i < dot; i++) {
    char c = name[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  for (size_t i = dot + 1; i < name.size(); i++) {
    if (name[i] < 'a' || name[i] > 'z') return false;
  }
  return true;
}

}  // namespace detail

ui::Handler App::serveArt(ui::Handler next) {
  return [this, next = std::move(next)](const ui::Request& req) -> ui::Response {
    if (!std::string_view(req.Path).starts_with("/art/")) return next(req);
    auto pictures = artStore();
    if (!pictures) return artNotFound();
    return pictures->serve(req, next);
  };
}

}  // namespace zorv::app
