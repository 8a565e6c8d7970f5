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
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "applemusic/applemusic.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "config/config.hpp"
#include "cookies/cookies.hpp"
#include "engine/engine.hpp"
#include "fill/fill.hpp"
#include "ipc/ipc.hpp"
#include "links/links.hpp"
#include "meta/meta.hpp"
#include "net/browser.hpp"
#include "net/net.hpp"
#include "pagedl/pagedl.hpp"
#include "platform/autostart.hpp"
#include "platform/paths.hpp"
#include "platform/power.hpp"
#include "playlist/list.hpp"
#include "playlist/playlist.hpp"
#include "probe/prober.hpp"
#include "protocol/protocol.hpp"
#include "queues/queues.hpp"
#include "spotify/spotify.hpp"
#include "subscriptions/subscriptions.hpp"
#include "tools/tools.hpp"
#include "watch/players.hpp"
#include "watch/watch.hpp"
#include "web/url.hpp"
#include "ytmusic/ytmusic.hpp"

namespace zorv::service {

// The user agent of requests to outside interfaces that identify the program:
// "Zorv v<version> (<web address>)".
const std::string& UserAgent();

// The user agent of browser-like requests that don't carry the page's own.
inline constexpr std::string_view kBrowserAgent = net::kBrowserUserAgent;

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
  // Where songs are looked up: Spotify's and Apple Music's hosts (empty fields: the public ones)
  // and the song search (none: yt-dlp's search with the tools).
  spotify::Client SpotifyHosts;
  applemusic::Client AppleHosts;
  ytmusic::Searcher SongSearch;
  // LRCLIB's address for lyrics; empty: the public service.
  std::string LRCLIB;
};

// A queue as the window lists it: the queue's own keys and whether it runs now.
struct QueueState {
  config::Queue Queue;
  bool Running = false;
};

// An instant that JSON writes in RFC 3339 with the local offset ("2026-12-15T13:01:00.5+01:00",
// "Z" where the local time is UTC), for the window to show as it stands.
struct LocalTime : base::Time {
  LocalTime() = default;
  LocalTime(base::Time t) : base::Time(t) {}  // NOLINT: a LocalTime is a Time written otherwise
  std::string String() const;
};

// A queue's when-done action waiting to be carried out.
struct Countdown {
  std::string Queue;   // the queue's id
  std::string Name;    // its name
  std::string Action;  // "quit", "sleep" or "shutdown"
  LocalTime At;        // when the action will be carried out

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

inline const base::Error ErrPlaylistGone =
    base::New("that playlist is gone; open it again from its page");
inline const base::Error ErrUnknownQuality = base::New("unknown quality");
inline const base::Error ErrChooseFolder = base::New("choose a folder");
inline const base::Error ErrCantFollowBrowser = base::New(
    "Zorv can't follow a streaming site's show yet: its episodes only come by playing them");

// Why a Liked Songs subscription waits, kept in its Error: the browser was asked for Spotify
// and the reading still failed (R1); no browser could be asked (R2); an older reason still found
// in stored subscriptions (R3).
inline constexpr std::string_view R1 =
    "sign in to Spotify in your browser, then check again; if you're signed in, reload Zorv's "
    "extension, which may be out of date";
inline constexpr std::string_view R2 =
    "open your browser, with Zorv's extension installed and up to date: Zorv reads your Liked "
    "Songs through Spotify's page there";
inline constexpr std::string_view R3 =
    "open Spotify in your browser, signed in: Zorv reads your Liked Songs through its page";

// The answer of DownloadPlaylist and FollowPlaylist.
struct PlaylistAdded {
  config::Queue Queue;  // the queue the downloads went to
  int64_t Added = 0;    // downloads newly added
  int64_t Already = 0;  // chosen entries already in the download list
  bool Following = false;
  std::string Note;  // a sentence for the user (the list's own queue couldn't be made)

  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::make_tuple(F("queue", &PlaylistAdded::Queue), F("added", &PlaylistAdded::Added),
                           F("already", &PlaylistAdded::Already),
                           F("following", &PlaylistAdded::Following, kOmitEmpty),
                           F("note", &PlaylistAdded::Note, kOmitEmpty));
  }
};

