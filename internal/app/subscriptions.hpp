// The window's side of followed lists: the page's record of one (Subscription), the page service
// that lists, changes, checks, finds, opens and removes them, and the news notification.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/downloads.hpp"  // ErrNotLink
#include "base/json.hpp"
#include "naming/template.hpp"
#include "playlist/quality.hpp"
#include "subscriptions/subscription.hpp"
#include "ui/notify.hpp"
#include "ui/ui.hpp"

namespace zorv::service {
class Subscriptions;
}

namespace zorv::app {

class App;

inline const base::Error ErrNothingToFollow =
    base::New("Zorv found no channel, playlist or podcast there");

// The page's record of a followed list; times in milliseconds since 1970 (0: never or unset).
struct Subscription {
  std::string ID;
  std::string Title;
  std::string Source;
  std::string Site;
  bool Podcast = false;
  std::string Quality;
  std::vector<playlist::Quality> Qualities;
  std::string Directory;
  std::string Queue;
  naming::Template Naming;
  std::string Lyrics;
  std::string Captions;
  int64_t EveryHours = 0;
  bool Paused = false;
  subscriptions::Filters Filters;
  int64_t Checked = 0;
  int64_t Next = 0;
  std::string Error;
  bool Waiting = false;
  int64_t Added = 0;
  int64_t Last = 0;
  bool Checking = false;
  int64_t Seen = 0;
  int64_t CreatedTime = 0;

  static constexpr auto JsonFields() {
    using base::json::F;
    using S = Subscription;
    return std::make_tuple(
        F("id", &S::ID), F("title", &S::Title), F("source", &S::Source), F("site", &S::Site),
        F("podcast", &S::Podcast), F("quality", &S::Quality), F("qualities", &S::Qualities),
        F("directory", &S::Directory), F("queue", &S::Queue), F("naming", &S::Naming),
        F("lyrics", &S::Lyrics), F("captions", &S::Captions), F("everyHours", &S::EveryHours),
        F("paused", &S::Paused), F("filters", &S::Filters), F("checked", &S::Checked),
        F("next", &S::Next), F("error", &S::Error), F("waiting", &S::Waiting),
        F("added", &S::Added), F("last", &S::Last), F("checking", &S::Checking),
        F("seen", &S::Seen), F("created", &S::CreatedTime));
  }
};

// The page's record of a stored followed list.
Subscription subscriptionView(bool checking, const subscriptions::Subscription& s);
// One record per followed list, in the store's order.
std::vector<Subscription> subscriptionViews(::zorv::service::Subscriptions& followed);
// "3 new videos", "1 new episode", "2 new songs".
std::string newThings(int64_t count, const subscriptions::Subscription& s);
// The notification of a look that added downloads, with the new entries' titles (oldest first).
ui::Notice newsNotice(const subscriptions::Subscription& s, const std::vector<std::string>& titles);

// Keeps the page's list of followed lists fresh ("subscriptions:changed") and tells of new
// entries with a notice; called once, by App::Attach.
void followSubscriptions(App& app, const std::shared_ptr<::zorv::service::Service>& svc);

class SubscriptionsService {
 public:
  explicit SubscriptionsService(App& app) : app_(app) {}
  // The methods the page calls as zorv.services.SubscriptionsService.<name>.
  std::map<std::string, ui::Method> Methods();

 private:
  App& app_;
};

}  // namespace zorv::app
