// The desktop program's window application: the window shell's application object, the main
// window, the save and move dialog windows, the page services bound to the page, the page events,
// and the link to the running back end. It is built in two stages: New before the service starts
// (windows, page services), Attach once the service runs. Every page call reaches the back end
// through service(), which answers "zorv is still starting" until Attach. App is the composition
// root: the features it wires are classes of their own, reached through it (windows(), sheet(),
// notices(), updatesPart(), cloudPart()) and made, started and closed by it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/art.hpp"
#include "app/dialogs.hpp"
#include "app/downloads.hpp"
#include "app/events.hpp"
#include "app/notices.hpp"
#include "app/sheet.hpp"
#include "app/tray.hpp"
#include "app/updates.hpp"
#include "app/view.hpp"
#include "app/windows.hpp"
#include "base/blocking.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/tasks.hpp"
#include "bind/bind.hpp"
#include "config/config.hpp"
#include "devicepages/devicepages.hpp"
#include "engine/engine.hpp"
#include "frontend/frontend.hpp"
#include "health/health.hpp"
#include "platform/facilities.hpp"
#include "protocol/protocol.hpp"
#include "service/service.hpp"
#include "toolspages/toolspages.hpp"
#include "ui/notify.hpp"
#include "ui/tray.hpp"
#include "ui/ui.hpp"

namespace zorv::app {

// Every page call of the back end answers it before Attach.
using bind::ErrStarting;
inline const base::Error ErrNotWebPage = base::New("only web pages are opened");
inline const base::Error ErrNoUpdate = base::New("there's no update to install");
inline const base::Error ErrNoUpdater = base::New("this copy of Zorv doesn't check for updates");
// New's answer when another instance runs and took this launch's command line: this launch's
// work is done.
inline const base::Error ErrHandedOver =
    base::New("another copy of Zorv runs: this launch was handed to it");

// The shell's identifier of the one instance per user.
inline constexpr std::string_view kAppID = "app.zorv.desktop";

class App;

// What New is given besides the page files; tests change the shell's identity and arguments.
struct Options {
  std::vector<std::string> Args;  // this launch's command line, program path first
  std::string ID{kAppID};         // the one-instance identifier
  // Makes the window shell; tests put in a headless one.
  std::function<base::Result<std::unique_ptr<ui::Shell>>(ui::Options,
                                                         const std::vector<std::string>&)>
      NewShell = ui::Shell::New;
  // The desktop's notification service and tray icon; empty makes the desktop's own.
  std::function<std::unique_ptr<ui::Notifier>()> Notifier;
  std::function<base::Result<std::unique_ptr<ui::Tray>>(ui::Shell&)> Tray;
  // How long the tray waits after a change before it refreshes.
  std::chrono::milliseconds TrayDelay{500};
  // How often finished files are looked for on disk.
  std::chrono::milliseconds SweepEvery{20000};
  // The thumbnail store's HTTP client.
  net::Options ArtClient;
  // TVmaze's and OpenSubtitles' addresses for the Tools page; empty: the public ones.
  std::string TVmaze;
  std::string OpenSubtitles;
  // The credential store behind the OpenSubtitles settings and the cloud keys; none: the
  // desktop's own.
  std::shared_ptr<secrets::Backend> Secrets;
  // This copy's installer kind and the install of a proven installer; empty: update::Kind and
  // update::Install.
  std::function<std::string()> UpdateKind;
  std::function<base::Error(const std::string& installer, const std::string& sha256)> Install;
  // The song catalogues' addresses for the Tools page's tags; empty: the public ones.
  std::string ITunes;
  std::string Deezer;
  std::string MusicBrainz;
  std::string CoverArt;
  // How the disk monitor measures the download folder's free space, and how often.
  std::function<base::Result<platform::VolumeSpace>(const std::string&)> DiskSpace =
      platform::FreeSpace;
  base::Duration DiskEvery = health::kCheckEvery;
  // The STUN servers of the direct links to other computers and to phones; empty: the built-in
  // public ones.
  std::vector<std::string> STUN;
  // The cloud side's clock, this computer's name on the account, and its relay link's and phones'
  // notifier's options; the defaults: the program's.
  devicepages::CloudOptions Cloud;
};

class App final : public protocol::Window, public std::enable_shared_from_this<App> {
 public:
  // Builds the window application with the page's files; unless background, makes the main
  // window. When another instance runs, hands it this launch's command line and working folder
  // and returns ErrHandedOver; when the window shell can't start, its error.
  static base::Result<std::shared_ptr<App>> New(std::span<const frontend::File> assets,
                                                bool background, Options options = {});
  // Ends the shell first, so that no task of it outlives the rest.
  ~App() override;

