// The subscription record: filters, entry keys, the seen list and the schedule arithmetic.
#include "subscriptions/subscription.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.hpp"

namespace zorv::subscriptions {
namespace {

using namespace std::chrono_literals;

// 2027-01-15T08:00:00Z, a fixed moment that keeps the schedule tests independent of the clock.
const base::Time kT = base::Time::FromUnix(1'800'000'000);

// Covers both sides of each limit: 0 and 1 at the lower end, 168 and 169 at the upper.
TEST(Hours, Clamped) {
  EXPECT_EQ(clampHours(0), 6);
  EXPECT_EQ(clampHours(-3), 6);
  EXPECT_EQ(clampHours(1), 1);
  EXPECT_EQ(clampHours(168), 168);
  EXPECT_EQ(clampHours(169), 168);
}

TEST(Keys, RecogniseTheSameEntryAcrossReadings) {
  struct Case {
    std::string address;
    std::string key;
  };
  // The first six rows are YouTube forms that shrink to the video id. A watch address without v
  // falls back to the cleaned address. In the sorted query UTM_x comes before a because capitals
  // sort first, and the two a values keep their order. "%zz" is a broken escape, so it comes back
  // unchanged.
  const std::vector<Case> cases = {
      {"https://www.youtube.com/watch?feature=share&v=dQw4w9WgXcQ&t=3", "yt:dQw4w9WgXcQ"},
      {"HTTP://YOUTU.BE/dQw4w9WgXcQ?si=abc", "yt:dQw4w9WgXcQ"},
      {"https://m.youtube.com/shorts/abcdefghijk", "yt:abcdefghijk"},
      {"https://music.youtube.com/watch?v=A_b-c123456", "yt:A_b-c123456"},
      {"https://youtube.com/embed/A_b-c123456?x", "yt:A_b-c123456"},
      {"https://www.youtube.com/live/A_b-c123456", "yt:A_b-c123456"},
      {"https://www.youtube.com/watch?list=x", "https://www.youtube.com/watch?list=x"},
      {"https://example.com/ep/1?utm_source=a&b=2#top", "https://example.com/ep/1?b=2"},
      {"https://example.com/ep/1?b=2", "https://example.com/ep/1?b=2"},
      {"https://example.com/ep?b=2&a=1&a=0&UTM_x=1", "https://example.com/ep?UTM_x=1&a=1&a=0&b=2"},
      {"https://example.com/ep?utm_medium=x", "https://example.com/ep"},
      {"%zz", "%zz"},
  };
  for (const Case& c : cases) EXPECT_EQ(keyOf(c.address), c.key) << c.address;
  // An entry's own id wins over its address, even over a YouTube one.
  EXPECT_EQ(EntryKey(Entry{.URL = "https://youtu.be/dQw4w9WgXcQ", .ID = "guid-1"}), "id:guid-1");
  EXPECT_EQ(EntryKey(Entry{.URL = "https://youtu.be/dQw4w9WgXcQ"}), "yt:dQw4w9WgXcQ");
}

TEST(Filters, LetEntriesThrough) {
  struct Case {
    Filters filters;
    Entry entry;
    bool lets;
  };
  // Phrases are found inside words, so "live" also shuts out "Delivery", and blank include phrases
  // let everything through. The title is compared without regard to case but the address is not,
  // which is why "/Shorts/" passes. A duration of 0 passes the length test.
  const std::vector<Case> cases = {
      {{.Include = " , ,"}, {.Title = "Anything"}, true},
      {{.Include = "Cat, dog"}, {.Title = "How to concatenate"}, true},
      {{.Include = "cat,dog"}, {.Title = "Birds"}, false},
      {{.Exclude = "live"}, {.Title = "Live at the Arena"}, false},
      {{.Exclude = "live"}, {.Title = "Delivery"}, false},
      {{.Exclude = "live"}, {.Title = "Studio"}, true},
      {{.NoShorts = true}, {.Title = "Fun #Shorts"}, false},
      {{.NoShorts = true}, {.URL = "https://www.youtube.com/shorts/abc"}, false},
      {{.NoShorts = true}, {.URL = "https://www.youtube.com/Shorts/abc"}, true},
      {{.MinMinutes = 10}, {.Duration = 599}, false},
      {{.MinMinutes = 10}, {.Duration = 600}, true},
      {{.MinMinutes = 10}, {.Duration = 0}, true},
  };
  // The row index is printed on failure, as the rows have no names.
  for (size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ(cases[i].filters.Lets(cases[i].entry), cases[i].lets) << i;
  }
}

TEST(Schedule, AfterSpreadsByIdAndSource) {
  Subscription s{.ID = "abc", .Source = "x", .EveryHours = 0};
  // FNV-1a of "abcx" is 0xd2348009; that modulo 2001 is 1563: +5.63 % of six hours.
  const base::Time next = s.after(kT);
  // Six hours in nanoseconds times 0.0563 is about 20 minutes and 16 seconds. The cast cuts off
  // the fraction just as trunc does in after().
  EXPECT_EQ(next - kT, 6h + base::Duration(static_cast<int64_t>(6 * 3600e9 * (0.1563 - 0.1))));
  EXPECT_EQ(s.after(kT), next);
  // Counts the ids whose delay differs from that of id0. The first round is id0 itself, so 19 is
  // the highest count possible; more than 10 shows that the ids really spread the checks.
  int differ = 0;
  for (int i = 0; i < 20; i++) {
    Subscription other{.ID = "id" + std::to_string(i), .Source = "x", .EveryHours = 168};
    base::Duration d = other.after(kT) - kT;
    // A tenth either way of 168 hours leaves 151.2 to 184.8 hours.
    EXPECT_GE(d, std::chrono::duration_cast<base::Duration>(168h * 0.9));
    EXPECT_LE(d, std::chrono::duration_cast<base::Duration>(168h * 1.1));
    if (d != (Subscription{.ID = "id0", .Source = "x", .EveryHours = 168}.after(kT) - kT)) differ++;
  }
  EXPECT_GT(differ, 10);
}

TEST(Schedule, RetriesBackOff) {
  Subscription six{.EveryHours = 6};
  Subscription week{.EveryHours = 168};
  // The fourth failure would wait 8 hours, but the interval of 6 cuts it short.
  const std::vector<std::pair<int, base::Duration>> want_six = {
      {1, 1h}, {2, 2h}, {3, 4h}, {4, 6h}, {9, 6h}};
  for (auto [fails, wait] : want_six) EXPECT_EQ(six.retryAfter(kT, fails) - kT, wait) << fails;
  // Here the interval is too long to matter, so the cap of 24 hours shows: the sixth failure would
  // give 32. Zero failures count as one, and 40 must not shift out of range.
  const std::vector<std::pair<int, base::Duration>> want_week = {
      {0, 1h}, {4, 8h}, {5, 16h}, {6, 24h}, {40, 24h}};
  for (auto [fails, wait] : want_week) EXPECT_EQ(week.retryAfter(kT, fails) - kT, wait) << fails;
  // Next equals now, so only the pause can hold this one back. The two lines below test the
  // border: due exactly at Next, not a nanosecond earlier.
  Subscription paused{.Paused = true, .Next = kT};
  EXPECT_FALSE(paused.due(kT));
  EXPECT_TRUE((Subscription{.Next = kT}).due(kT));
  EXPECT_FALSE((Subscription{.Next = kT + 1ns}).due(kT));
}

TEST(New, MakesASubscriptionThatHasSeenTheWholeList) {
  Playlist list{.Site = "Site",
                .Page = "https://example.com/list",
                .NewestFirst = true,
                .Feed = "https://example.com/feed"};
  // The index wraps at 5999, so the last of the 6000 entries repeats the first and 5999 distinct
  // keys remain.
  for (int i = 0; i < 6000; i++) {
    list.Entries.push_back(Entry{.URL = "https://example.com/v/" + std::to_string(i % 5999)});
  }
  // This entry must leave no key; otherwise Seen would hold 6000.
  list.Entries.push_back(Entry{.URL = "https://example.com/upcoming", .Waiting = true});
  Choice choice{.Quality = "mp3",
                .Directory = "/music",
                .Queue = "q1",
                .Naming = "{title}",
                .Lyrics = "lrc",
                .Captions = "off"};
  // The list has no title and the hours are 0, so both defaults show: "Playlist" and 6.
  Subscription s = New(list, choice, 0, kT);
  EXPECT_EQ(s.ID, "");
  EXPECT_EQ(s.Title, "Playlist");
  EXPECT_EQ(s.Source, "https://example.com/list");
  EXPECT_TRUE(s.NewestFirst);
  EXPECT_EQ(s.Feed, "https://example.com/feed");
  EXPECT_EQ(s.Naming.text(), "{title}");
  EXPECT_EQ(s.EveryHours, 6);
  EXPECT_EQ(s.Created, kT);
  EXPECT_EQ(s.Checked, kT);
  EXPECT_EQ(s.Next, s.after(kT));
  // Every distinct entry of a long list is kept, so none of them comes back as new.
  ASSERT_EQ(s.Seen.size(), 5999u);
  EXPECT_EQ(s.Seen.front(), "https://example.com/v/0");

  std::vector<std::string> more;
  // 5999 old keys and 12000 new ones make 17999, which is 7999 over the limit. The old keys and k0
  // to k1999 fall out, so k2000 becomes the oldest.
  for (int i = 0; i < 12000; i++) more.push_back("k" + std::to_string(i));
  s.see(more);
  ASSERT_EQ(s.Seen.size(), kSeenLimit);
  EXPECT_EQ(s.Seen.back(), "k11999");
  EXPECT_EQ(s.Seen.front(), "k2000");
}

TEST(JSON, KeysAsStored) {
  Subscription s{.ID = "0123456789ab",
                 .Title = "T",
                 .Source = "https://s",
                 .Quality = "best",
                 .Directory = "/d",
                 .Queue = "main",
                 .EveryHours = 6,
                 .Created = kT,
                 .Next = kT,
                 .Seen = {"a"}};
  // Pins the names and order of the stored fields. Empty optional fields such as site and checked
  // are left out, while filters is written even when it is empty.
  EXPECT_EQ(
      base::json::Marshal(s),
      R"({"id":"0123456789ab","title":"T","source":"https://s","quality":"best","directory":"/d","queue":"main","everyHours":6,"filters":{},"created":"2027-01-15T08:00:00Z","next":"2027-01-15T08:00:00Z","seen":["a"]})");
  Subscription back;
  // A null list and missing fields are accepted, and naming is read from a plain string.
  ASSERT_FALSE(base::json::Unmarshal(
      R"({"id":"x","filters":{"include":"a","noShorts":true,"minMinutes":3},"waiting":true,"fails":2,"seen":null,"naming":"{n}"})",
      &back));
  EXPECT_EQ(back.Filters.Include, "a");
  EXPECT_TRUE(back.Filters.NoShorts);
  EXPECT_EQ(back.Filters.MinMinutes, 3);
  EXPECT_TRUE(back.Waiting);
  EXPECT_EQ(back.Fails, 2);
  EXPECT_EQ(back.Naming.text(), "{n}");
  base::Error waiting = WaitingFor("open your browser");
  EXPECT_EQ(waiting.Message(), "open your browser");
  // The kind must still be found after another error has wrapped it with %w.
  ASSERT_NE(base::As<Waiting>(base::Errorf("reading: %w", waiting)), nullptr);
}

}  // namespace
}  // namespace zorv::subscriptions
