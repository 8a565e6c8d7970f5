/*
 * Builds the window application and joins it to the download service, which is handed over later.
 * New makes the parts, the window shell, the tray and the page's bindings; Attach brings the
 * service, and Run turns the event loop, then ends the tools and the relay link. Until Attach,
 * service() gives ErrStarting, so the callbacks set up in New ask for the service at each call
 * instead of keeping it. Following the engine needs both a started shell and an attached service,
 * and begins with whichever comes second.
 */
#include "app/app.hpp"

#include <unistd.h>

#include <filesystem>

#include "app/device_downloads.hpp"
#include "app/playlists.hpp"
#include "app/queues.hpp"
#include "app/settings.hpp"
#include "app/subscriptions.hpp"
#include "app/system.hpp"
#include "app/tray_icon.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "devicepages/cloud.hpp"
#include "devicepages/devicepages.hpp"
#include "devicepages/devices.hpp"
#include "devicepages/node.hpp"
#include "engine/download.hpp"
#include "engine/engine.hpp"
#include "library/library.hpp"
#include "platform/facilities.hpp"
#include "web/web.hpp"

namespace zorv::app {

// The parts come before the shell because the shell's options hold callbacks into them; the tray
// and the bindings come after it because they use shell_. A failed or handed-over start returns
// before shell_ and tools_ are set, which is why the destructor tests its members.
base::Result<std::shared_ptr<App>> App::New(std::span<const frontend::File> assets, bool background,
                                            Options options) {
  std::shared_ptr<App> a(new App());
  a->options_ = options;
  auto [life, end] = base::WithCancel(base::Context::Background());
  a->life_ = life;
  a->end_ = end;
  a->saves_ = std::make_unique<dialogs>(a.get(), dialogs::saveWindow);
  a->moves_ = std::make_unique<dialogs>(a.get(), dialogs::moveWindow);
  // The callbacks kept in the App's own members take this bare pointer: a shared one would be a
  // cycle, and the destructor would never run.
  App* self = a.get();
  devicepages::DevicesSeam cloud;
  cloud.service = [self] { return self->service(); };
  cloud.emit = [self](std::string_view name, std::string payload) {
    self->emitRaw(name, std::move(payload));
  };
  cloud.notify = [self](ui::Notice notice) { self->send(std::move(notice)); };
  cloud.openURL = [self](const std::string& address) { return self->shell().OpenURL(address); };
  cloud.chooseFiles = [self](const std::string& title) {
    return self->shell().OpenFiles(title, {});
  };
  cloud.downloads = std::make_shared<nodeDownloads>(*a);
  cloud.Secrets = options.Secrets;
  cloud.DiskSpace = options.DiskSpace;
  cloud.DiskEvery = options.DiskEvery;
  cloud.STUN = options.STUN;
  cloud.Cloud = options.Cloud;
  a->cloud_ = std::make_unique<devicepages::cloudSide>(std::move(cloud));
  a->sheet_ = std::make_unique<sheets>(*a);
  a->windows_ = std::make_unique<windowSet>(*a);
  a->notices_ = std::make_unique<desktopNotices>(*a);
  a->updates_ = std::make_unique<updatesSide>(*a, [self = a.get()] {
    // The tray is made further down, and may not be made at all, so it is looked up at each call.
    if (self->tray_) self->tray_->changed();
  });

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
  o.Middleware = [self](ui::Handler next) { return self->serveArt(std::move(next)); };
  o.OnSecondLaunch = [self](const std::vector<std::string>& args, const std::string&) {
    self->windows_->secondLaunch(args);
  };
  // Every dialog takes the window kept ready for it, and another is made a while later.
  o.Spare = dialogs::spareWindow();
  o.OnStarted = [self] { self->started(); };
  o.OnThemeChanged = [self] {
    // Until Attach has applied the appearance for the first time, a theme change is left to it.
    if (self->attached_.load()) self->windows_->applyAppearance();
  };
  std::vector<std::string> args = options.Args;
  // The first argument stands for the program path, so a caller that gives no Args still gets one.
  if (args.empty()) args.push_back("zorv");
  auto shell = options.NewShell(std::move(o), args);
  // Without its window shell the program can't run at all.
  if (!shell) return base::Fail(base::Wrap(shell.error(), "the window shell can't start"));
  // The running copy has taken this command line. The caller tells this from a failure by
  // ErrHandedOver, which run turns into a plain success.
  if ((*shell)->Remote()) return base::Fail(ErrHandedOver);
  a->shell_ = std::move(*shell);
  // The main window first: making it starts the web view's own processes, whose start is most of
  // the time before its first rows are drawn, and they start the sooner for it while the tray,
  // the notifications and the page services are set up here and the service starts.
  if (!background) {
    // The window is made before windowMu_ is taken; the lock covers just the store into window_.
    windowSet& made = *a->windows_;
    std::shared_ptr<ui::Window> w = made.newMainWindow();
    std::lock_guard lock(made.windowMu_);
    made.window_ = std::move(w);
  }
  a->notices_->setUp();
  a->newTray();
  a->bindSystem();
  toolspages::ToolsSeam tools;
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
  tools.tagsLookedUp = [self](const toolspages::tagTally& tally) {
    self->notices_->tagsLookedUp(tally);
  };
  a->tools_ = std::make_unique<toolspages::ToolsService>(std::move(tools));
  a->Bind("ToolsService", a->tools_->methods());
  // The service objects from here down are temporaries that end with their statement, so the
  // methods they return must hold the App or cloud_, not the service object. tools_ is kept as a
  // member because closeTools has to end its runs.
  a->Bind("SystemService", SystemService(*a).Methods());
  a->Bind("SettingsService", SettingsService(*a).Methods());
  a->Bind("SetupService", SetupService(*a).Methods());
  a->Bind("QueuesService", QueuesService(*a).Methods());
  a->Bind("PlaylistsService", PlaylistsService(*a).Methods());
  a->Bind("SubscriptionsService", SubscriptionsService(*a).Methods());
  a->Bind("NodeService", devicepages::NodeService(*a->cloud_).Methods());
  a->Bind("DevicesService", devicepages::DevicesService(*a->cloud_).Methods());
  a->Bind("CloudService", devicepages::CloudService(*a->cloud_).Methods());
  a->Bind("DownloadsService", DownloadsService(*a).Methods());
  a->Bind("LinksService", LinksService(*a).Methods());
  return a;
}

// After a normal run the tools and the cloud side were closed by Run already and are closed again
// here; this pass matters when Run was never reached, as when a later start-up step fails.
App::~App() {
  // The window is going: a tool that fails to close has nobody left to tell.
  if (tools_) (void)closeTools();
  if (cloud_) cloud_->close();
  // The life context is cancelled before the following tasks are released. Those tasks hold a bare
  // this, so they are released while the other members still stand.
  if (end_) end_();
  following_tasks_.reset();
  if (notices_) notices_->close();
  if (shell_) shell_->Wait();
}

void App::started() {
  started_.store(true);
  notices_->started();
  startFollowing();
}

// Called from started and from Attach, in either order and perhaps at once. Each records its own
// half first (started_ or svc_), so the later call finds both.
void App::startFollowing() {
  if (!started_.load()) return;
  auto svc = service();
  if (!svc) return;
  // Set only after both checks pass: a call that came too early must leave the flag false for the
  // next one. The exchange lets one of two simultaneous calls go on, so the engine is followed
  // once.
  if (following_.exchange(true)) return;
  // Subscribed here rather than on the task, so that a change made from now on reaches the page
  // even when the task starts late.
  engine::Engine::Subscriber sub = (*svc)->Engine->Subscribe();
  // If the task isn't taken on, nothing would read the subscription, so it is ended at once.
  if (!following_tasks_->Go([this, svc = *svc, sub] { follow(svc, sub); })) sub.End();
  following_tasks_->Go([this] { sweepGone(); });
}

void App::newTray() {
  if (!options_.Tray) {
    // Asked on a task: a bus that is slow to answer must not hold up the window.
    shell_->Go([] {
      // The answer decides a log line and nothing else: the icon below is asked for without
      // waiting for it.
      if (!ui::TrayHostAnswers(std::chrono::seconds(5))) {
        base::Logger::Default().Info("no tray shows icons here: Zorv has no tray icon");
      }
    });
  }
  auto icon = options_.Tray ? options_.Tray(*shell_) : ui::NewTray(*shell_, "zorv");
  // Having no tray isn't fatal: tray_ stays null, and code that uses it must test it first.
  if (!icon) {
    base::Logger::Default().Info("no tray icon", {{"err", icon.error()}});
    return;
  }
  std::string normal(frontend::TrayIcon());
  std::string busy = withDot(normal);
  tray_ = std::make_unique<tray>(*this, std::move(*icon), std::move(normal), std::move(busy),
                                 options_.TrayDelay);
}

void App::Attach(std::shared_ptr<::zorv::service::Service> svc) {
  // The store lists its folder when it is made: made before the lock, handed over under it.
  art::Options o;
  o.Dir = svc->ArtDir();
  o.Client = options_.ArtClient;
  auto pictures = std::make_shared<art>(std::move(o));
  {
    // Both change under one hold of mu_, so code that takes the lock sees the service and its art
    // store together or neither.
    std::lock_guard lock(mu_);
    svc_ = svc;
    art_ = std::move(pictures);
  }
  svc->Window().SetWindow(shared_from_this());
  windows_->applyAppearance();
  attached_.store(true);

  // The App holds the service through svc_ and the service holds these callbacks, so a shared
  // pointer in them would keep both alive. A callback that comes after the App has gone finds
  // nothing to lock and does nothing.
  std::weak_ptr<App> weak = weak_from_this();
  svc->Settings().OnSettingsChanged([weak](const config::Config& c) {
    if (auto a = weak.lock()) a->settingsChanged(c);
  });
  svc->Browser().OnBrowserContact([weak] {
    if (auto a = weak.lock()) a->emit<"browser:connected">(true);
  });
  svc->Browser().OnExtensionBehind([weak](const std::string& build) {
    auto a = weak.lock();
    if (!a) return;
    // The page hears of both cases, an empty build meaning that the extension isn't behind; the
    // desktop notice is for a build that is.
    a->emit<"browser:behind">(!build.empty());
    if (!build.empty()) a->notices_->noteExtensionBehind();
  });
  svc->Queues().OnQueuesChanged([weak] {
    if (auto a = weak.lock()) a->queuesChanged();
  });
  svc->Queues().OnCountdown([weak](const ::zorv::service::Countdown* c) {
    auto a = weak.lock();
    if (!a) return;
    // Null reaches the page as nullopt and leaves the window alone; a running countdown is sent by
    // value and also brings the window up.
    if (!c) {
      a->emit<"queue:countdown">(std::nullopt);
      return;
    }
    a->emit<"queue:countdown">(*c);
    a->windows_->show();
  });
  svc->Queues().OnQuit([weak] {
    if (auto a = weak.lock()) a->Quit();
  });
  followSubscriptions(*this, svc);
  startFollowing();
  cloud_->attach(svc);
}

void App::Turn() { shell_->Turn(); }

base::Error App::Run() {
  // The loop's error is held until the closing below is done, so a loop that failed still ends the
  // tools and the link.
  base::Error err = shell_->Run();
  // The tools' runs (and the programs they started) end with the window, before the service
  // closes.
  if (!closeTools()) base::Logger::Default().Warn("a Tools page run didn't end in time");
  // The relay link ends before the service closes.
  cloud_->close();
  return err;
}

// Needs tools_ to be set, which holds once New has succeeded. The limit hangs on a fresh context
// rather than life_, so cancelling life_ doesn't cut it short.
bool App::closeTools() {
  auto [ctx, release] = base::WithTimeout(base::Context::Background(), kToolsCloseLimit);
  bool ended = tools_->close(ctx);
  release();
  return ended;
}

void App::Quit() { shell_->Quit(); }

// Gives out a shared copy, so the caller's service stays alive after the lock is released.
base::Result<std::shared_ptr<::zorv::service::Service>> App::service() {
  std::lock_guard lock(mu_);
  if (!svc_) return std::unexpected(ErrStarting);
  return svc_;
}

// Only a pending download opens its save dialog. An empty or unknown id, another status or a
// service not yet attached falls through to the main window.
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
  windows_->show();
}

