// A followed list: where it is read from, how its new entries become downloads, how often it is
// looked at, which entries it lets through and the keys of the entries already seen. Plain data
// and pure functions.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "naming/template.hpp"
#include "subscriptions/listed.hpp"

namespace zorv::subscriptions {

// Which new entries of a list are downloaded.
struct Filters {
  std::string Include;  // comma-separated phrases; one must occur in the title
  std::string Exclude;  // comma-separated phrases; none may occur in the title
  bool NoShorts = false;
  int MinMinutes = 0;  // shorter entries are left out; 0 or less: no test

  // Whether the entry passes every filter.
  bool Lets(const Entry& entry) const;

  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::make_tuple(F("include", &Filters::Include, kOmitEmpty),
                           F("exclude", &Filters::Exclude, kOmitEmpty),
                           F("noShorts", &Filters::NoShorts, kOmitEmpty),
                           F("minMinutes", &Filters::MinMinutes, kOmitEmpty));
  }
};

struct Subscription {
  std::string ID;  // 12 lower-case hex digits given by the store
  std::string Title;
  std::string Source;  // the address the list is read from; one subscription per source
  std::string Site;
  std::string Feed;
  bool NewestFirst = false;
  bool Podcast = false;
  std::string Quality;
  std::string Directory;
  std::string Queue;
  naming::Template Naming;
  std::string Lyrics;
  std::string Captions;
  int EveryHours = 0;
  bool Paused = false;
  subscriptions::Filters Filters;
  base::Time Created;
  base::Time Checked;
  base::Time Next;
  std::string Error;  // the reason of a wait, or a failure's text from the third in a row
  bool Waiting = false;
  int Fails = 0;
  int Added = 0;
  int Last = 0;
  std::vector<std::string> Seen;  // keys of the entries already seen, oldest first

  // Not paused and now is not before Next.
  bool due(base::Time now) const;
  // Appends the keys not seen yet, in order; keeps only the newest kSeenLimit.
  void see(const std::vector<std::string>& keys);
  // The next check after a success at t: the interval, spread by a jitter of up to ±10 % that
  // depends only on the id and the source.
  base::Time after(base::Time t) const;
  // The next check after a failure at t, the fails-th in a row: 1, 2, 4 … hours, at most 24 and
  // at most the interval.
  base::Time retryAfter(base::Time t, int fails) const;

  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    using S = Subscription;
    return std::make_tuple(
        F("id", &S::ID), F("title", &S::Title), F("source", &S::Source),
        F("site", &S::Site, kOmitEmpty), F("feed", &S::Feed, kOmitEmpty),
        F("newestFirst", &S::NewestFirst, kOmitEmpty), F("podcast", &S::Podcast, kOmitEmpty),
        F("quality", &S::Quality), F("directory", &S::Directory), F("queue", &S::Queue),
        F("naming", &S::Naming, kOmitEmpty), F("lyrics", &S::Lyrics, kOmitEmpty),
        F("captions", &S::Captions, kOmitEmpty), F("everyHours", &S::EveryHours),
        F("paused", &S::Paused, kOmitEmpty), F("filters", &S::Filters), F("created", &S::Created),
        F("checked", &S::Checked, kOmitEmpty), F("next", &S::Next),
        F("error", &S::Error, kOmitEmpty), F("waiting", &S::Waiting, kOmitEmpty),
        F("fails", &S::Fails, kOmitEmpty), F("added", &S::Added, kOmitEmpty),
        F("last", &S::Last, kOmitEmpty), F("seen", &S::Seen));
  }
};

// A check can't go on until the user does something (open a browser, sign in). Carried as the
// kind of an error whose text is the reason; find it with base::As<Waiting>.
struct Waiting {
  std::string Reason;
  const std::string& Error() const { return Reason; }
};

// An error that waits on the user for this reason.
base::Error WaitingFor(std::string reason);

inline const base::Error ErrNoSuchSubscription = base::New("no such subscription");
inline const base::Error ErrOffline = base::New("offline");

inline constexpr int kDefaultHours = 6;
inline constexpr int kMostHours = 168;
// Keys kept per subscription: as many as the longest list a lister returns (Spotify's 10,000),
// so that the oldest entries of a long list never come back as new.
inline constexpr size_t kSeenLimit = 10000;

// A subscription without an id made from a listed playlist and the user's pick.
Subscription New(const Playlist& list, const Choice& choice, int hours, base::Time now);

// The key that recognises the entry across readings: "id:" and its id, else keyOf its address.
std::string EntryKey(const Entry& entry);
// "yt:" and the video id for a YouTube video address; else the address without fragment and
// "utm_" parameters, its query in key order; an address that doesn't parse stays as it is.
std::string keyOf(std::string_view address);

// 0 or less gives 6; above 168 gives 168.
int clampHours(int hours);

}  // namespace zorv::subscriptions