  // Hands over the started service: page calls reach it from now on, the appearance follows the
  // settings and the service's callbacks become page events. Called once, before Run.
  void Attach(std::shared_ptr<::zorv::service::Service> svc);

  // Between the start's steps, before Run (main thread): does the window system's pending work
  // without waiting, so that the main window's page goes on loading meanwhile; its calls are
  // answered once Run runs.
  void Turn();
  // Runs the window event loop on the calling (main) thread until the application quits.
  base::Error Run();
  // Ends the application (closes every window, ends Run). Callable from any thread.
  void Quit();

  // The attached service, or ErrStarting before Attach. Every bound page method calls it first.
  base::Result<std::shared_ptr<::zorv::service::Service>> service();

  // The service's window: the save dialog of a download that waits for its place, else the main
  // window.
  void Show(std::string_view id) override;
  // Opens a web address in the user's browser; anything else fails with ErrNotWebPage.
  base::Error OpenPage(std::string_view address) override;
  std::function<void(const std::string&, const base::Error&)> ReadPlaylist(
      std::string_view address) override;
  void ShowLinks(std::string_view id) override;

  // The page-service registry: adds methods to a service for the page, replacing those of the
  // same name, and binds the service's whole table with the shell.
  void Bind(const std::string& service, std::map<std::string, ui::Method> methods);
  // Sends the page event N (events.hpp's table) with its payload as JSON, or with the JSON text a
  // writer of the payload's own made.
  template <bind::Name N>
  void emit(const bind::PayloadOf<kEvents, N>& payload) {
    emitRaw(N.view(), base::json::Marshal(payload));
  }
  template <bind::Name N>
  void emit(bind::Json<bind::PayloadOf<kEvents, N>> payload) {
    emitRaw(N.view(), std::move(payload).take());
  }
  // Sends a page event as it stands: the Tools page's and the cloud side's, sent through their
  // own tables, and tests' events.
  void emitRaw(std::string_view name, std::string payload_json);

  // A copy of the service's settings, or the default record before Attach.
  config::Config settings();
  // The main window and the look of every window.
  windowSet& windows() { return *windows_; }

  ui::Shell& shell() { return *shell_; }
  dialogs& saves() { return *saves_; }
  dialogs& moves() { return *moves_; }

  // The page record of a download, with its thumbnail's address; one per download of a list.
  Download view(const engine::Download& d);
  std::vector<Download> views(const std::vector<engine::Download>& list);
  // The engine's whole list as `List` answers it.
  ShortViews shortViews(const engine::Engine& eng);
  // Tells the page that a download's picture has arrived.
  void artArrived(const std::string& id);
  // The thumbnail store, or nullptr before Attach.
  std::shared_ptr<art> artStore();

  // The sheet over the download list.
  sheets& sheet() { return *sheet_; }

  // Desktop notifications: send one (nothing without a notification service), and the notice
  // of a finished download; the other notices are notices()'s.
  void send(ui::Notice notice);
  void notifyFinished(const engine::Download& d);
  desktopNotices& notices() { return *notices_; }

  // The updater's link to the window: its state for the page and the tray, and the install.
  updatesSide& updatesPart() { return *updates_; }

  const Options& options() const { return options_; }
  // The cloud account, the relay node and their tasks, made by Attach.
  devicepages::cloudSide& cloudPart() { return *cloud_; }

  // What a change of the settings does, as the service's settings announce it: tests send a
  // burst of changes without waiting for the settings to be saved.
  void SettingsChangedForTesting(const config::Config& c) { settingsChanged(c); }

