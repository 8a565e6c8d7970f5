/*
 * Keeps followed lists up to date: it reads each one, turns the entries picked by the checker into
 * downloads and passes on the news. The checker drives this through callbacks set in the
 * constructor: one reads a list from its feed or in full, one plans the chosen entries and adds
 * them to the engine, one tells the listeners. The subscription records live in a store shared
 * with the checker, while the news listeners are guarded by a mutex of their own. Waiting for the
 * checker ends only after the context given to Start is cancelled, so the cancel must come first.
 */
#include "service/subscriptions.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <unordered_set>

#include "base/ascii.hpp"
#include "base/trim.hpp"
#include "engine/queue_control.hpp"
#include "net/net.hpp"
#include "service/folders.hpp"
#include "web/url.hpp"
#include "ytdlp/info.hpp"

namespace zorv::service {

namespace {

// At most this many entries are asked of a list that runs newest first.
constexpr int64_t kNewestEntries = 50;
// How long a followed list's feed may take to read when the list is followed.
constexpr base::Duration kFeedAtFollow = std::chrono::seconds(20);

// An address that doesn't parse counts as not being on YouTube.
bool onYouTube(const std::string& address) {
  auto url = web::Parse(address);
  return url && ytdlp::IsYouTube(url->Hostname());
}

// The last element of a path, trailing slashes aside.
std::string_view lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // For "/c/live/" the last slash is gone by now and "live" comes back; "/" alone gives an empty
  // view. The result points into the caller's string and must not outlive it.
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

namespace detail {

// Turns network failures into the single ErrOffline and hands other errors back unchanged. Errors
// without the kUnreachable mark, such as those that carry only a tool's text, are known by their
// wording.
base::Error offline(const base::Error& err) {
  if (!err) return {};
  if (base::Is(err, net::kUnreachable)) return subscriptions::ErrOffline;
  // The message is lowered before the search, so the signs below have to be written in lower case
  // to match.
  const std::string text = base::AsciiLower(err.Message());
  for (std::string_view sign : {"name resolution", "failed to resolve", "network is unreachable",
                                "no route to host", "connection refused"}) {
    if (text.find(sign) != std::string::npos) return subscriptions::ErrOffline;
  }
  return err;
}

// Gives the feed to read for a list, or an empty string when the list itself should be read. A
// YouTube path ending in "live", "shorts" or "streams", such as "/@name/streams", gives up its
// feed; other sources keep theirs, also when the source doesn't parse.
std::string feedFor(const std::string& source, const std::string& feed) {
  auto url = web::Parse(source);
  if (!url || feed.empty() || !ytdlp::IsYouTube(url->Hostname())) return feed;
  std::string_view last = lastElement(url->Path);
  if (last == "live" || last == "shorts" || last == "streams") return "";
  return feed;
}

// Tells whether a feed goes back far enough to join up with what was seen. With a and b seen, a
// feed of d, c, b reaches them, while d, c doesn't, and entries between b and c could be missing.
// One shared key is enough; with either side empty there is nothing to compare and the answer is
// true.
bool reachesSeen(const std::vector<std::string>& seen, const playlist::Playlist& list) {
  if (seen.empty() || list.Entries.empty()) return true;
  std::unordered_set<std::string> keys(seen.begin(), seen.end());
  return std::any_of(list.Entries.begin(), list.Entries.end(), [&](const playlist::Entry& e) {
    return keys.contains(subscriptions::EntryKey(e));
  });
}

}  // namespace detail

Subscriptions::Subscriptions(Settings& settings, Browser& browser,
                             std::shared_ptr<engine::Engine> engine,
                             std::shared_ptr<const playlist::Lister> listers,
                             subscriptions::Store& store, base::Logger log)
    : settings_(settings),
      browser_(browser),
      engine_(std::move(engine)),
      listers_(std::move(listers)),
      store_(store),
      log_(std::move(log)) {
  // The checker holds pointers to members of this object and its callbacks capture this, so it has
  // to be at rest before the object goes. The destructor waits for that.
  checker_.store = &store_;
  checker_.Read = [this](const base::Context& c, const subscriptions::Subscription& s) {
    return readSubscription(c, s);
  };
  checker_.Add = [this](const subscriptions::Subscription& s, const playlist::Playlist& list,
                        const std::vector<int>& positions) {
    return addFromSubscription(s, list, positions);
  };
  checker_.Told = [this](const subscriptions::Subscription& s,
                         const std::vector<std::string>& titles) { subscriptionNews(s, titles); };
  checker_.Log = &log_;
}

Subscriptions::~Subscriptions() { Wait(); }

void Subscriptions::Start(const base::Context& ctx, bool at_login) {
  // The first check is held back longer at login, 60 seconds instead of 20.
  const base::Duration first = at_login ? std::chrono::seconds(60) : std::chrono::seconds(20);
  // The group is closed only by Wait, after the service has stopped starting anything.
  (void)checker_task_.Go([this, ctx, first] { checker_.Run(ctx, first); });
}

// Blocks without limit until the checker's loop has returned, then waits for the checker itself.
// Service::Close cancels the loop's context before it calls this.
void Subscriptions::Wait() {
  checker_task_.Close();
  (void)checker_task_.Wait(base::Context::Background());  // without a deadline: true once it ends
  checker_.Wait();
}

base::Result<playlist::Playlist> Subscriptions::readFeed(const base::Context& ctx,
                                                         const std::string& source,
                                                         const std::string& feed) {
  playlist::Feed lister;
  base::Result<playlist::Playlist> list = lister.Read(ctx, feed);
  if (!list) return list;
  // A feed is marked newest first here, whatever the reader made of it.
  list->NewestFirst = true;
  if (onYouTube(source)) {
    // Shorts are dropped from the feed of a YouTube list, so they are neither compared with what
    // was seen nor offered as new.
    std::erase_if(list->Entries, [](const playlist::Entry& e) {
      return e.URL.find("/shorts/") != std::string::npos;
    });
  }
  return list;
}

// Reads the feed where that is enough and otherwise the list itself. A Liked Songs list also needs
// a Spotify session from the browser, and may be tried a second time with a fresh one.
base::Result<playlist::Playlist> Subscriptions::readSubscription(
    const base::Context& ctx, const subscriptions::Subscription& s) {
  const std::string feed = detail::feedFor(s.Source, s.Feed);
  if (!feed.empty()) {
    base::Result<playlist::Playlist> list = readFeed(ctx, s.Source, feed);
    // The feed is taken as only a part of the list unless the subscription is a podcast or the
    // feed is its very source. A part may fail or fall short and the full list is read instead;
    // for the others the feed is all there is, so its failure is final.
    const bool part = !s.Podcast && s.Feed != s.Source;
    if (list && (!part || detail::reachesSeen(s.Seen, *list))) return list;
    if (!list && !part) return base::Fail(detail::offline(list.error()));
    if (!list) {
      log_.Info("a subscription's feed failed; reading its list instead",
                {{"title", s.Title}, {"err", list.error()}});
    } else {
      log_.Info("a subscription's feed starts after what was seen; reading its list instead",
                {{"title", s.Title}});
    }
  }

  playlist::Request request;
  request.URL = s.Source;
  request.Fresh = true;
  // The limit fits only lists that put new entries first. In other orders a new entry may stand
  // past the 50th place, so 0 is passed instead.
  request.Max = s.NewestFirst ? kNewestEntries : 0;
  auto [ref, on_spotify] = spotify::Parse(s.Source);
  const bool liked = on_spotify && ref.Kind == "collection";
  bool asked = false;
  if (liked) {
    std::tie(request.Spotify, asked) = browser_.SpotifyFor(ctx, false);
  } else {
    request.Spotify = browser_.SpotifySession();
  }
  base::Result<playlist::Playlist> list = listers_->List(ctx, request);
  // A second try is made only for the Liked Songs refusal, and only if the browser wasn't asked
  // the first time round.
  if (liked && !asked && !list && base::Is(list.error(), spotify::ErrLikedInBrowser)) {
    std::shared_ptr<const spotify::Session> fresh;
    std::tie(fresh, asked) = browser_.SpotifyFor(ctx, true);
    // The same session would be refused again, so the list is read once more only with a different
    // one.
    if (fresh && fresh != request.Spotify) {
      request.Spotify = fresh;
      list = listers_->List(ctx, request);
    }
  }
  if (!list && base::Is(list.error(), spotify::ErrLikedInBrowser)) {
    log_.Info("a Liked Songs subscription waits for Spotify in the browser",
              {{"title", s.Title},
               {"browser_asked", asked},
               {"refused", spotify::ReadsLiked(request.Spotify.get())},
               {"err", list.error()}});
    // The text depends on whether the browser was asked. waitingForSpotify finds these
    // subscriptions by comparing their Error with the same constants, so a new text here has to be
    // added there.
    return base::Fail(
        subscriptions::WaitingFor(std::string(asked ? kSignInToSpotify : kOpenYourBrowser)));
  }
  if (!list) return base::Fail(detail::offline(list.error()));
  return list;
}

void Subscriptions::BrowserSubscribed() {
  browser_.Subscribed();
  // Passing true also takes subscriptions whose check is running at this moment.
  checkNow(waitingForSpotify(true));
}

void Subscriptions::KeepSpotify(std::shared_ptr<const spotify::Session> session) {
  // A session without a token or hashes is dropped, so it can't replace a usable one the browser
  // feature already holds.
  if (!session || session->Token.empty() || session->Hashes.empty()) return;
  auto kept = std::make_shared<const spotify::Session>(*session);
  std::vector<std::string> waiting;
  // Checks follow only if the session can read Liked Songs; otherwise the list stays empty and
  // checkNow has nothing to do. The session is handed over before the checks begin, so they can
  // find it.
  if (spotify::ReadsLiked(kept.get())) waiting = waitingForSpotify(false);
  browser_.KeepSpotify(kept);
  checkNow(waiting);
}

// Collects the subscriptions that aren't paused and whose last error is one of the three Spotify
// texts. Unless all is set, those being checked right now are left out.
std::vector<std::string> Subscriptions::waitingForSpotify(bool all) {
  std::vector<std::string> ids;
  for (const subscriptions::Subscription& s : store_.List()) {
    if (s.Paused || (s.Error != kSignInToSpotify && s.Error != kOpenYourBrowser &&
                     s.Error != kOpenSpotifyInBrowser)) {
      continue;
    }
    if (!all && checker_.Busy(s.ID)) continue;
    ids.push_back(s.ID);
  }
  return ids;
}

void Subscriptions::checkNow(const std::vector<std::string>& ids) {
  for (const std::string& id : ids) (void)checker_.CheckNow(id);  // gone meanwhile: nothing to do
}

// Returns the entries a feed shows at the time of following. An empty result can mean no separate
// feed, an empty feed or a failed read, and the caller can't tell which.
std::vector<playlist::Entry> Subscriptions::SeenInFeed(const std::string& source,
                                                       const std::string& feed) {
  const std::string address = detail::feedFor(source, feed);
  if (address.empty() || address == source) return {};
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kFeedAtFollow);
  base::Result<playlist::Playlist> list = readFeed(ctx, source, address);
  cancel();
  if (!list) return {};
  return std::move(list->Entries);
}

std::string Subscriptions::queueFor(const std::string& id) {
  auto [queue, ok] = settings_.Config().Queue(id);
  // The ID is compared as well as the flag, so an answer holding some other queue counts as not
  // found and the main queue is used.
  if (ok && queue.ID == id) return id;
  return std::string(config::kMainQueue);
}

base::Result<int> Subscriptions::addFromSubscription(const subscriptions::Subscription& s,
                                                     const playlist::Playlist& list,
                                                     const std::vector<int>& positions) {
  const std::string queue = queueFor(s.Queue);
  // A subscription whose queue is gone is moved to the main one in the store too, so the next
  // check finds a queue that exists.
  if (queue != s.Queue) {
    // The downloads go to the main queue either way; a failed save only asks again next time.
    auto [updated, err] =
        store_.Update(s.ID, [&](subscriptions::Subscription& u) { u.Queue = queue; });
    if (err) log_.Warn("couldn't save a subscription's queue", {{"id", s.ID}, {"err", err}});
  }
  playlist::Choice pick;
  pick.Entries.assign(positions.begin(), positions.end());
  pick.Quality = s.Quality;
  pick.Directory = s.Directory;
  pick.Queue = queue;
  pick.Naming = s.Naming;
  pick.Lyrics = s.Lyrics;
  pick.Captions = s.Captions;
  auto plan = playlist::Plan(list, pick);
  if (!plan) return base::Fail(plan.error());
  // Each request carries the subscription's ID, which ties the download to the list it came from.
  for (engine::AddRequest& r : *plan) r.Subscription = s.ID;
  engine::Engine::AddedMany added = engine_->AddMany(*plan);
  if (added.Err) return base::Fail(added.Err);
  // Only a queue other than the main one is started here, and only once the downloads were added
  // without an error.
  if (queue != config::kMainQueue) engine_->Queues().StartQueue(queue);
  return static_cast<int>(added.Added);
}

void Subscriptions::subscriptionNews(const subscriptions::Subscription& s,
                                     const std::vector<std::string>& titles) {
  std::vector<
      std::function<void(const subscriptions::Subscription&, const std::vector<std::string>&)>>
      listeners;
  {
    // The listeners are copied under the lock and called after it is released, so one of them may
    // register another without blocking on the same mutex.
    std::lock_guard lock(mu_);
    listeners = on_news_;
  }
  for (const auto& l : listeners) l(s, titles);
}

void Subscriptions::OnSubscriptionNews(
    std::function<void(const subscriptions::Subscription&, const std::vector<std::string>&)>
        listener) {
  std::lock_guard lock(mu_);
  on_news_.push_back(std::move(listener));
}

std::vector<subscriptions::Subscription> Subscriptions::List() { return store_.List(); }

std::pair<subscriptions::Subscription, bool> Subscriptions::Following(const std::string& source) {
  return store_.Following(source);
}

base::Error Subscriptions::CheckSubscription(const std::string& id) {
  return checker_.CheckNow(id);
}

bool Subscriptions::CheckingSubscription(const std::string& id) { return checker_.Busy(id); }

std::pair<subscriptions::Subscription, base::Error> Subscriptions::Follow(
    subscriptions::Subscription s) {
  return store_.Add(std::move(s));
}

base::Error Subscriptions::Unsubscribe(const std::string& id) { return store_.Remove(id); }

// These listeners go to the store, apart from the ones for news, which the checker's Told callback
// reaches.
void Subscriptions::OnSubscriptionsChanged(std::function<void()> listener) {
  store_.OnChange(std::move(listener));
}

// Quality, naming and folder are checked before the store is touched, so a refused change leaves
// the record as it was. An unknown queue or an empty title isn't refused but replaced.
base::Result<subscriptions::Subscription> Subscriptions::ChangeSubscription(const std::string& id,
                                                                            SubscriptionChange x) {
  if (!playlist::QualityOf(x.Quality).second) return base::Fail(ErrUnknownQuality);
  if (base::Error err = x.Naming.Check()) return base::Fail(err);
  const std::string dir = ExpandHome(base::TrimSpace(x.Directory));
  // Tested after trimming, so a folder of nothing but spaces is refused as well.
  if (dir.empty()) return base::Fail(ErrChooseFolder);
  const std::string queue = queueFor(x.Queue);
  const base::Time t = base::Time::Now();
  std::string title(base::TrimSpace(x.Title));
  if (title.empty()) title = "Playlist";

  auto [changed, err] = store_.Update(id, [&](subscriptions::Subscription& o) {
    // Both comparisons need the old values, so they must stay above the assignments that overwrite
    // Paused and EveryHours. An interval of 0 never counts as sooner.
    const bool unpausing = o.Paused && !x.Paused;
    const bool sooner = x.EveryHours > 0 && x.EveryHours < o.EveryHours;
    o.Title = title;
    o.Quality = x.Quality;
    o.Directory = dir;
    o.Queue = queue;
    o.Naming = x.Naming;
    // Values other than the known ones are stored as an empty string instead of being refused; the
    // captions below are treated the same way.
    o.Lyrics = x.Lyrics == "lrc" || x.Lyrics == "off" ? x.Lyrics : "";
    o.Captions =
        x.Captions == "off" || x.Captions == "srt" || x.Captions == "file" ? x.Captions : "";
    o.EveryHours = x.EveryHours;
    o.Paused = x.Paused;
    o.Filters = x.Filters;
    // The next check is set half an interval ahead: going from 24 hours to 6 puts it 3 hours from
    // now. The hours become a Duration before they are halved, so 1 hour gives 30 minutes and not
    // 0. Other changes, a longer interval among them, leave the planned time alone.
    if (unpausing || sooner) o.Next = t + base::Duration(std::chrono::hours(x.EveryHours)) / 2;
  });
  if (err) return base::Fail(err);
  return changed;
}

}  // namespace zorv::service
