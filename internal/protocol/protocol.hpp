// The desktop program's side of the browser protocol. The Handler serves every connection that
// the browser's native messaging host opens on the socket: it reads requests, answers each with
// one reply line, passes the engine's events to subscribed browsers as broadcasts, tells them
// when the settings change, and asks one of them for fresh media links (Resolve).
//
// Locks: mu_ guards the connection tables and the waiting resolves; behind_mu_ is taken before
// mu_, never after. No lock is held while writing to a connection or calling out.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/blocking.hpp"
#include "base/chan.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/tasks.hpp"
#include "config/config.hpp"
#include "cookies/cookies.hpp"
#include "engine/engine.hpp"
#include "ipc/ipc.hpp"
#include "protocol/fair_line.hpp"
#include "protocol/forward.hpp"
#include "protocol/request.hpp"
#include "protocol/wire.hpp"

namespace zorv::protocol {

// What a quick look at one address found.
struct Look {
  bool Reached = false;  // the address answered
  bool Page = false;     // it answered with a web page rather than a file
  int64_t Size = 0;      // bytes; 0 when unknown
  std::string Name;      // the file name the server offers
};

// The settings, read and changed through the service.
class Settings {
 public:
  virtual ~Settings() = default;
  virtual config::Config Config() = 0;
  // Applies change to a copy, normalises, saves and announces it; returns the settings after it.
  virtual base::Result<config::Config> Update(
      const std::function<void(config::Config&)>& change) = 0;
};

// A finished download's file.
class Files {
 public:
  virtual ~Files() = default;
  virtual base::Error Open(std::string_view id) = 0;
  virtual base::Error Reveal(std::string_view id) = 0;
};

// Link sets and link look-ups.
class Links {
 public:
  virtual ~Links() = default;
  // Keeps the set and returns it with its new id.
  virtual links::Set KeepLinks(links::Set set) = 0;
  virtual Look LookUp(const base::Context& ctx, std::string_view address,
                      const std::map<std::string, std::string>& headers,
                      const std::vector<cookies::Cookie>& cookies) = 0;
};

// Spotify sessions and lists.
class Playlists {
 public:
  virtual ~Playlists() = default;
  // Keeps the browser's Spotify session for later readings; none or an unusable one is ignored.
  virtual void KeepSpotify(std::shared_ptr<const spotify::Session> session) = 0;
  // Reads a list and keeps it; the kept list carries its id. playlist::ErrNotPlaylist (possibly
  // wrapped) when the address holds none.
  virtual base::Result<playlist::Playlist> ListPlaylist(const base::Context& ctx,
                                                        const playlist::Request& request) = 0;
};

// The desktop window.
class Window {
 public:
  virtual ~Window() = default;
  // Opens the page in the user's browser.
  virtual base::Error OpenPage(std::string_view address) = 0;
  // The window shows that a list is being read; the callback hears once how it ended.
  virtual std::function<void(const std::string& id, const base::Error& err)> ReadPlaylist(
      std::string_view address) = 0;
  virtual void Show(std::string_view id) = 0;
  virtual void ShowLinks(std::string_view id) = 0;
};

// The link prober's answers that the browser asks for.
class Prober {
 public:
  virtual ~Prober() = default;
  // What a link offers, as the prober's result in JSON. Never fails: failures are in the result.
  virtual std::string Probe(const base::Context& ctx, const ProbeRequest& request) = 0;
  // Whether the address is a stream manifest or a page yt-dlp understands.
  virtual bool IsStream(const base::Context& ctx, std::string_view address) = 0;
  // Whether the address serves an HLS or DASH manifest, with its text.
  virtual Sniffed Sniff(const base::Context& ctx, std::string_view address,
                        const std::map<std::string, std::string>& headers,
                        const std::vector<cookies::Cookie>& cookies) = 0;
};

// Time limits of the slow requests, each on a fresh deadline from the request's start.
struct Limits {
  base::Duration Look = std::chrono::seconds(5);
  base::Duration Sniff = std::chrono::seconds(30);
  base::Duration Probe = std::chrono::seconds(120);
  base::Duration Kind = std::chrono::seconds(120);
  base::Duration Playlist = std::chrono::seconds(120);
};

struct Options {
  std::shared_ptr<engine::Engine> Engine;  // required
  protocol::Prober* Prober = nullptr;      // needed by "probe", "sniff" and "kind"
  protocol::Playlists* Playlists = nullptr;
  protocol::Links* Links = nullptr;
  protocol::Settings* Settings = nullptr;  // needed by "config" and "confirm"
  protocol::Files* Files = nullptr;        // needed by "open" and "reveal"
  protocol::Window* Window = nullptr;
  bool HasYtDLP = false;
  std::string ExtensionBuild;  // the build of the extension this program carries; may be empty
  // Told the build of a subscribed extension that differs from ExtensionBuild, or "" once none
  // does.
  std::function<void(const std::string& build)> Behind;
  std::function<void()> Contact;     // at the start of every answered request
  std::function<void()> Subscribed;  // after every "subscribe"
  std::optional<base::Logger> Log;   // none: the program's default logger
  protocol::Limits Limits;
  // Broadcast lines that may wait for one slow connection before it is closed.
  size_t SendQueue = 1024;
};

// Slow requests answered at once, over every connection; the others wait in line, each
// connection's in a queue of its own, served in turn. Looks ("look", "sniff", "links") and adds
// that look first have a line each, so an add never waits behind looks.
inline constexpr size_t kSlowRequestsAtOnce = 16;
// The requests that start yt-dlp ("probe", "kind", "playlist") have a line of their own, with
// fewer at once.
inline constexpr size_t kProbesAtOnce = 3;
// Of each line, the most of one connection's requests answered at once: the rest of the line
// stays free for the other connections.
inline constexpr size_t kSlowRequestsEach = 4;
inline constexpr size_t kProbesEach = 2;
// The most browser connections served at once (one per browser and profile). Another is told
// kTooManyBrowsers in an "error" line and closed.
inline constexpr size_t kConnectionsAtOnce = 32;
inline constexpr std::string_view kTooManyBrowsers =
    "too many browser connections to Zorv: close a browser window or profile and try again";

// Replies and broadcasts leave out the oldest downloads beyond this many bytes of encoded
// downloads, so that a line stays under the host's 1 MiB limit towards the browser.
inline constexpr size_t kListBudget = 900 << 10;

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  // Subscribes to the engine's events and starts passing them on.
  static std::shared_ptr<Handler> New(Options options);
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Ends the engine subscription, closes every connection, and waits for the handler's tasks.
  void Close();

