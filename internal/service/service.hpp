// The back end of the desktop program: one Service, built by Start when the program starts and
// stopped by Close when it quits. It builds the download engine and everything wired around it
// (runners, queue scheduler, link prober, watch server, pipe listener and protocol handler) and
// the features the window and the browser protocol call, each a class of its own: the settings,
// the browser side, the window's requests, the queues and their countdown, starting at login,
// relinking, link sets, songs, playlists, followed lists, filling in and watching.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "applemusic/applemusic.hpp"
#include "base/blocking.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/tasks.hpp"
#include "base/time.hpp"
#include "engine/engine.hpp"
#include "ipc/ipc.hpp"
#include "platform/paths.hpp"
#include "platform/power.hpp"
#include "probe/prober.hpp"
#include "protocol/protocol.hpp"
#include "queues/queues.hpp"
#include "service/agent.hpp"
#include "service/autostart.hpp"
#include "service/browser.hpp"
#include "service/fill.hpp"
#include "service/folders.hpp"
#include "service/links.hpp"
#include "service/playlists.hpp"
#include "service/queues.hpp"
#include "service/relink.hpp"
#include "service/settings.hpp"
#include "service/songs.hpp"
#include "service/subscriptions.hpp"
#include "service/window.hpp"
#include "spotify/spotify.hpp"
#include "subscriptions/subscriptions.hpp"
#include "tools/tools.hpp"
#include "watch/players.hpp"
#include "watch/watch.hpp"
#include "ytmusic/ytmusic.hpp"

namespace zorv::service {

class checksumFinder;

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
  // Where songs are looked up: Spotify's and Apple Music's hosts (empty fields: the public ones)
  // and the song search (none: yt-dlp's search with the tools).
  spotify::Client SpotifyHosts;
  applemusic::Client AppleHosts;
  ytmusic::Searcher SongSearch;
  // LRCLIB's address for lyrics; empty: the public service.
  std::string LRCLIB;
  // Another device's links never reach this computer's own services; this one loopback address
  // and port ("127.0.0.1:8080") is let through all the same: a test's server. Empty in the
  // program.
  std::string LoopbackAllowed;
};

class Service final {
 public:
  // Builds and starts everything. Fails only when the pipe listener can't be made ("another Zorv
  // is already running" when another copy listens there).
  static base::Result<std::shared_ptr<Service>> Start(Options options);
  ~Service();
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
  // The loopback address another device's links may still reach (Options); empty in the program.
  const std::string& LoopbackAllowed() const { return loopback_allowed_; }

  // The features; each lives as long as the service.
  service::Settings& Settings() { return *settings_; }
  service::Browser& Browser() { return *browser_; }
  service::Window& Window() { return *window_; }
  service::Queues& Queues() { return *queues_; }
  service::StartAtLogin& StartAtLogin() { return *start_at_login_; }
  service::Relinking& Relinking() { return *relinking_; }
  service::Links& Links() { return *links_; }
  service::Songs& Songs() { return *songs_; }
  service::Playlists& Playlists() { return *playlists_; }
  service::Subscriptions& Subscriptions() { return *subscriptions_; }
  service::FillIn& FillIn() { return *fill_in_; }
  // Watching downloads in players while they download.
  watch::Watching& Watching() { return *watching_; }

 private:
  explicit Service(Options options);

  const platform::Paths paths_;
  const tools::Paths tools_;
  const base::Logger log_;
  const bool at_login_;
  const std::string loopback_allowed_;

  // Set once by Start before it returns; read without a lock. Declared in the order they are
  // built, so that each goes after everything that uses it.
  std::unique_ptr<service::Settings> settings_;
  std::unique_ptr<service::Browser> browser_;
  std::unique_ptr<subscriptions::Store> subscription_store_;
  std::unique_ptr<service::Queues> queues_;
  std::unique_ptr<service::Songs> songs_;
  std::shared_ptr<checksumFinder> checksums_;
  std::unique_ptr<ipc::Listener> listener_;
  std::unique_ptr<queues::QueueSwitch> queue_runner_;
  std::unique_ptr<queues::Scheduler> scheduler_;
  base::CancelFunc stop_scheduler_;
  std::unique_ptr<protocol::Prober> prober_bridge_;
  std::unique_ptr<service::Window> window_;
  std::unique_ptr<service::StartAtLogin> start_at_login_;
  std::unique_ptr<service::Relinking> relinking_;
  std::unique_ptr<service::Subscriptions> subscriptions_;
  std::unique_ptr<service::Playlists> playlists_;
  std::unique_ptr<service::FillIn> fill_in_;
  std::unique_ptr<watch::Server> watch_;
  std::unique_ptr<watch::Watching> watching_;
  std::shared_ptr<protocol::Handler> handler_;
  // The short work of the features' calls (a link set's looks) runs here; joined by Close.
  base::Tasks tasks_{kTasks};
  std::unique_ptr<service::Links> links_;

  std::jthread scheduler_task_;
  std::jthread serve_task_;

  base::Mutex mu_;  // a leaf, around closed_
  bool closed_ = false;

  // At most this many tasks of the service's group run at once.
  static constexpr size_t kTasks = 16;
};

}  // namespace zorv::service