// The parsed address serves for the check alone; the text opened is the one given.
base::Error App::OpenPage(std::string_view address) {
  auto [url, ok] = web::Address(address);
  if (!url || !ok) return ErrNotWebPage;
  return shell_->OpenURL(std::string(address));
}

// Adds to what the service has bound already: binding a and b, then b and c, leaves a, b and c
// with the newer b. The shell gets the whole table each time, under the lock, so that two calls
// can't deliver their tables out of order.
void App::Bind(const std::string& service, std::map<std::string, ui::Method> methods) {
  std::lock_guard lock(bindMu_);
  auto& table = bound_[service];
  for (auto& [name, method] : methods) table[name] = std::move(method);
  shell_->Bind(service, table);
}

void App::emitRaw(std::string_view name, std::string payload_json) {
  shell_->Emit(name, std::move(payload_json));
}

// Before Attach this gives a default Config, so callers can't tell it from the user's settings.
config::Config App::settings() {
  auto svc = service();
  if (!svc) return config::Config{};
  return (*svc)->Settings().Config();
}

void App::settingsChanged(const config::Config& c) {
  emit<"settings:changed">(c);
  // Done on a task, so that the settings change that called this doesn't wait for the windows.
  shell_->Go([this] { windows_->applyAppearance(); });
  queuesChanged();
  if (tray_) tray_->changed();
}