// The part of a subscription the user edits.
struct SubscriptionChange {
  std::string Title;
  std::string Quality;
  std::string Directory;
  std::string Queue;
  naming::Template Naming;
  std::string Lyrics;
  std::string Captions;
  int EveryHours = 0;
  bool Paused = false;
  subscriptions::Filters Filters;

  static constexpr auto JsonFields() {
    using base::json::F;
    using C = SubscriptionChange;
    return std::make_tuple(F("title", &C::Title), F("quality", &C::Quality),
                           F("directory", &C::Directory), F("queue", &C::Queue),
                           F("naming", &C::Naming), F("lyrics", &C::Lyrics),
                           F("captions", &C::Captions), F("everyHours", &C::EveryHours),
                           F("paused", &C::Paused), F("filters", &C::Filters));
  }
};
// One result of a search on another site, as the window lists it.
struct Found {
  std::string Title;    // its track name, else its title
  std::string By;       // its artists joined with ", ", else its channel
  int64_t Seconds = 0;  // its length in whole seconds; 0 when unknown
  std::string URL;      // its page
  bool Match = false;   // the automatic search would take it

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("title", &Found::Title), F("by", &Found::By),
                           F("seconds", &Found::Seconds), F("url", &Found::URL),
                           F("match", &Found::Match));
  }
};

inline const base::Error ErrNothingKnown = base::New("nothing is known of this song");

// The song to look for from a download's length and tags: the artist text is split at every
// ", ", each part trimmed, empty parts dropped.
ytmusic::Song SongOf(base::Duration length, const meta::Tags& tags);

// What Fill is given: the files and how to fill them in, and the subtitle source to ask (none: no
// subtitles).
struct FillJob : fill::Job {
  std::shared_ptr<fill::Finder> Subtitles;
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
                      public protocol::Playlists,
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
  // The lister chain: Spotify, Apple Music, TV episodes, show sites, feeds, then yt-dlp.
  std::shared_ptr<const playlist::Lister> Playlists;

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

  // Playlists.
  // Lists the address through the chain and keeps the list; ErrNotPlaylist (possibly wrapped)
  // when no lister knows it.
  base::Result<playlist::Playlist> ListPlaylist(const base::Context& ctx,
                                                const playlist::Request& request) override;
  void KeepSpotify(std::shared_ptr<const spotify::Session> session) override;
  base::Result<playlist::Playlist> Playlist(const std::string& id);
  // The folder a list's downloads go to by default, and the subfolder named after a list.
  std::string PlaylistFolder(const playlist::Playlist& list);
  static std::string PlaylistSubfolder(std::string_view title);
  naming::Template PlaylistNaming(const playlist::Playlist& list, std::string_view quality,
                                  std::string_view queue);
  // Per entry: "zorv" when the download list holds it in that quality, "file" when the folder
  // holds a file of the name it would get, else "".
  base::Result<std::vector<std::string>> PlaylistHave(const std::string& id,
                                                      std::string_view quality,
                                                      std::string_view folder,
                                                      std::string_view name_template);
  // The answer (with what was done before a failure) and the failure.
  std::pair<PlaylistAdded, base::Error> DownloadPlaylist(const std::string& id,
                                                         playlist::Choice choice);
  // Downloads the chosen entries and follows the list, checking it every hours (1 when 0 or
  // less).
  std::pair<PlaylistAdded, base::Error> FollowPlaylist(const std::string& id,
                                                       playlist::Choice choice, int hours);

  // Followed lists.
  std::vector<subscriptions::Subscription> Subscriptions();
  std::pair<subscriptions::Subscription, bool> Following(const std::string& source);
  base::Result<subscriptions::Subscription> ChangeSubscription(const std::string& id,
                                                               SubscriptionChange change);
  base::Error CheckSubscription(const std::string& id);
  bool CheckingSubscription(const std::string& id);
  base::Error Unsubscribe(const std::string& id);
  void OnSubscriptionsChanged(std::function<void()> listener);
  void OnSubscriptionNews(
      std::function<void(const subscriptions::Subscription&, const std::vector<std::string>&)>
          listener);

  // The media behind a page: a song found by a music search for Spotify and Apple Music songs
  // and YouTube Music search pages, else asked of the browser.
  base::Result<pagedl::Source> Resolve(const base::Context& ctx, const pagedl::Request& request);

