// The desktop program's window application: the window shell's application object, the main
// window, the save and move dialog windows, the page services bound to the page, the page events,
// and the link to the running back end. It is built in two stages: New before the service starts
// (windows, page services), Attach once the service runs. Every page call reaches the back end
// through service(), which answers "zorv is still starting" until Attach.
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
#include "app/downloads.hpp"
#include "app/notices.hpp"
#include "app/sheet.hpp"
#include "app/tools.hpp"
#include "app/tray.hpp"
#include "app/updates.hpp"
#include "app/view.hpp"
#include "base/blocking.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/tasks.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "frontend/frontend.hpp"
#include "platform/facilities.hpp"
#include "protocol/protocol.hpp"
#include "service/service.hpp"
#include "ui/notify.hpp"
#include "ui/tray.hpp"
#include "ui/ui.hpp"

namespace zorv::app {

inline const base::Error ErrStarting = base::New("zorv is still starting");
inline const base::Error ErrNotWebPage = base::New("only web pages are opened");
inline const base::Error ErrNoUpdate = base::New("there's no update to install");
inline const base::Error ErrNoUpdater = base::New("this copy of Zorv doesn't check for updates");

// The shell's identifier of the one instance per user.
inline constexpr std::string_view kAppID = "app.zorv.desktop";

// The look applied to windows: page zoom and background colour.
struct appearance {
  double zoom = 0;
  ui::Color ground;
};

inline constexpr ui::Color kLight{255, 255, 255, 255};
inline constexpr ui::Color kDark{23, 23, 27, 255};

// The page event "files:dropped".
struct FilesDropped {
  std::vector<std::string> Files;
  std::string Target;
  std::string Folder;

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("files", &FilesDropped::Files), F("target", &FilesDropped::Target),
                           F("folder", &FilesDropped::Folder));
  }
};

class App;
class account;
class node;
struct Devices;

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
  // A device's links to this computer itself ("localhost", a loopback address) are refused, so
  // that a phone can't reach the computer's own local services; tests that download from a
  // loopback server turn it off.
  bool RefuseLoopbackLinks = true;
  // How the disk monitor measures the download folder's free space and how often; none and zero:
  // the monitor's own (the drive's real space, every 10 minutes).
  std::function<base::Result<platform::VolumeSpace>(const std::string&)> DiskSpace;
  base::Duration DiskEvery{0};
  // The STUN servers of the direct links between computers; empty: the built-in public ones.
  std::vector<std::string> STUN;
};

class App final : public protocol::Window, public std::enable_shared_from_this<App> {
 public:
  // Builds the window application with the page's files; unless background, makes the main
  // window. When another instance runs, hands it this launch's command line and working folder
  // and ends the process with exit code 0.
  static std::shared_ptr<App> New(std::span<const frontend::File> assets, bool background,
                                  Options options = {});
  // Ends the shell first, so that no task of it outlives the rest.
  ~App() override;

  // Hands over the started service: page calls reach it from now on, the appearance follows the
  // settings and the service's callbacks become page events. Called once, before Run.
  void Attach(std::shared_ptr<::zorv::service::Service> svc);

  // Runs the window event loop on the calling (main) thread until the application quits.
  base::Error Run();
  // Ends the application (closes every window, ends Run). Callable from any thread.
  void Quit();

  // The attached service, or ErrStarting before Attach. Every bound page method calls it first.
  base::Result<std::shared_ptr<::zorv::service::Service>> service();

  // Makes the main window when there is none, restores it and brings it to the front.
  void show();
  // Brings a window to the front: shown, focused, on top and flashed, then not on top 150 ms
  // later.
  void raise(const std::shared_ptr<ui::Window>& window, std::string_view title = {});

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
  // Sends a page event with its payload as JSON.
  template <class T>
  void emit(std::string_view name, const T& payload) {
    emitRaw(name, base::json::Marshal(payload));
  }
  void emitRaw(std::string_view name, std::string payload_json);

