// Scoring, picking and finding songs among search results; search page addresses.
#include "ytmusic/ytmusic.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "testutil/testutil.hpp"

namespace zorv::ytmusic {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Leaves Track, Artists and Album empty, so the artist can be found only in the channel or the
// title.
ytdlp::Info Candidate(std::string title, std::string channel, double seconds,
                      std::string url = "https://www.youtube.com/watch?v=x") {
  ytdlp::Info info;
  info.Title = std::move(title);
  info.Channel = std::move(channel);
  info.Duration = seconds;
  info.WebpageURL = std::move(url);
  return info;
}

ytdlp::Info Music(std::string track, std::vector<std::string> artists, std::string album,
                  double seconds) {
  // Has to come before the moves below, because it still reads track and artists[0].
  ytdlp::Info info = Candidate(track, artists.empty() ? "" : artists[0] + " - Topic", seconds);
  info.Track = std::move(track);
  info.Artists = std::move(artists);
  info.Album = std::move(album);
  return info;
}

// Both kinds of apostrophe vanish inside a word, so "Ça’va" gives one word, while dashes and the
// middle dot separate. Letters and digits of other scripts are kept. A phrase made of signs alone
// is found in no text.
TEST(Words, NormalisesToLowerCaseWordsOfLettersAndDigits) {
  EXPECT_EQ(detail::words("Hello, World!"), " hello world ");
  EXPECT_EQ(detail::words("Don't Stop \u2014 Ça’va 99 Luftballons"),
            " dont stop çava 99 luftballons ");
  EXPECT_EQ(detail::words("ÄRZTE – Schrei nach Liebe"), " ärzte schrei nach liebe ");
  EXPECT_EQ(detail::words("东京 · ٣"), " 东京 ٣ ");
  EXPECT_EQ(detail::words("!!! ..."), "");
  EXPECT_TRUE(detail::contains(detail::words("Live at Wembley"), "LIVE"));
  EXPECT_FALSE(detail::contains(detail::words("Alive"), "live"));
  EXPECT_TRUE(detail::contains(detail::words("the sped-up version"), "Sped Up"));
  EXPECT_FALSE(detail::contains(detail::words("anything"), "!!"));
}

TEST(Score, AcceptsTheSongAndRefusesDoubtfulUploads) {
  const Song song{"Bohemian Rhapsody", {"Queen"}, "A Night at the Opera", 354s};
  struct Case {
    std::string name;
    ytdlp::Info candidate;
    bool ok;
  };
  // The tolerance for 354 s is 0.05 * 354 = 17.7 s, so 372 and 336, both 18 s off, just miss it.
  // The uploads with a refused phrase have the artist, the title and a fitting length, so the
  // phrase alone turns them down; in two of them it stands only in the album. "Alive" passes
  // because phrases match whole words.
  const std::vector<Case> cases = {
      {"official audio", Music("Bohemian Rhapsody", {"Queen"}, "A Night at the Opera", 355), true},
      {"music video",
       Candidate("Queen – Bohemian Rhapsody (Official Video Remastered)", "Queen Official", 360),
       true},
      {"live", Candidate("Queen - Bohemian Rhapsody (Live Aid 1985)", "Queen Official", 350),
       false},
      {"karaoke", Candidate("Bohemian Rhapsody (Karaoke Version) - Queen", "Sing King", 354),
       false},
      {"in the style of", Candidate("Bohemian Rhapsody in the Style of Queen", "Party Tyme", 354),
       false},
      {"originally performed",
       Candidate("Bohemian Rhapsody (Originally Performed by Queen)", "Ameritz", 354), false},
      {"cover", Candidate("Bohemian Rhapsody - Queen Cover", "Pentatonix", 354), false},
      {"tribute", Candidate("Queen Tribute - Bohemian Rhapsody", "Tribute Band", 354), false},
      {"instrumental", Candidate("Queen - Bohemian Rhapsody (Instrumental)", "Queen", 354), false},
      {"piano version", Candidate("Queen - Bohemian Rhapsody | Piano Version", "Queen", 354),
       false},
      {"lullaby", Candidate("Bohemian Rhapsody Lullaby (Queen)", "Rockabye Baby", 354), false},
      {"8d in the album", Music("Bohemian Rhapsody", {"Queen"}, "8D Audio Hits", 354), false},
      {"sped up in the album", Music("Bohemian Rhapsody", {"Queen"}, "Songs Sped Up", 354), false},
      {"nightcore", Candidate("Nightcore - Bohemian Rhapsody (Queen)", "Night", 354), false},
      {"another artist", Candidate("Bohemian Rhapsody", "Panic! At The Disco", 354), false},
      {"another song", Candidate("Queen - Don't Stop Me Now", "Queen Official", 354), false},
      {"too long", Music("Bohemian Rhapsody", {"Queen"}, "A Night at the Opera", 372), false},
      {"too short", Music("Bohemian Rhapsody", {"Queen"}, "", 336), false},
      {"alive is no live", Candidate("Queen - Bohemian Rhapsody (Alive Mix Edition)", "Queen", 354),
       true},
  };
  for (const Case& c : cases) {
    auto [score, ok] = Score(song, c.candidate);
    EXPECT_EQ(ok, c.ok) << c.name;
    if (ok) {
      EXPECT_GE(score, 1.2) << c.name;
      EXPECT_LE(score, 3.75) << c.name;
    } else {
      EXPECT_EQ(score, 0) << c.name;
    }
  }
  // The live take is refused, the video gets about 0.66 + 2 and the official audio, 1 s off, about
  // 0.94 + 2 + 0.5 + 0.25. The winner is listed last, so position cannot explain the choice, and
  // it is the only one of the three with a Track.
  auto [best, found] =
      detail::pick(song, {cases[2].candidate, cases[1].candidate, cases[0].candidate});
  ASSERT_TRUE(found);
  EXPECT_EQ(best.Track, "Bohemian Rhapsody");  // the album, the track name and the length win
}

TEST(Score, TitlesLengthsAndMarks) {
  // A live song takes live uploads; featuring parts and suffixes don't count as words.
  EXPECT_TRUE(Score(Song{"Song (Live)", {"A"}}, Candidate("A - Song (Live)", "", 0)).second);
  // Unstripped, both titles would have three words with one covered, a third, and be refused. 2.5
  // is 0.5 for an unknown length plus 2 for full coverage.
  auto [one, ok1] = Score(Song{"Song (feat. Someone)", {"A"}}, Candidate("Song", "A", 0));
  auto [two, ok2] = Score(Song{"Song - Remastered 2011", {"A"}}, Candidate("Song", "A", 0));
  ASSERT_TRUE(ok1 && ok2);
  EXPECT_DOUBLE_EQ(one, 2.5);
  EXPECT_DOUBLE_EQ(two, 2.5);
  EXPECT_TRUE(Score(Song{"Don't Stop", {"A"}}, Candidate("Dont Stop", "A", 0)).second);
  // Three words of five are enough; two are not.
  EXPECT_TRUE(Score(Song{"one two three four five", {}}, Candidate("one two three", "", 0)).second);
  EXPECT_FALSE(Score(Song{"one two three four five", {}}, Candidate("one two", "", 0)).second);
  // A title or an artist without letters or digits normalises to nothing and cannot match, even
  // against the same signs.
  EXPECT_FALSE(Score(Song{"!!!", {}}, Candidate("!!!", "", 0)).second);
  EXPECT_FALSE(Score(Song{"Song", {"!!!"}}, Candidate("Song !!!", "!!!", 0)).second);

  // The tolerance is 10 s: 211 s is refused, while 190 s sits on the limit and gets 0 for length,
  // leaving the 2 for the title.
  const Song two_hundred{"Song", {"A"}, "", 200s};
  auto [near, near_ok] = Score(two_hundred, Candidate("Song", "A", 209));
  ASSERT_TRUE(near_ok);
  EXPECT_NEAR(near - 2, 0.1, 1e-9);
  EXPECT_FALSE(Score(two_hundred, Candidate("Song", "A", 211)).second);
  EXPECT_DOUBLE_EQ(Score(two_hundred, Candidate("Song", "A", 190)).first, 2.0);
  // Five percent would be 5 s, so the floor of 7 s applies: 107 s is on the limit, 107.5 s beyond
  // it.
  const Song hundred{"Song", {"A"}, "", 100s};
  EXPECT_TRUE(Score(hundred, Candidate("Song", "A", 107)).second);
  EXPECT_FALSE(Score(hundred, Candidate("Song", "A", 107.5)).second);
  EXPECT_DOUBLE_EQ(Score(Song{"Song", {"A"}}, Candidate("Song", "A", 999)).first, 2.5);

  // "The LP" and "the lp!" are equal once normalised, which earns the 0.5; the track name adds
  // 0.25.
  ytdlp::Info with_album = Music("Song", {"A"}, "The LP", 0);
  EXPECT_DOUBLE_EQ(Score(Song{"Song", {"A"}, "the lp!"}, with_album).first, 2.5 + 0.5 + 0.25);
}

TEST(Pick, ATieGoesToTheFirstAndNoArtistsPassTheArtistTest) {
  const Song song{"Song", {}, "", 0s};
  // Both uploads score 2.5, and pick replaces its best only on a strictly higher score.
  auto [best, found] = detail::pick(
      song, {Candidate("Song", "X", 0, "https://a"), Candidate("Song", "Y", 0, "https://b")});
  ASSERT_TRUE(found);
  EXPECT_EQ(best.WebpageURL, "https://a");
  EXPECT_FALSE(detail::pick(song, {Candidate("Other", "X", 0)}).second);
  EXPECT_FALSE(detail::pick(song, {}).second);
}

TEST(SearchPages, MadeAndRecognised) {
  // Only the first artist goes into the address. The & is escaped as %26; left bare it would end
  // the value of q.
  const std::string page = SearchPage(Song{"Bohemian Rhapsody & Co", {"Queen", "Other"}});
  EXPECT_EQ(page, "https://music.youtube.com/search?q=Queen+Bohemian+Rhapsody+%26+Co#songs");
  EXPECT_EQ(SearchPage(Song{" Solo ", {}}), "https://music.youtube.com/search?q=Solo#songs");
  EXPECT_TRUE(IsSearchPage(page));
  // The scheme may be in capitals and q need not come first, but host and path must match exactly,
  // so a port or a trailing slash is refused. An escape that cannot be decoded counts as no query.
  EXPECT_TRUE(IsSearchPage("HTTPS://music.youtube.com/search?x=1&q=a"));
  EXPECT_FALSE(IsSearchPage("http://music.youtube.com/search?q=a"));
  EXPECT_FALSE(IsSearchPage("https://www.youtube.com/search?q=a"));
  EXPECT_FALSE(IsSearchPage("https://music.youtube.com:443/search?q=a"));
  EXPECT_FALSE(IsSearchPage("https://music.youtube.com/search/?q=a"));
  EXPECT_FALSE(IsSearchPage("https://music.youtube.com/search?q="));
  EXPECT_FALSE(IsSearchPage("https://music.youtube.com/search?q=%zz"));
  EXPECT_FALSE(IsSearchPage("::"));
}

// A searcher that answers from a script of results and remembers its queries.
struct FakeSearch {
  // The n-th search gets the n-th answer; searches past the end get an empty list, which is a
  // success without candidates.
  std::vector<base::Result<std::vector<ytdlp::Info>>> answers;
  std::vector<std::pair<std::string, int>> queries;
  std::function<void()> during;