 private:
  App() = default;
  // Turns the engine's events, as sub receives them, into page events, dialogs, thumbnails and
  // notifications until the engine closes its queue or the application ends.
  void follow(std::shared_ptr<::zorv::service::Service> svc, engine::Engine::Subscriber sub);
  // Tells the page of finished files that vanished or came back, every SweepEvery, until the
  // application ends.
  void sweepGone();
  // The shell's middleware: the thumbnails under "/art/", every other request to next.
  ui::Handler serveArt(ui::Handler next);
  // Tells the page, the windows' look and the tray of the new settings.
  void settingsChanged(const config::Config& c);
  // Sends the queues to the page ("queues:changed").
  void queuesChanged();
  // The shell's event loop has started.
  void started();
  // Starts the follower and the sweep once the loop runs and the service is attached.
  void startFollowing();
  void newTray();
  void bindSystem();
  // Cancels the tools' runs and waits for them, at most kToolsCloseLimit; true when all ended.
  bool closeTools();
  static constexpr base::Duration kToolsCloseLimit = std::chrono::seconds(10);

  std::unique_ptr<ui::Shell> shell_;
  Options options_;
  // The desktop notifications; their service closes with the application.
  std::unique_ptr<desktopNotices> notices_;
  std::unique_ptr<tray> tray_;

  base::Mutex bindMu_;
  std::map<std::string, std::map<std::string, ui::Method>> bound_;

  // Ends the follower and the sweep.
  base::Context life_;
  std::function<void()> end_;
  std::atomic<bool> started_{false};
  std::atomic<bool> following_{false};
  // The follower's and the sweep's tasks, joined when the application ends.
  std::unique_ptr<base::Tasks> following_tasks_ = std::make_unique<base::Tasks>();

  std::unique_ptr<dialogs> saves_;
  std::unique_ptr<dialogs> moves_;

  // The Tools page's service; its runs end when the event loop does.
  std::unique_ptr<toolspages::ToolsService> tools_;

  std::atomic<bool> attached_{false};

  // Guards the fields below; held only briefly, never while calling out.
  base::Mutex mu_;
  std::shared_ptr<::zorv::service::Service> svc_;
  std::shared_ptr<art> art_;  // the thumbnail store, made by Attach

  // The parts the application is made of, made by New. The cloud side's tasks and the relay
  // link end before the service closes.
  std::unique_ptr<windowSet> windows_;
  std::unique_ptr<sheets> sheet_;
  std::unique_ptr<updatesSide> updates_;
  std::unique_ptr<devicepages::cloudSide> cloud_;
};

namespace detail {
// The served-name rule of the art folder: letters, digits, "_" and "-", one dot and a lower-case
// extension.
bool artName(std::string_view name);
}  // namespace detail

}  // namespace zorv::app

// A queue as the page lists it: the queue's own keys and "running" beside them.
template <>
struct zorv::base::json::Codec<zorv::service::QueueState> {
  static void Write(Writer& w, const zorv::service::QueueState& q) {
    std::string text = Marshal(q.Queue);
    text.pop_back();
    text += text.size() > 1 ? ",\"running\":" : "\"running\":";
    text += q.Running ? "true}" : "false}";
    w.Raw(text);
  }
  static void Read(Source& s, zorv::service::QueueState* q, Reader& r) {
    std::string_view raw = s.Raw();
    if (auto err = Unmarshal(raw, &q->Queue)) r.Fail(err.Message());
    struct Running {
      bool running = false;
      static constexpr auto JsonFields() {
        return std::make_tuple(F("running", &Running::running));
      }
    } running;
    // A state without a readable "running" reads as not running.
    (void)Unmarshal(raw, &running);
    q->Running = running.running;
  }
  static bool IsEmpty(const zorv::service::QueueState&) { return false; }
};
template <>
struct zorv::base::json::TsType<zorv::service::QueueState> {
  static std::string Of(TypeScript& ts) {
    return TsType<config::Queue>::Of(ts) + " & { running: boolean }";
  }
};