  // Settings and appearance.
  // A copy of the service's settings, or the default record before Attach.
  config::Config settings();
  appearance currentAppearance();
  double zoom();
  void applyAppearance();

  // The main window, or nullptr while none was made.
  std::shared_ptr<ui::Window> mainWindow();
  ui::Shell& shell() { return *shell_; }
  dialogs& saves() { return *saves_; }
  dialogs& moves() { return *moves_; }

  // The page record of a download, with its thumbnail's address; one per download of a list.
  Download view(const engine::Download& d);
  std::vector<Download> views(const std::vector<engine::Download>& list);
  // Tells the page that a download's picture has arrived.
  void artArrived(const std::string& id);
  // The thumbnail store, or nullptr before Attach.
  std::shared_ptr<art> artStore();

  // The sheet over the download list.
  Sheet currentSheet();
  void showSheet(std::string kind, std::string id, std::string reading, std::string error);
  // Clears the sheet when it is the one with this id.
  void closeSheet(const std::string& id);
  void ShowPlaylist(const std::string& id);

  // Desktop notifications: send one (nothing without a notification service), act on a
  // response, and the notices of downloads and of the browser extension.
  void send(ui::Notice notice);
  void respond(const std::string& action, const std::map<std::string, std::string>& data);
  void noteExtensionBehind();
  void notifyFinished(const engine::Download& d);
  // Keeps the page's list of followed lists fresh ("subscriptions:changed") and tells of new
  // entries with a notice; called once, by Attach.
  void followSubscriptions(const std::shared_ptr<::zorv::service::Service>& svc);

  // Opens the window on a tool of the Tools page: the tool becomes the pending one and the page
  // hears "tool:show" with its name.
  void showTool(const std::string& tool);
  // The pending tool's name; taking it empties it.
  std::string takeAskedTool();
  // The end of a tags job: a notification when the window isn't in front.
  void tagsLookedUp(const tagTally& tally);
  // The main window exists, is visible, not minimised and has the focus.
  bool inFront();

  // Adds a link at once with the program's choices: a music service's list, a feed or a list of
  // videos opens the playlist sheet, anything else becomes one download. confirmed: the caller
  // has settled where it goes, so it is never held for the save dialog.
  base::Result<Added> addLinkAs(const base::Context& ctx, const std::string& link, bool confirmed);

  // Runs op on the running service's engine; nothing before Attach.
  void withEngine(const std::function<void(engine::Engine&)>& op);

  // Updates: keeps the updater (called once, before its Run), whose changes become
  // "updates:changed" and tray refreshes and whose new releases a notice tells of.
  void UseUpdater(std::shared_ptr<updates::Updater> updater);
  // The stored updater's state; the empty state when there is none.
  updates::State updatesState();
  // Installs the ready installer and ends the application; "there's no update to install"
  // when none is ready for this copy.
  base::Error installUpdate();
  // The stored updater, or nullptr.
  std::shared_ptr<updates::Updater> updater();

  // The cloud account and the relay node, made by Attach (attachCloud); none before, or when they
  // couldn't be made.
  void attachCloud(const std::shared_ptr<::zorv::service::Service>& svc);
  std::shared_ptr<node> nodeOrNil();
  std::shared_ptr<account> accountOrNil();
  // At start: checks the account, puts this computer on it, and starts the node when the phone
  // setting is on and the account signed in.
  void resume(const std::shared_ptr<node>& n, bool phone);
  // The relay refused this computer with the status code: checks the account again (unless it
  // was checked within a minute) and re-enrols or, signed out, ends the node.
  void refused(const std::shared_ptr<node>& n, int code);
  // The context of the cloud side's work, ended when the application ends.
  const base::Context& cloudLife() const;
  // Runs fn on the cloud side's tasks; nothing once the application ends.
  void goCloud(std::function<void()> fn);
  // The desktop notification of a download a device added (with the notification setting on).
  void notifyFromDevice(const Download& view);
  bool refuseLoopbackLinks() const { return options_.RefuseLoopbackLinks; }
  const Options& options() const { return options_; }
  const std::vector<std::string>& stunServers() const { return options_.STUN; }
  // Folder sync: announces a change to the Devices page when folder sync exists, and the page's
  // picture of the moment.
  void devicesChanged();
  Devices devicesNow();