  // The returned function points at this object, so the FakeSearch must outlive the Finder and
  // stay where it is.
  Searcher searcher() {
    return [this](const base::Context&, const std::string& query,
                  int most) -> base::Result<std::vector<ytdlp::Info>> {
      queries.emplace_back(query, most);
      if (during) during();
      if (queries.size() > answers.size()) return std::vector<ytdlp::Info>{};
      return answers[queries.size() - 1];
    };
  }
};

TEST(Find, TheSearchPageFirstThenYouTube) {
  const Song song{"Song", {"A", "B"}, "", 200s};
  FakeSearch fake;
  // The page offers only a karaoke take, so Find goes on to the second query. There 260 s is 60 s
  // off with 10 s allowed, and 201 s fits.
  fake.answers = {std::vector<ytdlp::Info>{Candidate("Song (Karaoke)", "A", 200)},
                  std::vector<ytdlp::Info>{Candidate("Song", "A", 260, "https://far"),
                                           Candidate("A, B - Song", "A", 201, "https://best")}};
  Finder finder{fake.searcher()};
  base::Result<std::string> found = finder.Find(base::Context(), song);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, "https://best");
  EXPECT_THAT(
      fake.queries,
      ElementsAre(std::pair<std::string, int>{"https://music.youtube.com/search?q=A+Song#songs", 3},
                  std::pair<std::string, int>{"ytsearch3:A, B - Song", 3}));
}

