/*
 * Checks the lister chain, the store and Named without a network. Fixed stands in for a real
 * lister with a canned answer, and its call count shows how far the chain went. The store gets a
 * clock that the test moves by hand. The last test also pins the JSON form of entries and lists.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>

#include "base/json.hpp"
#include "playlist/playlist.hpp"

namespace zorv::playlist {
namespace {

// A lister that answers as it is told and counts its calls.
class Fixed : public Lister {
 public:
  Fixed(base::Result<Playlist> answer, bool feeds = false)
      : answer_(std::move(answer)), feeds_(feeds) {}
  base::Result<Playlist> List(const base::Context&, const Request&) const override {
    calls++;
    return answer_;
  }
  bool ReadsFeeds() const override { return feeds_; }
  // Mutable because List is const, yet has to count.
  mutable int calls = 0;

 private:
  base::Result<Playlist> answer_;
  bool feeds_;
};

Playlist Titled(const std::string& title) {
  Playlist p;
  p.Title = title;
  return p;
}

TEST(Listers, FirstAnswerOtherThanNotAPlaylistDecides) {
  auto passes = std::make_shared<Fixed>(base::Fail(ErrNotPlaylist));
  // The sentinel wrapped in another message must still count as passing.
  auto passes_wrapped =
      std::make_shared<Fixed>(base::Fail(base::Wrap(ErrNotPlaylist, "reading the page")));
  auto fails = std::make_shared<Fixed>(base::Fail(base::New("the music service refused")));
  auto lists = std::make_shared<Fixed>(Titled("found"));

  auto list = Listers({passes, passes_wrapped, fails, lists}).List({}, {});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "the music service refused");
  // The chain stopped at the failure, so the lister after it was not asked.
  EXPECT_EQ(lists->calls, 0);

  list = Listers({passes, passes_wrapped, lists}).List({}, {});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Title, "found");

  list = Listers({passes}).List({}, {});
  ASSERT_FALSE(list);
  EXPECT_TRUE(base::Is(list.error(), ErrNotPlaylist));
  // An empty chain ends in the same error as one whose listers all pass.
  list = Listers().List({}, {});
  EXPECT_TRUE(!list && base::Is(list.error(), ErrNotPlaylist));
}

TEST(Listers, FeedsOnlyAsksOnlyFeedReaders) {
  auto other = std::make_shared<Fixed>(Titled("yt-dlp list"));
  auto feed = std::make_shared<Fixed>(base::Fail(ErrNotPlaylist), true);
  // The feed reader passes, and the chain still fails instead of falling back to the other lister,
  // which would have answered.
  auto list = Listers({feed, other}).List({}, Request{.FeedsOnly = true});
  ASSERT_FALSE(list);
  EXPECT_TRUE(base::Is(list.error(), ErrNotPlaylist));
  EXPECT_EQ(other->calls, 0);
  EXPECT_EQ(feed->calls, 1);
  EXPECT_TRUE(Feed().ReadsFeeds());
  EXPECT_FALSE(YtDLP(nullptr).ReadsFeeds());
}

TEST(Store, KeepsTwentyForAnHour) {
  base::Time now = base::Time::FromUnix(1'700'000'000);
  // The clock captures now by reference, so assigning to now below moves the store's time.
  Store store([&] { return now; });
  std::vector<std::string> ids;
  // 21 lists are one more than the store keeps: the first is pushed out and ids[1] becomes the
  // oldest one left.
  for (int i = 0; i < 21; i++) {
    Playlist kept = store.Put(Titled(std::to_string(i)));
    EXPECT_TRUE(RE2::FullMatch(kept.ID, "[0-9a-f]{12}")) << kept.ID;
    ids.push_back(kept.ID);
  }
  EXPECT_FALSE(store.Get(ids[0]).second);
  auto [second, found] = store.Get(ids[1]);
  ASSERT_TRUE(found);
  EXPECT_EQ(second.Title, "1");
  EXPECT_EQ(second.ID, ids[1]);

  Store timed([&] { return now; });
  const std::string id = timed.Put(Titled("x")).ID;
  // An age of exactly one hour is still kept, because forget compares with a strict greater-than;
  // one nanosecond more drops the list.
  now = now + std::chrono::hours(1);
  EXPECT_TRUE(timed.Get(id).second);
  now = now + std::chrono::nanoseconds(1);
  EXPECT_FALSE(timed.Get(id).second);
  EXPECT_FALSE(timed.Get("").second);
}

TEST(Named, ShowsWhatTheLabelKnows) {
  Playlist list;
  Entry only;
  only.Title = "S1 E4";
  // With Only set, the entry's title "S1 E4" must not turn up among the tags; the second entry,
  // without it, gets its title as a tag.
  only.Meta.Only = true;
  only.Meta.Tags.Show = "Show";
  only.Meta.Tags.Page = "https://tv.example/1/4";
  Entry fallbacks;
  fallbacks.Title = "Song";
  fallbacks.Meta.Defaults.Album = "Album";
  fallbacks.Meta.Defaults.Cover = "https://img.example/c.jpg";
  list.Entries = {only, fallbacks, Entry{.URL = "https://a.example/x"}};

  Playlist named = list.Named();
  EXPECT_EQ(named.Entries[0].Tags, (meta::Tags{.Show = "Show"}));
  EXPECT_EQ(named.Entries[1].Tags, (meta::Tags{.Title = "Song", .Album = "Album"}));
  EXPECT_FALSE(list.Entries[0].Tags.IsSet());  // the original stays as it was

  EXPECT_EQ(base::json::Marshal(named.Entries[2]), R"({"url":"https://a.example/x","tags":{}})");
  // An empty list is written as a list; either form reads back as no entries.
  std::string json = base::json::Marshal(Titled("T"));
  EXPECT_EQ(json, R"({"id":"","title":"T","page":"","entries":[],"current":-1})");
  for (const char* entries : {"[]", "null"}) {
    // Starting from a list with three entries shows that reading replaces the old entries and
    // doesn't leave them in place.
    Playlist back = list;
    ASSERT_FALSE(
        base::json::Unmarshal(std::string(R"({"title":"T","entries":)") + entries + "}", &back));
    EXPECT_TRUE(back.Entries.empty()) << entries;
  }
}

}  // namespace
}  // namespace zorv::playlist
