// The back end of the desktop program: one Service, built by Start when the program starts and
// stopped by Close when it quits. It owns the download engine and everything wired around it
// (runners, queue scheduler, link prober, watch server, pipe listener and protocol handler),
// keeps the user's settings, answers the desktop shell's calls, and is what the browser protocol
// and the page resolver ask for settings, files, links, the window and fresh media links.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "config/config.hpp"
#include "cookies/cookies.hpp"
#include "engine/engine.hpp"
#include "ipc/ipc.hpp"
#include "links/links.hpp"
#include "net/net.hpp"
#include "pagedl/pagedl.hpp"
#include "platform/autostart.hpp"
#include "platform/paths.hpp"
#include "platform/power.hpp"
#include "probe/prober.hpp"
#include "protocol/protocol.hpp"
#include "queues/queues.hpp"
#include "tools/tools.hpp"
#include "watch/players.hpp"
#include "watch/watch.hpp"
#include "web/url.hpp"

namespace zorv::service {

// The user agent of requests to outside interfaces that identify the program:
// "Zorv v<version> (<web address>)".
const std::string& UserAgent();

// The user agent of browser-like requests that don't carry the page's own.
inline constexpr std::string_view kBrowserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/140.0 Safari/537.36";

inline const base::Error ErrLinksGone =
    base::New("those links are gone; open them again from their page");
inline const base::Error ErrQueueGone = base::New("that queue is gone");
inline const base::Error ErrNoStartAtLogin =
    base::New("this copy of Zorv can't start at login (a development build, or ZORV_HOME is set)");

// What Start is given.
struct Options {
  platform::Paths Paths;
  tools::Paths Tools;
  std::optional<base::Logger> Log;  // none: the program's default logger
  bool AtLogin = false;             // started by the start-at-login entry

  // What a queue's "sleep" and "shutdown" do; none: the system's power (logind).
  std::shared_ptr<platform::Power> Power;
  // How long a when-done countdown lasts.
  base::Duration CountdownLength = std::chrono::seconds(60);
  // How long after the start a download that needs the browser waits for the first browser to
  // connect, instead of failing at once for want of one.
  base::Duration BrowserWait = std::chrono::seconds(30);
  // Where release digests are asked for, and the web host whose download addresses are releases.
  std::string GitHubAPI = "https://api.github.com";
  std::string GitHubHost = "github.com";
  // How players are found and started for watching; none: the desktop's own.
  std::optional<watch::Launcher> Players;
};

// A queue as the window lists it: the queue's own keys and whether it runs now.
struct QueueState {
  config::Queue Queue;
  bool Running = false;
};

// A queue's when-done action waiting to be carried out.
struct Countdown {
  std::string Queue;   // the queue's id
  std::string Name;    // its name
  std::string Action;  // "quit", "sleep" or "shutdown"
  base::Time At;       // when the action will be carried out

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("queue", &Countdown::Queue), F("name", &Countdown::Name),
                           F("action", &Countdown::Action), F("at", &Countdown::At));
  }
};

// The answer of DownloadLinks.
struct LinksAdded {
  int64_t Added = 0;
  int64_t Already = 0;

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("added", &LinksAdded::Added), F("already", &LinksAdded::Already));
  }
};

// The engine settings the user's settings stand for.
engine::Settings engineSettings(const config::Config& c);

// Carries out a queue's when-done action: "quit" calls quit (when given), "sleep" and "shutdown"
// ask power; anything else does nothing.
base::Error whenDone(std::string_view action, const std::function<void()>& quit,
                     platform::Power& power);

class checksumFinder;