TEST(Find, NoMatchAndFailures) {
  // With no answers listed, both searches succeed empty. A song without artists leaves out the
  // "by" part, and its search terms begin with the hyphen that joins artists and title.
  FakeSearch none;
  base::Result<std::string> found = Finder{none.searcher()}.Find(base::Context(), Song{"Song", {}});
  ASSERT_FALSE(found);
  EXPECT_TRUE(base::Is(found.error(), ErrNoMatch));
  EXPECT_EQ(found.error().Message(), "couldn't find \u201CSong\u201D on YouTube Music: no match");
  EXPECT_EQ(none.queries[1].first, "ytsearch3:- Song");

  const base::Error boom = base::New("yt-dlp broke");
  FakeSearch failing;
  // The later failure is the one reported; "first" is overwritten.
  failing.answers = {base::Fail(base::New("first")), base::Fail(boom)};
  found = Finder{failing.searcher()}.Find(base::Context(), Song{"Song", {"A"}});
  ASSERT_FALSE(found);
  EXPECT_TRUE(base::Is(found.error(), boom));
  EXPECT_EQ(found.error().Message(),
            "couldn't find \u201CSong\u201D by A on YouTube Music: yt-dlp broke");

  // A failure followed by a search without a match still reports the failure, not ErrNoMatch.
  FakeSearch then_nothing;
  then_nothing.answers = {base::Fail(boom), std::vector<ytdlp::Info>{Candidate("Other", "A", 0)}};
  found = Finder{then_nothing.searcher()}.Find(base::Context(), Song{"Song", {"A"}});
  ASSERT_FALSE(found);
  EXPECT_TRUE(base::Is(found.error(), boom));

  auto [ctx, cancel] = base::WithCancel(base::Context());
  FakeSearch cancelled;
  // The context is cancelled while the first search runs. That search still returns a valid list,
  // but Find checks the context first, returns its error unwrapped and sends no second query.
  cancelled.during = cancel;
  found = Finder{cancelled.searcher()}.Find(ctx, Song{"Song", {"A"}});
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().SameAs(base::kCanceled));
  EXPECT_EQ(cancelled.queries.size(), 1u);
}