  // Searching elsewhere for a song that wasn't found. The site's results for the download's song
  // ("youtube" or "soundcloud"), each marked when the automatic search would take it.
  base::Result<std::vector<Found>> SearchElsewhere(const base::Context& ctx, std::string_view id,
                                                   const std::string& site);
  // Gives the waiting download the chosen address; with remember, the site ("youtube" or
  // "soundcloud") becomes its queue's fallback.
  base::Error UseFound(std::string_view id, std::string_view address, const std::string& site,
                       bool remember);
  // Filling in lyrics and subtitles of files on disk.
  // Runs the job on the caller's task with the service's tools, an LRCLIB lyrics finder (none when
  // the job's lyrics are "off") and a work folder of the run's own; report hears each file when
  // it starts and when it is finished. Fails only with the context's end.
  base::Error Fill(const base::Context& ctx, const FillJob& job,
                   std::function<void(size_t index, const fill::Result& result)> report);
  // A subtitle source over the captions of the episodes or videos the page lists.
  std::shared_ptr<fill::Finder> SiteSubtitles(const std::string& page);
  // Reads a list page for SiteSubtitles in place of ListPlaylist when set: tests put a stand-in
  // here before any fill run.
  std::function<base::Result<playlist::Playlist>(const base::Context&, const playlist::Request&)>
      FillLists;

  // Inside the package; public for tests.
  void queueEvent(const engine::QueueEvent& event);
  void browserContact();
  void extensionBehind(const std::string& build);
  void browserSubscribed();
  std::shared_ptr<const spotify::Session> spotifySessionNow();
  std::pair<PlaylistAdded, base::Error> downloadPlaylist(const std::string& id,
                                                         playlist::Choice choice, int hours);
  std::pair<config::Queue, std::string> playlistQueue(const std::string& id, std::string_view name,
                                                      const playlist::Playlist& list);
  std::string expandHome(std::string_view path) const;
  void startSubscriptions(const base::Context& ctx, bool at_login);
  base::Result<playlist::Playlist> readSubscription(const base::Context& ctx,
                                                    const subscriptions::Subscription& s);
  base::Result<int> addFromSubscription(const subscriptions::Subscription& s,
                                        const playlist::Playlist& list,
                                        const std::vector<int>& positions);
  void subscriptionNews(const subscriptions::Subscription& s,
                        const std::vector<std::string>& titles);
  std::vector<std::string> waitingForSpotify(bool all);
  // A session that reads Liked Songs, asking a browser for one unless a fresh one is held (or
  // force); whether a browser was asked.
  std::pair<std::shared_ptr<const spotify::Session>, bool> spotifyFor(const base::Context& ctx,
                                                                      bool force);
  std::vector<playlist::Entry> seenInFeed(const std::string& source, const std::string& feed);
  base::Result<playlist::Playlist> readFeed(const base::Context& ctx, const std::string& source,
                                            const std::string& feed);
  std::string queueFor(const std::string& id);
  void checkNow(const std::vector<std::string>& ids);
  // How long a held Spotify session is used without asking, and how long a reading waits for a
  // browser's session; tests shorten them.
  base::Duration spotify_fresh_ = std::chrono::minutes(50);
  base::Duration spotify_wait_ = std::chrono::seconds(45);
  protocol::Look look(const base::Context& ctx, const net::Client& client, std::string_view address,
                      const std::map<std::string, std::string>& headers,
                      const std::vector<cookies::Cookie>& cookies);
  // At most this many looks of one LookAtLinks run at once.
  static constexpr int kLooksAtOnce = 4;
  // One list entry's captions for SiteSubtitles: asked of the browser when the list came through
  // the browser or a search, else fetched by yt-dlp; within 120 seconds.
  base::Result<fill::Subtitle> siteCaptions(const base::Context& ctx,
                                            const playlist::Playlist& list,
                                            const playlist::Entry& entry, const std::string& lang);
  // One list entry's captions by a captions-only yt-dlp run.
  base::Result<fill::Subtitle> ytdlpCaptions(const base::Context& ctx,
                                             const playlist::Playlist& list,
                                             const playlist::Entry& entry, const std::string& lang);