  // Accepts connections until the listener is closed (no error then) or fails; each connection is
  // served on a task of its own. Past kConnectionsAtOnce a connection is told so and closed.
  base::Error ServeListener(ipc::Listener& listener);

  // Serves one connection until it ends.
  void Serve(std::shared_ptr<ipc::Conn> conn);

  // Broadcasts the new settings.
  void ConfigChanged(const config::Config& config);

  // Asks a subscribed browser for the page's fresh media address and waits for its answer, bounded
  // by ctx only. ErrNoBrowser when no browser can be asked or the asked one goes away.
  base::Result<Source> Resolve(const base::Context& ctx, const ResolveRequest& request);

  // Asks a browser to send a Spotify session that has one of the named queries; false when no
  // browser could be asked.
  bool WantSpotify(const std::vector<std::string>& queries);

  // Reply keys: each key's value as ready JSON text.
  using Reply = std::map<std::string, std::string>;

 private:
  struct client;
  using Client = std::shared_ptr<client>;

  explicit Handler(Options options);
  // A request's reply keys, or the error it is refused with.
  base::Result<Reply> handle(const Client& c, const request& r);
  // Handles the request and writes its reply line to the connection.
  void answer(const Client& c, const request& r);

  // Serve; counted: the connection is one of serving_, which it leaves as it ends.
  void serve(std::shared_ptr<ipc::Conn> conn, bool counted);
  void forward(std::shared_ptr<base::Chan<engine::Event>> events);
  void broadcast(const std::string& line);
  void tellBehind();
  void browserGone(const Client& c);
  // Closes the task groups and waits for their tasks.
  void waitTasks();

  // Requests (requests.cpp).
  bool looksUp(const request& r);
  base::Result<Reply> add(const request& r);
  base::Result<Reply> look(const request& r);
  base::Result<Reply> have(const request& r);
  base::Result<Reply> sniff(const request& r);
  base::Result<Reply> probe(const request& r);
  base::Result<Reply> kind(const request& r);
  base::Result<Reply> links(const request& r);
  base::Result<Reply> playlist(const request& r);
  base::Result<Reply> configRequest(const request& r);
  base::Result<Reply> confirm(const request& r);
  base::Result<Reply> subscribe(const Client& c, const request& r);
  base::Result<Reply> list();
  // The downloads as a list that fits kListBudget, and how many were left out.
  std::pair<std::string, int64_t> downloadsFitting();

  // Resolving (resolve.cpp).
  Client browser();
  Client waitForBrowser(const base::Context& ctx);
  base::Error resolved(const Client& c, const request& r);

  Options o_;
  base::Logger log_;
  base::Context ctx_;  // ends with Close
  base::CancelFunc cancel_;

  struct pendingResolve;
  base::Mutex mu_;
  std::map<client*, Client> conns_;
  std::map<client*, std::string> subscribers_;  // connection -> its extension's build
  Client recent_;
  Client spotify_from_;
  std::map<std::string, std::shared_ptr<pendingResolve>> resolving_;
  bool closed_ = false;

  std::function<void()> stop_;
  std::jthread forwarder_;

  // The build of an older extension that is connected ("" when none), the one the Behind
  // listener was last told, and whether a thread is telling it.
  std::string behind_;
  std::string told_behind_;
  bool telling_behind_ = false;

  size_t serving_ = 0;                          // connections accepted and not yet ended, under mu_
  base::Tasks conn_tasks_{kConnectionsAtOnce};  // one task per open connection
  base::Tasks writer_tasks_{kConnectionsAtOnce};  // each connection's writer
  fairLine looks_{kSlowRequestsAtOnce, kSlowRequestsEach};
  fairLine adds_{kSlowRequestsAtOnce, kSlowRequestsEach};  // adds that look first
  fairLine probes_{kProbesAtOnce, kProbesEach};            // requests that start yt-dlp
};

}  // namespace zorv::protocol