class Service final : public protocol::Settings,
                      public protocol::Files,
                      public protocol::Links,
                      public protocol::Window {
 public:
  // Builds and starts everything. Fails only when the pipe listener can't be made ("another Zorv
  // is already running" when another copy listens there).
  static base::Result<std::shared_ptr<Service>> Start(Options options);
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Stops everything Start started; running downloads are waited for until ctx ends, then the
  // list is saved. Later calls do nothing.
  void Close(const base::Context& ctx);

  std::shared_ptr<engine::Engine> Engine;
  std::shared_ptr<probe::Prober> Prober;

  const platform::Paths& Paths() const { return paths_; }
  const tools::Paths& Tools() const { return tools_; }
  const std::string& ExtensionDir() const { return paths_.Extension; }
  const std::string& ArtDir() const { return paths_.Art; }

  // Settings, listeners and the window.
  config::Config Config() override;
  // Runs change on a copy under the lock, normalises and saves it, then tells the engine, the
  // scheduler, the browsers and the listeners. A failed save changes and announces nothing.
  base::Result<config::Config> Update(const std::function<void(config::Config&)>& change) override;
  void OnSettingsChanged(std::function<void(const config::Config&)> listener);
  base::Time LastContact();
  void OnBrowserContact(std::function<void()> listener);
  void OnExtensionBehind(std::function<void(const std::string&)> listener);
  std::string BrowserBuild();
  void SetWindow(std::shared_ptr<protocol::Window> window);
  void Show(std::string_view id) override;
  base::Error OpenPage(std::string_view page) override;
  std::function<void(const std::string&, const base::Error&)> ReadPlaylist(
      std::string_view address) override;
  base::Error Open(std::string_view id) override;
  base::Error Reveal(std::string_view id) override;

  // Queues and the when-done countdown.
  std::vector<QueueState> Queues();
  base::Result<config::Queue> SaveQueue(config::Queue queue);
  base::Error DeleteQueue(std::string_view id, bool drop_unfinished);
  base::Error ArrangeQueues(const std::vector<std::string>& ids);
  void OnQueuesChanged(std::function<void()> listener);
  // Told the countdown when one starts, and none when it ends.
  void OnCountdown(std::function<void(const Countdown*)> listener);
  void OnQuit(std::function<void()> quit);
  std::optional<Countdown> PendingCountdown();
  void CancelCountdown();
  void ActNow();

  // Start at login.
  void UseAutostart(platform::Autostart entry);
  // (on, available, error).
  std::tuple<bool, bool, base::Error> StartAtLogin();
  base::Error SetStartAtLogin(bool on);
  std::pair<std::string, std::string> StartAtLoginManual();

  // Watching downloads in players while they download.
  // The installed players that can play a stream.
  std::vector<platform::Player> Players() const;
  // Plays the download in the player (its ID; empty for the default), resuming it when paused.
  base::Error Watch(std::string_view id, const std::string& player) const;
  // The download's stream address, for the user to copy.
  base::Result<std::string> StreamAddress(std::string_view id) const;

  // Relinking a download.
  base::Error Relink(const base::Context& ctx, std::string_view id, std::string_view link);

  // Link sets and looks.
  links::Set KeepLinks(links::Set set) override;
  base::Result<links::Set> LinksFromText(std::string_view text);
  base::Result<links::Set> Links(std::string_view id);
  base::Result<std::vector<bool>> LinksHave(std::string_view id);
  // The links at the indexes after looking at them, with the context's error when it ended.
  std::pair<std::vector<links::Link>, base::Error> LookAtLinks(const base::Context& ctx,
                                                               std::string_view id,
                                                               const std::vector<int64_t>& indexes);
  protocol::Look LookUp(const base::Context& ctx, std::string_view address,
                        const std::map<std::string, std::string>& headers,
                        const std::vector<cookies::Cookie>& cookies) override;
  base::Result<LinksAdded> DownloadLinks(std::string_view id, links::Choice choice);
  void ShowLinks(std::string_view id) override;

  // The media behind a page, asked of the browser.
  base::Result<pagedl::Source> Resolve(const base::Context& ctx, const pagedl::Request& request);

  // Inside the package; public for tests.
  void queueEvent(const engine::QueueEvent& event);
  void browserContact();
  void extensionBehind(const std::string& build);
  void browserSubscribed();
  protocol::Look look(const base::Context& ctx, const net::Client& client, std::string_view address,
                      const std::map<std::string, std::string>& headers,
                      const std::vector<cookies::Cookie>& cookies);
  // At most this many looks of one LookAtLinks run at once.
  static constexpr int kLooksAtOnce = 4;

 private:
  explicit Service(Options options);
  struct countdown;
  void startCountdown(const config::Queue& queue);
  void endCountdown(const std::shared_ptr<countdown>& c, bool act);
  std::shared_ptr<protocol::Handler> handlerNow();
  std::string homeFolder() const;

  const platform::Paths paths_;
  const tools::Paths tools_;
  const base::Logger log_;
  const bool at_login_;
  const base::Duration countdown_length_;
  const base::Duration browser_wait_;
  const base::MonoClock::time_point started_;
  std::shared_ptr<platform::Power> power_;

  // Set once by Start before it returns; read without the lock.
  std::unique_ptr<ipc::Listener> listener_;
  std::unique_ptr<watch::Server> watch_;
  watch::Launcher players_;
  std::unique_ptr<watch::Watching> watching_;  // set once by Start
  std::unique_ptr<queues::Runner> queue_runner_;
  std::unique_ptr<queues::Scheduler> scheduler_;
  base::CancelFunc stop_scheduler_;
  std::unique_ptr<protocol::Prober> prober_bridge_;
  std::shared_ptr<checksumFinder> checksums_;
  links::Store links_;

  // The one lock. Lock order: mu_ is a leaf. It is taken only to read or write the fields below
  // and to copy listener lists (and, in Update, around the change function, normalising and
  // saving); nothing calls into the engine, the handler, the window, a listener or the network
  // while holding it. The engine's, the handler's and the link store's locks are never taken
  // under it.
  std::mutex mu_;
  config::Config config_;
  std::shared_ptr<protocol::Window> window_;
  std::shared_ptr<protocol::Handler> handler_;
  std::vector<std::function<void(const config::Config&)>> listeners_;
  base::Time contact_;
  std::vector<std::function<void()>> on_contact_;
  std::vector<std::function<void(const std::string&)>> on_behind_;
  std::string browser_build_;
  std::optional<platform::Autostart> autostart_;
  std::vector<std::function<void()>> on_queues_;
  std::vector<std::function<void(const Countdown*)>> on_countdown_;
  std::shared_ptr<countdown> countdown_;
  std::function<void()> quit_;
  bool closing_ = false;
  std::vector<std::jthread> timers_;  // countdown timers, joined at the end

  std::jthread scheduler_task_;
  std::jthread serve_task_;
  bool closed_ = false;
};

namespace detail {
// The checksum finder's steps, reachable by tests.
std::vector<std::string> fileNames(const web::URL& address, const engine::Download& download);
std::vector<std::string> besideIt(const web::URL& address);
}  // namespace detail

}  // namespace zorv::service