// Sends the whole list rather than the change, and nothing before Attach.
void App::queuesChanged() {
  auto svc = service();
  if (!svc) return;
  emit<"queues:changed">((*svc)->Queues().List());
}

// ---- page files ----

namespace detail {

// Accepts one plain file name: letters, digits, _ or -, then a single dot and a lowercase
// extension. "ab_1.jpg" passes; ".png", "a." and "a.JPG" fail, and so does any name with a slash.
bool artName(std::string_view name) {
  size_t dot = name.find('.');
  if (dot == 0 || dot == std::string_view::npos || dot + 1 == name.size()) return false;
  for (size_t i = 0; i < dot; i++) {
    char c = name[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  // The split was at the first dot, so a second one lands here and fails: "a.tar.gz" is refused at
  // the dot before gz.
  for (size_t i = dot + 1; i < name.size(); i++) {
    if (name[i] < 'a' || name[i] > 'z') return false;
  }
  return true;
}

}  // namespace detail

ui::Handler App::serveArt(ui::Handler next) {
  return [this, next = std::move(next)](const ui::Request& req) -> ui::Response {
    if (!std::string_view(req.Path).starts_with("/art/")) return next(req);
    // Looked up for each request, because the page can ask for pictures before Attach has set the
    // store; until then the answer is not found.
    auto pictures = artStore();
    if (!pictures) return artNotFound();
    return pictures->serve(req, next);
  };
}

}  // namespace zorv::app
