/*
 * Checks the quality rows, the defaults and naming kinds they lead to, and the requests Plan
 * builds from a pick. The lists are made in memory with ListOf and no test downloads anything.
 * Expected formats and sorts are mostly written out in full, so a change to a row's selector shows
 * up here. The language selector is the exception, as it is compared with what PreferLanguage
 * itself returns.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "playlist/playlist.hpp"
#include "ytdlp/language.hpp"

namespace zorv::playlist {
namespace {

// Reduces rows to their ids, so one comparison covers both which rows there are and their order.
std::vector<std::string> Ids(const std::vector<Quality>& rows) {
  std::vector<std::string> ids;
  for (const Quality& q : rows) ids.push_back(q.ID);
  return ids;
}

// Titles and addresses count from zero while entry numbers count from one, so index 3 is "Song 3"
// but gets number "04".
Playlist ListOf(size_t n) {
  Playlist list;
  list.Title = "Mix";
  for (size_t i = 0; i < n; i++) {
    Entry e;
    e.URL = "https://v.example/" + std::to_string(i);
    e.Title = "Song " + std::to_string(i);
    e.Duration = 60.5;
    list.Entries.push_back(e);
  }
  return list;
}

TEST(Qualities, RowsAndLookUps) {
  EXPECT_EQ(Ids(Qualities()), (std::vector<std::string>{"best", "2160", "1440", "1080", "720",
                                                        "480", "360", "m4a", "mp3"}));
  auto [hd, found] = QualityOf("1080");
  ASSERT_TRUE(found);
  EXPECT_EQ(hd, (Quality{"1080", "1080p", "bv*[height<=1080]+ba/b[height<=1080]/bv*+ba/b",
                         "res:1080,fps,vcodec:h264,acodec:aac,ext:mp4:m4a", "", false}));
  EXPECT_EQ(QualityOf("published").first,
            (Quality{"published", "As published", "b", "", "", true}));
  // "1080p" is the row's label, not its id, and "BEST" shows that case counts.
  EXPECT_FALSE(QualityOf("1080p").second);
  EXPECT_FALSE(QualityOf("BEST").second);
  EXPECT_EQ(QualityOf("m4a").first.Format, "ba[ext=m4a]/ba/b");
}

TEST(Qualities, OfferedAndDefaultByKindOfList) {
  Playlist podcast;
  podcast.Podcast = true;
  podcast.Page = "https://feeds.example/rss";
  EXPECT_EQ(Ids(QualitiesFor(podcast)), (std::vector<std::string>{"published", "mp3"}));
  EXPECT_EQ(DefaultQuality(podcast), "published");
  // The published row names no sound type to convert to; its AudioOnly flag is what makes this
  // "songs".
  EXPECT_EQ(KindOf(podcast, DefaultQuality(podcast)), "songs");

  Playlist music;
  music.Via = "search";
  EXPECT_EQ(Ids(QualitiesFor(music)), (std::vector<std::string>{"m4a", "mp3"}));
  EXPECT_EQ(DefaultQuality(music), "mp3");

  Playlist video;
  // One exact host, one subdomain, and one with mixed case and a port, which must not hinder the
  // match.
  for (const char* page :
       {"https://music.youtube.com/playlist?list=1", "https://artist.bandcamp.com/album/x",
        "https://m.SoundCloud.com:443/a"}) {
    video.Page = page;
    EXPECT_EQ(DefaultQuality(video), "mp3") << page;
  }
  // The bare YouTube host isn't on the music list, "notbandcamp.com" merely ends like one that is,
  // and "::" gives no host to match.
  for (const char* page :
       {"https://www.youtube.com/playlist?list=1", "https://notbandcamp.com/x", "::"}) {
    video.Page = page;
    EXPECT_EQ(DefaultQuality(video), "best") << page;
  }
  // A list that is neither podcast nor search gets the whole table, sound rows included.
  EXPECT_EQ(QualitiesFor(video).size(), 9u);
  EXPECT_EQ(KindOf(video, "720"), "videos");
  EXPECT_EQ(KindOf(video, "mp3"), "songs");
  EXPECT_EQ(KindOf(video, "nonsense"), "videos");

  // Only the second entry is an episode, which shows that one suffices and that it wins over a
  // sound quality.
  Playlist tv = ListOf(2);
  tv.Entries[1].Meta.Only = true;
  tv.Entries[1].Meta.Tags.Episode = 3;
  EXPECT_EQ(KindOf(tv, "mp3"), "episodes");
}

// The same third entry is numbered in lists of 9, 150 and 1000: two digits are the minimum, then
// the width follows the count.
TEST(NamingOf, NumbersPaddedToTheListsWidth) {
  for (auto [count, third] :
       {std::pair<size_t, const char*>{9, "03"}, {150, "003"}, {1000, "0003"}}) {
    naming::Naming n = NamingOf(2, "{n} {title}", ListOf(count));
    EXPECT_EQ(n.Number, third) << count;
    EXPECT_EQ(n.List, "Mix");
    EXPECT_EQ(n.Template.text(), "{n} {title}");
  }
}

TEST(Plan, OneRequestPerChosenEntry) {
  Playlist list = ListOf(5);
  list.Headers = {{"Referer", "https://v.example/"}};
  list.Entries[1].Language = "de";
  list.Entries[1].Meta.Defaults.Artist = "Band";
  list.Entries[4].Unavailable = true;
  // Index 3 is picked twice and index 4 is unavailable, so four picks come down to two requests,
  // in the order 3, 1.
  Choice choice{.Entries = {3, 1, 3, 4},
                .Quality = "720",
                .Directory = "/music",
                .Queue = "q1",
                .Naming = "{n} - {artist} - {title}",
                .Lyrics = "lrc",
                .Captions = "bogus"};
  auto planned = Plan(list, choice);
  ASSERT_TRUE(planned) << planned.error().Message();
  ASSERT_EQ(planned->size(), 2u);
  const engine::AddRequest& first = (*planned)[0];
  const engine::AddRequest& second = (*planned)[1];
  EXPECT_EQ(first.URL, "https://v.example/3");
  EXPECT_EQ(first.Page, "https://v.example/3");
  EXPECT_EQ(first.Title, "Song 3");
  EXPECT_EQ(first.Label, "720p");
  EXPECT_EQ(first.Kind, "stream");
  EXPECT_EQ(first.Choice.Format, "bv*[height<=720]+ba/b[height<=720]/bv*+ba/b");
  EXPECT_EQ(first.Choice.Sort, "res:720,fps,vcodec:h264,acodec:aac,ext:mp4:m4a");
  EXPECT_EQ(first.Choice.Lyrics, "lrc");
  // "bogus" is not a known captions value and is blanked rather than refused.
  EXPECT_EQ(first.Choice.Captions, "");
  EXPECT_FALSE(first.Resolve);
  EXPECT_FALSE(first.Caught);
  EXPECT_EQ(first.Naming.Number, "04");
  EXPECT_EQ(first.Naming.List, "Mix");
  // Entry 3 has no artist, so that part of the template goes together with its separator; compare
  // "02 - Band - Song 1" below.
  EXPECT_EQ(first.Filename, "04 - Song 3");
  EXPECT_EQ(first.Headers, list.Headers);
  EXPECT_EQ(first.Directory, "/music");
  EXPECT_EQ(first.Queue, "q1");
  EXPECT_EQ(first.Length, 60.5);
  EXPECT_TRUE(first.Confirmed);
  EXPECT_TRUE(first.AskIfThere);
  // Plan sets neither Paused nor Subscription, so these two hold the request's own defaults.
  EXPECT_FALSE(first.Paused);
  EXPECT_EQ(first.Subscription, "");

  EXPECT_EQ(second.URL, "https://v.example/1");
  EXPECT_EQ(second.Filename, "02 - Band - Song 1");
  EXPECT_EQ(second.Choice.Format, ytdlp::PreferLanguage(first.Choice.Format, "de"));
  // Guards the line above, which would also pass if the language changed nothing.
  EXPECT_NE(second.Choice.Format, first.Choice.Format);
}

TEST(Plan, BrowserListsResolveAndCatch) {
  Playlist tv = ListOf(3);
  tv.Via = "browser";
  auto planned = Plan(tv, Choice{.Entries = {0},
                                 .Quality = "best",
                                 .Naming = "{title}",
                                 .Lyrics = "off",
                                 .Captions = "srt"});
  ASSERT_TRUE(planned);
  EXPECT_TRUE((*planned)[0].Resolve);
  EXPECT_TRUE((*planned)[0].Caught);
  EXPECT_EQ((*planned)[0].Choice.Lyrics, "off");
  EXPECT_EQ((*planned)[0].Choice.Captions, "srt");

  // A search list also needs resolving but isn't caught from the browser, and the MP3 row brings a
  // sound type and no sort.
  Playlist music = ListOf(3);
  music.Via = "search";
  planned = Plan(music, Choice{.Entries = {2}, .Quality = "mp3", .Naming = "{title}"});
  ASSERT_TRUE(planned);
  EXPECT_TRUE((*planned)[0].Resolve);
  EXPECT_FALSE((*planned)[0].Caught);
  EXPECT_EQ((*planned)[0].Choice.Audio, "mp3");
  EXPECT_EQ((*planned)[0].Choice.Sort, "");
}

TEST(Plan, FailuresPlanNothing) {
  // With three entries, index 3 is the first one out of range.
  Playlist list = ListOf(3);
  struct {
    Choice choice;
    std::string error;
  } cases[] = {
      {{.Entries = {0}, .Quality = "1080p", .Naming = "{title}"}, R"(unknown quality "1080p")"},
      {{.Entries = {}, .Quality = "best", .Naming = "{title}"}, "nothing chosen"},
      {{.Entries = {0, 3}, .Quality = "best", .Naming = "{title}"}, "no entry 3"},
      {{.Entries = {-1}, .Quality = "best", .Naming = "{title}"}, "no entry -1"},
  };
  // The messages are compared word for word, so rewording an error in Plan means changing it here
  // too.
  for (const auto& c : cases) {
    auto planned = Plan(list, c.choice);
    ASSERT_FALSE(planned) << c.error;
    EXPECT_EQ(planned.error().Message(), c.error);
  }
  // Takes the expected text from the template's own check, so only the passing on of that error is
  // tested.
  auto planned = Plan(list, Choice{.Entries = {0}, .Quality = "best", .Naming = "{nonsense"});
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().Message(), naming::Template("{nonsense").Check().Message());

  // A valid pick with nothing available is a success with no requests, unlike an empty pick.
  list.Entries[0].Unavailable = true;
  planned = Plan(list, Choice{.Entries = {0}, .Quality = "best", .Naming = "{title}"});
  ASSERT_TRUE(planned);
  EXPECT_TRUE(planned->empty());
}

}  // namespace
}  // namespace zorv::playlist
