/*
 * Shapes the service's followed lists for the page and carries their changes and news to it. Data
 * flows two ways: page calls enter through Methods and are answered with views, while the
 * callbacks set by followSubscriptions push a fresh list or a notice when the service reports
 * something. Both use subscriptionView, so a record looks the same whether it was asked for or
 * pushed. Find is the exception in how it answers: its result reaches the page as a sheet, and the
 * call itself returns only an error or nothing.
 */
#include "app/subscriptions.hpp"

#include <chrono>

#include "app/app.hpp"
#include "base/format.hpp"
#include "base/trim.hpp"
#include "bind/bind.hpp"
#include "web/web.hpp"

namespace zorv::app {
namespace {

// The zero time needs its own case, since the page reads 0 as never or unset. Otherwise
// nanoseconds are divided down and the fraction is dropped: 1,500,000 becomes 1.
int64_t feedMillis(base::Time t) { return t.IsZero() ? 0 : t.UnixNano() / 1'000'000; }

// How long Find may read a link.
constexpr auto kFindFor = std::chrono::seconds(120);

}  // namespace

// Mostly a field by field copy. Whether a check is running isn't part of the stored record, so the
// caller passes it in, and the Seen collection is reduced to its size.
Subscription subscriptionView(bool checking, const subscriptions::Subscription& s) {
  // QualitiesFor takes a playlist, so an otherwise empty one is made with just the podcast flag to
  // get the choices for this kind of list.
  playlist::Playlist shape;
  shape.Podcast = s.Podcast;
  Subscription v;
  v.ID = s.ID;
  v.Title = s.Title;
  v.Source = s.Source;
  v.Site = s.Site;
  v.Podcast = s.Podcast;
  v.Quality = s.Quality;
  v.Qualities = playlist::QualitiesFor(shape);
  v.Directory = s.Directory;
  v.Queue = s.Queue;
  v.Naming = s.Naming;
  v.Lyrics = s.Lyrics;
  v.Captions = s.Captions;
  v.EveryHours = s.EveryHours;
  v.Paused = s.Paused;
  v.Filters = s.Filters;
  v.Checked = feedMillis(s.Checked);
  v.Next = feedMillis(s.Next);
  v.Error = s.Error;
  v.Waiting = s.Waiting;
  v.Added = s.Added;
  v.Last = s.Last;
  v.Checking = checking;
  v.Seen = static_cast<int64_t>(s.Seen.size());
  v.CreatedTime = feedMillis(s.Created);
  return v;
}

std::vector<Subscription> subscriptionViews(::zorv::service::Subscriptions& followed) {
  std::vector<Subscription> out;
  for (const auto& s : followed.List()) {
    // Asked for each list after List has returned, so the checking flag may be slightly newer than
    // the rest of the record.
    out.push_back(subscriptionView(followed.CheckingSubscription(s.ID), s));
  }
  return out;
}

std::string newThings(int64_t count, const subscriptions::Subscription& s) {
  std::string noun = "video";
  // The podcast test comes first, so a podcast saved as mp3 still has episodes and not songs.
  if (s.Podcast) {
    noun = "episode";
  } else if (s.Quality == "mp3" || s.Quality == "m4a") {
    noun = "song";
  }
  // Only a count of exactly 1 is singular; zero gives "0 new videos".
  if (count != 1) noun += "s";
  return base::Sprintf("%d new %s", count, noun);
}

ui::Notice newsNotice(const subscriptions::Subscription& s,
                      const std::vector<std::string>& titles) {
  ui::Notice n;
  // Built from the list's ID, so all notices about one list carry the same ID and those of
  // different lists stay apart.
  n.ID = "zorv-subscription-" + s.ID;
  n.Title = s.Title + ": " + newThings(static_cast<int64_t>(titles.size()), s);
  for (size_t i = 0; i < titles.size() && i < 3; i++) {
    if (i > 0) n.Body += "\n";
    n.Body += titles[i];
  }
  // At most three titles are spelled out: five give three lines and then "and 2 more".
  if (titles.size() > 3) n.Body += base::Sprintf("\nand %d more", titles.size() - 3);
  return n;
}

// The callbacks hold weak pointers because the service's own Subscriptions keeps them: a strong
// pointer to the service would make it own itself and never be freed. Each callback takes strong
// pointers only while it runs and does nothing once App or the service is gone.
void followSubscriptions(App& app, const std::shared_ptr<::zorv::service::Service>& svc) {
  std::weak_ptr<App> weak = app.weak_from_this();
  std::weak_ptr<::zorv::service::Service> weak_svc = svc;
  svc->Subscriptions().OnSubscriptionsChanged([weak, weak_svc] {
    auto a = weak.lock();
    auto s = weak_svc.lock();
    // Sends the whole list every time, so the page can replace what it has without working out
    // what changed.
    if (a && s) a->emit<"subscriptions:changed">(subscriptionViews(s->Subscriptions()));
  });
  svc->Subscriptions().OnSubscriptionNews(
      [weak](const subscriptions::Subscription& s, const std::vector<std::string>& titles) {
        auto a = weak.lock();
        // The setting is read when news arrives, so switching notices off takes effect without
        // registering the callback again.
        if (!a || !a->settings().Notify) return;
        a->send(newsNotice(s, titles));
      });
}

std::map<std::string, ui::Method> SubscriptionsService::Methods() {
  using bind::Svc;
  bind::Table t([&app = app_] { return app.service(); });
  t.Served("List", [](const base::Context&, const Svc& svc) {
    return subscriptionViews(svc->Subscriptions());
  });
  t.Served("Change",
           [](const base::Context&, const Svc& svc, std::string id,
              ::zorv::service::SubscriptionChange change) -> base::Result<Subscription> {
             auto s = svc->Subscriptions().ChangeSubscription(id, std::move(change));
             if (!s) return std::unexpected(s.error());
             // ChangeSubscription gives back the stored record, so the page sees the list as it
             // stands after the change.
             return subscriptionView(svc->Subscriptions().CheckingSubscription(s->ID), *s);
           });
  t.Served("CheckNow", [](const base::Context&, const Svc& svc, std::string id) {
    return svc->Subscriptions().CheckSubscription(id);
  });
  t.Served(
      "Find",
      [&app = app_](const base::Context& ctx, const Svc& svc, std::string link) -> base::Error {
        // Trimmed before the check, and this trimmed text is also what gets read; the parsed url
        // serves only to validate it.
        link = std::string(base::TrimSpace(link));
        auto [url, ok] = web::Address(link);
        if (!url || !ok) return ErrNotLink;
        // Derived from the call's own context, so the reading ends at the time limit or when the
        // call is cancelled, whichever comes first.
        auto [reading, cancel] = base::WithTimeout(ctx, kFindFor);
        playlist::Request req;
        req.URL = link;
        req.Follow = true;
        auto list = svc->Playlists().ListPlaylist(reading, req);
        // Called before the result is looked at, so the timer is released on both the failing and
        // the successful path.
        cancel();
        if (!list) {
          // Replaces the reader's error with wording that fits following; other errors, a timeout
          // among them, pass through unchanged.
          if (base::Is(list.error(), playlist::ErrNotPlaylist)) return ErrNothingToFollow;
          return list.error();
        }
        // Emits the sheet change and brings the main window to the front, where the user can pick
        // from the list just read.
        app.sheet().ShowPlaylist(list->ID);
        return {};
      });
  // The stored page address came from a feed, a page or the browser: App::OpenPage opens only
  // web addresses.
  t.Served("OpenPage",
           [&app = app_](const base::Context&, const Svc& svc, std::string id) -> base::Error {
             // The page sends only an id, and the address comes from the stored record. An id that
             // matches no list falls through to the error below.
             for (const auto& s : svc->Subscriptions().List()) {
               if (s.ID == id) return app.OpenPage(s.Source);
             }
             return subscriptions::ErrNoSuchSubscription;
           });
  t.Served("Remove", [](const base::Context&, const Svc& svc, std::string id) {
    return svc->Subscriptions().Unsubscribe(id);
  });
  return t.Take();
}

}  // namespace zorv::app