 private:
  explicit Service(Options options);
  struct countdown;
  void startCountdown(const config::Queue& queue);
  void endCountdown(const std::shared_ptr<countdown>& c, bool act);
  std::shared_ptr<protocol::Handler> handlerNow();
  // The music rows of Resolve; none when the page is for the browser.
  std::optional<base::Result<pagedl::Source>> resolveSong(const base::Context& ctx,
                                                          const pagedl::Request& request);
  base::Result<pagedl::Source> findSong(const base::Context& ctx, const spotify::Ref& ref,
                                        const std::string& fallback);
  base::Result<pagedl::Source> findAppleSong(const base::Context& ctx, const std::string& fallback,
                                             const applemusic::Ref& ref);
  base::Result<pagedl::Source> foundSong(const base::Context& ctx, const std::string& fallback,
                                         const ytmusic::Song& song, const meta::Tags& tags);
  base::Result<ytmusic::Song> songFor(const base::Context& ctx, const engine::Download& download);
  std::string homeFolder() const;
  // Under mu_: the countdown timer, taken out to be joined outside the lock.
  std::jthread takeTimer();

  const platform::Paths paths_;
  const tools::Paths tools_;
  const base::Logger log_;
  const bool at_login_;
  const base::Duration countdown_length_;
  const base::Duration browser_wait_;
  const std::string lrclib_;  // LRCLIB's address; empty: the public service
  const base::MonoClock::time_point started_;
  std::shared_ptr<platform::Power> power_;

  // Set once by Start before it returns; read without the lock.
  std::unique_ptr<ipc::Listener> listener_;
  std::unique_ptr<watch::Server> watch_;
  watch::Launcher players_;
  std::unique_ptr<watch::Watching> watching_;  // set once by Start
  std::unique_ptr<queues::QueueSwitch> queue_runner_;
  std::unique_ptr<queues::Scheduler> scheduler_;
  base::CancelFunc stop_scheduler_;
  std::unique_ptr<protocol::Prober> prober_bridge_;
  std::shared_ptr<checksumFinder> checksums_;
  playlist::Store playlists_;
  links::Store links_;
  spotify::Client spotify_;
  applemusic::Client apple_;
  std::unique_ptr<subscriptions::Store> subs_;       // set once by Start
  std::unique_ptr<subscriptions::Checker> checker_;  // set once by Start
  ytmusic::Finder songs_;  // set by the constructor, before any download can ask for a song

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
  std::shared_ptr<const spotify::Session> spotify_session_;
  base::Time spotify_at_;
  // One-shot wake-up signals: cancelled (waking every waiter) and replaced when a Spotify
  // session is kept, and when a browser subscribes.
  std::pair<base::Context, base::CancelFunc> spotify_new_ = base::WithCancel({});
  std::pair<base::Context, base::CancelFunc> browser_new_ = base::WithCancel({});
  std::vector<
      std::function<void(const subscriptions::Subscription&, const std::vector<std::string>&)>>
      on_subscription_news_;
  bool closing_ = false;
  // The pending countdown's timer; a replaced or ended one is joined by whoever ended it.
  std::jthread timer_;

  std::jthread scheduler_task_;
  std::jthread checker_task_;
  std::jthread serve_task_;
  bool closed_ = false;
};

namespace detail {
// Lower-cased names without their last extension of the folder's files, unfinished downloads
// (".part", ".ytdl", ".tmp") aside; empty when the folder can't be read.
std::set<std::string> fileStems(const std::string& folder);
// Maps network failures (a name that doesn't resolve, a connection that can't be made) to
// subscriptions::ErrOffline; other errors stay.
base::Error offline(const base::Error& err);
// The feed that serves the source's newest entries, or "" when its feed doesn't cover it.
std::string feedFor(const std::string& source, const std::string& feed);
// Whether the list reaches back to an entry already seen (or there is nothing to compare).
bool reachesSeen(const std::vector<std::string>& seen, const playlist::Playlist& list);

// The checksum finder's steps, reachable by tests.
std::vector<std::string> fileNames(const web::URL& address, const engine::Download& download);
std::vector<std::string> besideIt(const web::URL& address);
}  // namespace detail

}  // namespace zorv::service

namespace zorv::base::json {
template <>
struct Codec<service::LocalTime> {
  static void Write(Writer& w, const service::LocalTime& v) { w.String(v.String()); }
  static void Read(Source& s, service::LocalTime* out, Reader& r) { Codec<Time>::Read(s, out, r); }
  static bool IsEmpty(const service::LocalTime& v) { return v.IsZero(); }
};
}  // namespace zorv::base::json
