// Followed lists in the service: the checker's reading (a news feed first where one serves, else
// the listers, with Liked Songs read through the browser's Spotify session), its adding of new
// entries as downloads and its news, the subscriptions page's operations, and checking the lists
// that wait for Spotify again when a browser arrives.
#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <unordered_set>

#include "base/ascii.hpp"
#include "base/trim.hpp"
#include "net/net.hpp"
#include "service/service.hpp"
#include "web/url.hpp"
#include "ytdlp/info.hpp"

namespace zorv::service {

namespace {

// At most this many entries are asked of a list that runs newest first.
constexpr int64_t kNewestEntries = 50;
// How long a followed list's feed may take to read when the list is followed.
constexpr base::Duration kFeedAtFollow = std::chrono::seconds(20);

bool onYouTube(const std::string& address) {
  auto url = web::Parse(address);
  return url && ytdlp::IsYouTube(url->Hostname());
}

// The last element of a path, trailing slashes aside.
std::string_view lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

namespace detail {

base::Error offline(const base::Error& err) {
  if (!err) return {};
  if (base::Is(err, net::kUnreachable)) return subscriptions::ErrOffline;
  const std::string text = base::AsciiLower(err.Message());
  for (std::string_view sign : {"name resolution", "failed to resolve", "network is unreachable",
                                "no route to host", "connection refused"}) {
    if (text.find(sign) != std::string::npos) return subscriptions::ErrOffline;
  }
  return err;
}

std::string feedFor(const std::string& source, const std::string& feed) {
  auto url = web::Parse(source);
  if (!url || feed.empty() || !ytdlp::IsYouTube(url->Hostname())) return feed;
  std::string_view last = lastElement(url->Path);
  if (last == "live" || last == "shorts" || last == "streams") return "";
  return feed;
}

bool reachesSeen(const std::vector<std::string>& seen, const playlist::Playlist& list) {
  if (seen.empty() || list.Entries.empty()) return true;
  std::unordered_set<std::string> keys(seen.begin(), seen.end());
  return std::any_of(list.Entries.begin(), list.Entries.end(), [&](const playlist::Entry& e) {
    return keys.contains(subscriptions::EntryKey(e));
  });
}

}  // namespace detail

void Service::startSubscriptions(const base::Context& ctx, bool at_login) {
  checker_ = std::make_unique<subscriptions::Checker>();
  checker_->store = subs_.get();
  checker_->Read = [this](const base::Context& c, const subscriptions::Subscription& s) {
    return readSubscription(c, s);
  };
  checker_->Add = [this](const subscriptions::Subscription& s, const playlist::Playlist& list,
                         const std::vector<int>& positions) {
    return addFromSubscription(s, list, positions);
  };
  checker_->Told = [this](const subscriptions::Subscription& s,
                          const std::vector<std::string>& titles) { subscriptionNews(s, titles); };
  checker_->Log = &log_;
  const base::Duration first = at_login ? std::chrono::seconds(60) : std::chrono::seconds(20);
  checker_task_ = std::jthread([this, ctx, first] { checker_->Run(ctx, first); });
}

base::Result<playlist::Playlist> Service::readFeed(const base::Context& ctx,
                                                   const std::string& source,
                                                   const std::string& feed) {
  playlist::Feed lister;
  base::Result<playlist::Playlist> list = lister.Read(ctx, feed);
  if (!list) return list;
  list->NewestFirst = true;
  if (onYouTube(source)) {
    std::erase_if(list->Entries, [](const playlist::Entry& e) {
      return e.URL.find("/shorts/") != std::string::npos;
    });
  }
  return list;
}

base::Result<playlist::Playlist> Service::readSubscription(const base::Context& ctx,
                                                           const subscriptions::Subscription& s) {
  const std::string feed = detail::feedFor(s.Source, s.Feed);
  if (!feed.empty()) {
    base::Result<playlist::Playlist> list = readFeed(ctx, s.Source, feed);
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
  request.Max = s.NewestFirst ? kNewestEntries : 0;
  auto [ref, on_spotify] = spotify::Parse(s.Source);
  const bool liked = on_spotify && ref.Kind == "collection";
  bool asked = false;
  if (liked) {
    std::tie(request.Spotify, asked) = spotifyFor(ctx, false);
  } else {
    request.Spotify = spotifySessionNow();
  }
  base::Result<playlist::Playlist> list = Playlists->List(ctx, request);
  if (liked && !asked && !list && base::Is(list.error(), spotify::ErrLikedInBrowser)) {
    std::shared_ptr<const spotify::Session> fresh;
    std::tie(fresh, asked) = spotifyFor(ctx, true);
    if (fresh && fresh != request.Spotify) {
      request.Spotify = fresh;
      list = Playlists->List(ctx, request);
    }
  }
  if (!list && base::Is(list.error(), spotify::ErrLikedInBrowser)) {
    log_.Info("a Liked Songs subscription waits for Spotify in the browser",
              {{"title", s.Title},
               {"browser_asked", asked},
               {"refused", spotify::ReadsLiked(request.Spotify.get())},
               {"err", list.error()}});
    return base::Fail(subscriptions::WaitingFor(std::string(asked ? R1 : R2)));
  }
  if (!list) return base::Fail(detail::offline(list.error()));
  return list;
}

std::pair<std::shared_ptr<const spotify::Session>, bool> Service::spotifyFor(
    const base::Context& ctx, bool force) {
  std::shared_ptr<const spotify::Session> held;
  base::Time at;
  base::Context session_new, browser_new;
  std::shared_ptr<protocol::Handler> handler;
  {
    std::lock_guard lock(mu_);
    held = spotify_session_;
    at = spotify_at_;
    session_new = spotify_new_.first;
    browser_new = browser_new_.first;
    handler = handler_;
  }
  if (spotify::ReadsLiked(held.get()) && !force && base::Time::Now() - at < spotify_fresh_) {
    return {held, false};
  }
  if (!handler) return {held, false};
  if (!handler->WantSpotify(spotify::LikedQueries())) return {held, false};

  auto until = base::MonoClock::now() + spotify_wait_;
  std::mutex m;
  std::condition_variable cv;
  auto wake = [&] {
    std::lock_guard lock(m);
    cv.notify_all();
  };
  for (;;) {
    {
      base::Registration on_ctx = ctx.OnDone(wake);
      base::Registration on_session = session_new.OnDone(wake);
      base::Registration on_browser = browser_new.OnDone(wake);
      std::unique_lock lock(m);
      cv.wait_until(lock, until,
                    [&] { return ctx.Done() || session_new.Done() || browser_new.Done(); });
    }
    if (ctx.Done() || (!session_new.Done() && !browser_new.Done())) {
      return {spotifySessionNow(), true};
    }
    if (browser_new.Done()) {
      {
        std::lock_guard lock(mu_);
        browser_new = browser_new_.first;
      }
      if (handler->WantSpotify(spotify::LikedQueries())) {
        until = base::MonoClock::now() + spotify_wait_;
      }
    }
    if (session_new.Done()) {
      {
        std::lock_guard lock(mu_);
        held = spotify_session_;
        session_new = spotify_new_.first;
      }
      if (spotify::ReadsLiked(held.get())) return {held, true};
    }
  }
}

void Service::browserSubscribed() {
  {
    std::lock_guard lock(mu_);
    browser_new_.second();
    browser_new_ = base::WithCancel({});
  }
  checkNow(waitingForSpotify(true));
}

std::vector<std::string> Service::waitingForSpotify(bool all) {
  if (!checker_) return {};
  std::vector<std::string> ids;
  for (const subscriptions::Subscription& s : subs_->List()) {
    if (s.Paused || (s.Error != R1 && s.Error != R2 && s.Error != R3)) continue;
    if (!all && checker_->Busy(s.ID)) continue;
    ids.push_back(s.ID);
  }
  return ids;
}

void Service::checkNow(const std::vector<std::string>& ids) {
  if (!checker_) return;
  for (const std::string& id : ids) checker_->CheckNow(id);
}

std::vector<playlist::Entry> Service::seenInFeed(const std::string& source,
                                                 const std::string& feed) {
  const std::string address = detail::feedFor(source, feed);
  if (address.empty() || address == source) return {};
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kFeedAtFollow);
  base::Result<playlist::Playlist> list = readFeed(ctx, source, address);
  cancel();
  if (!list) return {};
  return std::move(list->Entries);
}

std::string Service::queueFor(const std::string& id) {
  auto [queue, ok] = Config().Queue(id);
  if (ok && queue.ID == id) return id;
  return std::string(config::kMainQueue);
}

base::Result<int> Service::addFromSubscription(const subscriptions::Subscription& s,
                                               const playlist::Playlist& list,
                                               const std::vector<int>& positions) {
  const std::string queue = queueFor(s.Queue);
  if (queue != s.Queue) {
    subs_->Update(s.ID, [&](subscriptions::Subscription& u) { u.Queue = queue; });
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
  for (engine::AddRequest& r : *plan) r.Subscription = s.ID;
  engine::Engine::AddedMany added = Engine->AddMany(*plan);
  if (added.Err) return base::Fail(added.Err);
  if (queue != config::kMainQueue) Engine->StartQueue(queue);
  return static_cast<int>(added.Added);
}

void Service::subscriptionNews(const subscriptions::Subscription& s,
                               const std::vector<std::string>& titles) {
  std::vector<
      std::function<void(const subscriptions::Subscription&, const std::vector<std::string>&)>>
      listeners;
  {
    std::lock_guard lock(mu_);
    listeners = on_subscription_news_;
  }
  for (const auto& l : listeners) l(s, titles);
}

void Service::OnSubscriptionNews(
    std::function<void(const subscriptions::Subscription&, const std::vector<std::string>&)>
        listener) {
  std::lock_guard lock(mu_);
  on_subscription_news_.push_back(std::move(listener));
}

std::vector<subscriptions::Subscription> Service::Subscriptions() { return subs_->List(); }

std::pair<subscriptions::Subscription, bool> Service::Following(const std::string& source) {
  return subs_->Following(source);
}

base::Error Service::CheckSubscription(const std::string& id) { return checker_->CheckNow(id); }

bool Service::CheckingSubscription(const std::string& id) { return checker_->Busy(id); }

base::Error Service::Unsubscribe(const std::string& id) { return subs_->Remove(id); }

void Service::OnSubscriptionsChanged(std::function<void()> listener) {
  subs_->OnChange(std::move(listener));
}

base::Result<subscriptions::Subscription> Service::ChangeSubscription(const std::string& id,
                                                                      SubscriptionChange x) {
  if (!playlist::QualityOf(x.Quality).second) return base::Fail(ErrUnknownQuality);
  if (base::Error err = x.Naming.Check()) return base::Fail(err);
  const std::string dir = expandHome(base::TrimSpace(x.Directory));
  if (dir.empty()) return base::Fail(ErrChooseFolder);
  const std::string queue = queueFor(x.Queue);
  const base::Time t = base::Time::Now();
  std::string title(base::TrimSpace(x.Title));
  if (title.empty()) title = "Playlist";

  auto [changed, err] = subs_->Update(id, [&](subscriptions::Subscription& o) {
    const bool unpausing = o.Paused && !x.Paused;
    const bool sooner = x.EveryHours > 0 && x.EveryHours < o.EveryHours;
    o.Title = title;
    o.Quality = x.Quality;
    o.Directory = dir;
    o.Queue = queue;
    o.Naming = x.Naming;
    o.Lyrics = x.Lyrics == "lrc" || x.Lyrics == "off" ? x.Lyrics : "";
    o.Captions =
        x.Captions == "off" || x.Captions == "srt" || x.Captions == "file" ? x.Captions : "";
    o.EveryHours = x.EveryHours;
    o.Paused = x.Paused;
    o.Filters = x.Filters;
    if (unpausing || sooner) o.Next = t + base::Duration(std::chrono::hours(x.EveryHours)) / 2;
  });
  if (err) return base::Fail(err);
  return changed;
}

}  // namespace zorv::service
