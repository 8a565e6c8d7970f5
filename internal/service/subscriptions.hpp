// Followed lists: the checker's reading (a news feed first where one serves, else the listers,
// with Liked Songs read through the browser's Spotify session), its adding of new entries as
// downloads and its news, the subscriptions page's operations, and checking the lists that wait
// for Spotify again when a session or a browser arrives.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/blocking.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/tasks.hpp"
#include "engine/engine.hpp"
#include "naming/naming.hpp"
#include "playlist/list.hpp"
#include "playlist/playlist.hpp"
#include "service/browser.hpp"
#include "service/settings.hpp"
#include "spotify/spotify.hpp"
#include "subscriptions/subscriptions.hpp"

namespace zorv::service {

inline const base::Error ErrUnknownQuality = base::New("unknown quality");
inline const base::Error ErrChooseFolder = base::New("choose a folder");

// Why a Liked Songs subscription waits, kept in its Error: the browser was asked for Spotify and
// the reading still failed; no browser could be asked; an older reason still found in stored
// subscriptions.
inline constexpr std::string_view kSignInToSpotify =
    "sign in to Spotify in your browser, then check again; if you're signed in, reload Zorv's "
    "extension, which may be out of date";
inline constexpr std::string_view kOpenYourBrowser =
    "open your browser, with Zorv's extension installed and up to date: Zorv reads your Liked "
    "Songs through Spotify's page there";
inline constexpr std::string_view kOpenSpotifyInBrowser =
    "open Spotify in your browser, signed in: Zorv reads your Liked Songs through its page";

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

class Subscriptions {
 public:
  // store: the followed lists; listers: the lister chain the lists are read through.
  Subscriptions(Settings& settings, Browser& browser, std::shared_ptr<engine::Engine> engine,
                std::shared_ptr<const playlist::Lister> listers, subscriptions::Store& store,
                base::Logger log);
  ~Subscriptions();
  Subscriptions(const Subscriptions&) = delete;
  Subscriptions& operator=(const Subscriptions&) = delete;

  // Starts the checker, its first tick 60 seconds after a start at login, else 20; it runs until
  // ctx ends.
  void Start(const base::Context& ctx, bool at_login);
  // Waits for the checker and its checks, once ctx (Start's) has ended.
  void Wait();

  std::vector<subscriptions::Subscription> List();
  // The subscription that follows the source, and whether there is one.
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

  // Follows a list: the new subscription as stored.
  [[nodiscard]] std::pair<subscriptions::Subscription, base::Error> Follow(
      subscriptions::Subscription s);
  // The entries a list's news feed lists now (within 20 seconds), to count as seen when the list
  // is followed; none when its feed doesn't serve the list.
  std::vector<playlist::Entry> SeenInFeed(const std::string& source, const std::string& feed);

  // A browser handed over a Spotify session: it is kept, and the lists waiting for one that
  // aren't being checked are checked now.
  void KeepSpotify(std::shared_ptr<const spotify::Session> session);
  // A browser subscribed: the lists waiting for Spotify are checked now.
  void BrowserSubscribed();

 private:
  base::Result<playlist::Playlist> readSubscription(const base::Context& ctx,
                                                    const subscriptions::Subscription& s);
  base::Result<playlist::Playlist> readFeed(const base::Context& ctx, const std::string& source,
                                            const std::string& feed);
  base::Result<int> addFromSubscription(const subscriptions::Subscription& s,
                                        const playlist::Playlist& list,
                                        const std::vector<int>& positions);
  void subscriptionNews(const subscriptions::Subscription& s,
                        const std::vector<std::string>& titles);
  std::vector<std::string> waitingForSpotify(bool all);
  void checkNow(const std::vector<std::string>& ids);
  // The queue if it still exists, else Main.
  std::string queueFor(const std::string& id);

  Settings& settings_;
  Browser& browser_;
  const std::shared_ptr<engine::Engine> engine_;
  const std::shared_ptr<const playlist::Lister> listers_;
  subscriptions::Store& store_;
  const base::Logger log_;
  subscriptions::Checker checker_;
  base::Tasks checker_task_{1};  // the checker's loop, from Start until the service closes

  base::Mutex mu_;  // a leaf, around the listener list
  std::vector<
      std::function<void(const subscriptions::Subscription&, const std::vector<std::string>&)>>
      on_news_;
};

namespace detail {
// Maps network failures (a name that doesn't resolve, a connection that can't be made) to
// subscriptions::ErrOffline; other errors stay.
base::Error offline(const base::Error& err);
// The feed that serves the source's newest entries, or "" when its feed doesn't cover it.
std::string feedFor(const std::string& source, const std::string& feed);
// Whether the list reaches back to an entry already seen (or there is nothing to compare).
bool reachesSeen(const std::vector<std::string>& seen, const playlist::Playlist& list);
}  // namespace detail

}  // namespace zorv::service