TEST(FindOn, OtherSites) {
  const Song song{"Song", {"A"}, "", 0s};
  FakeSearch fake;
  fake.answers = {std::vector<ytdlp::Info>{Candidate("Other", "A", 0),
                                           Candidate("Song", "A", 0, "https://sc")}};
  auto [address, candidates, err] =
      Finder{fake.searcher()}.FindOn(base::Context(), song, "soundcloud");
  EXPECT_FALSE(err);
  EXPECT_EQ(address, "https://sc");
  EXPECT_EQ(candidates.size(), 2u);
  EXPECT_THAT(fake.queries, ElementsAre(std::pair<std::string, int>{"scsearch8:A - Song", 8}));

  FakeSearch miss;
  miss.answers = {std::vector<ytdlp::Info>{Candidate("Other", "A", 0)}};
  std::tie(address, candidates, err) =
      Finder{miss.searcher()}.FindOn(base::Context(), song, "youtube");
  // SameAs, not Is: FindOn returns ErrNoMatch itself, without the text that Find puts around it.
  EXPECT_TRUE(err.SameAs(ErrNoMatch));
  EXPECT_EQ(address, "");
  EXPECT_EQ(candidates.size(), 1u);
  EXPECT_EQ(miss.queries[0].first, "ytsearch8:A - Song");

  std::tie(address, candidates, err) =
      Finder{miss.searcher()}.FindOn(base::Context(), song, "vimeo");
  EXPECT_EQ(err.Message(), "can't look on vimeo");
  EXPECT_TRUE(candidates.empty());
}

TEST(New, SearchesThroughYtDlp) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("ytmusic-test-" + std::to_string(::getpid()));
  const std::string program = (dir / "yt-dlp").string();
  // A shell script stands in for yt-dlp: it writes its arguments to the file args, one to a line
  // and anew at every run, and prints results only when -J is among them. The first entry is 1 s
  // off the song's 201 s and is accepted.
  testutil::WriteFile(program, R"(#!/bin/sh
for a in "$@"; do echo "$a"; done > ")" +
                                   (dir / "args").string() + R"("
case " $* " in *" -J "*) ;; *) exit 0 ;; esac
echo '{"_type":"playlist","entries":[{"title":"Song","channel":"A","duration":200,"webpage_url":"https://www.youtube.com/watch?v=ok"},{"title":"Song","webpage_url":" "}]}'
)");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  Finder finder = New(program, "", "");
  base::Result<std::string> found = finder.Find(base::Context(), Song{"Song", {"A"}, "", 201s});
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, "https://www.youtube.com/watch?v=ok");
  // The -- ends the options, so what follows is taken as a query. As each run overwrites args,
  // finding the page here shows that no ytsearch3 query was run after it.
  EXPECT_THAT(testutil::ReadFile((dir / "args").string()),
              ::testing::HasSubstr("\n--\nhttps://music.youtube.com/search?q=A+Song#songs\n"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zorv::ytmusic