  // Inside the package; public for tests.
  std::shared_ptr<ui::Window> newMainWindow();
  // Turns the engine's events into page events, dialogs, thumbnails and notifications until the
  // engine closes its queue or the application ends.
  void follow(std::shared_ptr<::zorv::service::Service> svc);
  // Tells the page of finished files that vanished or came back, every SweepEvery, until the
  // application ends.
  void sweepGone();
  // The completion of a ReadPlaylist whose reading id is reading.
  void settleReading(const Sheet& reading, const std::string& id, const base::Error& err);
  void secondLaunch(const std::vector<std::string>& args);
  void filesDropped(const ui::Drop& drop);
  ui::Handler serveArt(ui::Handler next);
  void settingsChanged(const config::Config& c);
  void queuesChanged();
  // The window settings of the two dialog kinds.
  static ui::WindowOptions saveWindow(App& app, const std::string& id);
  static ui::WindowOptions moveWindow(App& app, const std::string& id);
  // How long a raised window stays on top.
  std::chrono::milliseconds raiseFor{150};

 private:
  App() = default;
  // The shell's event loop has started.
  void started();
  // Starts the follower and the sweep once the loop runs and the service is attached.
  void startFollowing();
  void setUpNotifications();
  // The updater's Changed and Tell.
  void updatesChanged(const updates::State& s);
  void tellRelease(const feed::Release& release, const std::string& installer);
  void newTray();
  void bindSystem();
  // Cancels the tools' runs and waits for them, at most kToolsCloseLimit; true when all ended.
  bool closeTools();
  // Ends the cloud side's tasks and the node; later calls do nothing more.
  void closeCloud();
  static constexpr base::Duration kToolsCloseLimit = std::chrono::seconds(10);

  std::unique_ptr<ui::Shell> shell_;
  Options options_;
  std::unique_ptr<ui::Notifier> notifier_;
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

  base::Mutex windowMu_;
  std::shared_ptr<ui::Window> window_;

  std::unique_ptr<dialogs> saves_;
  std::unique_ptr<dialogs> moves_;

  // The appearance given to the windows. One thread at a time applies it (applying_), again
  // while another asked for it meanwhile (again_); looked_ belongs to that thread.
  base::Mutex lookMu_;
  bool applying_ = false;
  bool again_ = false;
  appearance looked_;

  // The Tools page's service; its runs end when the event loop does.
  std::unique_ptr<ToolsService> tools_;

  std::atomic<bool> behindNoted_{false};
  std::atomic<bool> attached_{false};

  // Guards the fields below; held only briefly, never while calling out.
  base::Mutex mu_;
  std::shared_ptr<::zorv::service::Service> svc_;
  std::shared_ptr<art> art_;  // the thumbnail store, made by Attach
  Sheet sheet_;
  std::string toolAsked_;                      // the tool the page is to open, set by showTool
  std::shared_ptr<updates::Updater> updater_;  // set by UseUpdater
  std::shared_ptr<account> cloud_;             // set once by attachCloud
  std::shared_ptr<node> node_;                 // set once by attachCloud

  // The account checks, the refusals' checks, the node's follower and the disk monitor.
  std::unique_ptr<base::Tasks> cloud_tasks_ = std::make_unique<base::Tasks>(kCloudTasks);
  static constexpr size_t kCloudTasks = 6;
};

namespace detail {
// The served-name rule of the art folder: letters, digits, "_" and "-", one dot and a lower-case
// extension.
bool artName(std::string_view name);
// The settings' appearance: zoom for large text, colour for the theme (empty theme: the system's
// preference, given as prefers_dark).
appearance appearanceFor(const config::Config& c, bool prefers_dark);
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
    (void)Unmarshal(raw, &running);
    q->Running = running.running;
  }
  static bool IsEmpty(const zorv::service::QueueState&) { return false; }
};
