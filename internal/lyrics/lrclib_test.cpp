// LRCLIB look-ups against a loopback server that answers like the service.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "base/json.hpp"
#include "base/process.hpp"
#include "id3/id3.hpp"
#include "lyrics/lyrics.hpp"
#include "testserver/testserver.hpp"
#include "testutil/testutil.hpp"

namespace zorv::lyrics {
namespace {

using testutil::ReadFile;
using testutil::RunTool;
using testutil::WriteFile;

using namespace std::literals;
using testserver::Reply;
using testserver::Route;

// Marshals the same record type that the lookup decodes, so the field names in the served JSON
// can't drift from those the code reads.
std::string Record(std::string_view track, std::string_view artist, std::string_view album,
                   double duration, std::string_view plain, std::string_view synced,
                   bool instrumental = false) {
  detail::record r{std::string(track), std::string(artist), std::string(album), duration,
                   instrumental,       std::string(plain),  std::string(synced)};
  return base::json::Marshal(r);
}

Route JSON(std::string body, int status = 200) {
  Route route = Route::Body(std::move(body), "application/json");
  route.status = status;
  return route;
}

// A map of the query's form-encoded fields.
std::map<std::string, std::string> Query(const testserver::Request& r) {
  std::map<std::string, std::string> out;
  std::string_view q = r.query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    size_t eq = pair.find('=');
    out[std::string(pair.substr(0, eq))] =
        eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
  }
  return out;
}

// Gives each test a loopback server of its own, so request counts start from zero. Finder points a
// fresh LRCLIB at it.
class Lookups : public ::testing::Test {
 protected:
  LRCLIB Finder() {
    LRCLIB finder;
    finder.Base = server_.URL("");
    return finder;
  }
  testserver::Server server_;
};

TEST_F(Lookups, GetAnswers) {
  server_.Serve("/api/get", JSON(Record("Song", "Artist", "Album", 200, "Plain words",
                                        "[00:01.00]Timed words")));
  LRCLIB finder = Finder();
  finder.UserAgent = "zorv-test/1";
  // The spaces around the title must be trimmed before the query is made, and 200400ms rounds down
  // to 200 seconds.
  auto lyrics = finder.Find(base::Context(), {" Song ", "Artist", "Album", 200400ms});
  ASSERT_TRUE(lyrics) << lyrics.error().Message();
  EXPECT_EQ(lyrics->Plain, "Plain words");
  EXPECT_EQ(lyrics->Synced, "[00:01.00]Timed words");
  auto requests = server_.Requests("/api/get");
  ASSERT_EQ(requests.size(), 1u);
  // The whole string is compared, which pins the alphabetical order of the keys as well as their
  // values.
  EXPECT_EQ(requests[0].query, "album_name=Album&artist_name=Artist&duration=200&track_name=Song");
  EXPECT_EQ(requests[0].Header("User-Agent"), "zorv-test/1");
  EXPECT_EQ(server_.RequestCount("/api/search"), 0u);

  finder.UserAgent.clear();
  // An empty album is left out of the query altogether, 200500ms rounds up to 201, and the
  // reserved and non-ASCII characters are percent-encoded.
  ASSERT_TRUE(finder.Find(base::Context(), {"A b&c", "D/é", "", 200500ms}));
  requests = server_.Requests("/api/get");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].query, "artist_name=D%2F%C3%A9&duration=201&track_name=A+b%26c");
  EXPECT_EQ(requests[1].Header("User-Agent"), "Zorv");
}

// An artist of blanks only counts as missing, since the fields are trimmed before the check. No
// request may reach the server in either case.
TEST_F(Lookups, NothingToAskWithoutTitleOrArtist) {
  LRCLIB finder = Finder();
  for (Song song : {Song{"", "A"}, Song{"T", "  "}}) {
    auto lyrics = finder.Find(base::Context(), song);
    ASSERT_FALSE(lyrics);
    EXPECT_TRUE(lyrics.error().SameAs(ErrNoLyrics));
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(Lookups, NotFoundLeadsToSearch) {
  server_.Serve("/api/get", JSON("{}", 404));
  // One record for each reason to be passed over, then the right one. Against a 200 second song:
  // another artist; 203, three seconds off; no length at all; 199, near enough but without words.
  // The last, at 202, is exactly two seconds off and still accepted.
  std::string list = "[" + Record("Song", "Other", "", 200, "wrong artist", "") + "," +
                     Record("Song (Live)", "The A Band", "", 203, "too long", "") + "," +
                     Record("Song", "The A Band", "", 0, "no length", "") + "," +
                     Record("Song", "The A Band", "", 199, "", "") + "," +
                     Record("Song", "The A Band", "", 202, "near enough", "") + "]";
  server_.Serve("/api/search", JSON(list));
  // The title goes to the server in full, yet has to match the record's plain "Song". Of the
  // artists "A Band, B", only the first is asked for.
  auto lyrics = Finder().Find(base::Context(), {"Song feat. Somebody", "A Band, B", "", 200s});
  ASSERT_TRUE(lyrics) << lyrics.error().Message();
  EXPECT_EQ(lyrics->Plain, "near enough");
  auto requests = server_.Requests("/api/search");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(Query(requests[0])["artist_name"], "A+Band");
  EXPECT_EQ(Query(requests[0])["track_name"], "Song+feat.+Somebody");
}

// Each case lists its records in server order, and the winner is told by its plain text. The
// points are 2 for synced lyrics when the length is known and 1 for the album.
TEST_F(Lookups, SearchScores) {
  server_.Serve("/api/get", JSON("{}", 404));
  struct Case {
    std::string name;
    std::vector<std::string> records;
    base::Duration length;
    std::string want;
  };
  // In order, the points are 1 against 2; then 2, 3 and 1; then 0 each, with lengths 1.5 and 0.4
  // seconds off; then a full tie. In the last case both records score 0, because the unknown
  // length takes away the points for synced lyrics, and the first one wins.
  const Case cases[] = {
      {"synced beats album",
       {Record("Song", "A", "Album", 200, "album", ""),
        Record("Song", "A", "", 200, "synced", "[00:01.00]x")},
       200s,
       "synced"},
      {"both beat either",
       {Record("Song", "A", "", 200, "synced", "[00:01.00]x"),
        Record("Song", "A", "Album", 200, "both", "[00:01.00]y"),
        Record("Song", "A", "Album", 200, "album", "")},
       200s,
       "both"},
      {"nearer length at equal points",
       {Record("Song", "A", "", 201.5, "far", ""), Record("Song", "A", "", 200.4, "near", "")},
       200s,
       "near"},
      {"earlier at full equality",
       {Record("Song", "A", "", 200, "first", ""), Record("Song", "A", "", 200, "second", "")},
       200s,
       "first"},
      {"unknown length: no length test, synced never counts",
       {Record("Song", "A", "", 0, "", "[ti:Song]\n[00:01.00]made plain"),
        Record("Song", "A", "", 500, "other", "")},
       0s,
       "made plain"},
  };
  for (const Case& c : cases) {
    std::string list = "[";
    for (size_t i = 0; i < c.records.size(); i++) list += (i ? "," : "") + c.records[i];
    // Serving the path again puts this case's list in place of the one before.
    server_.Serve("/api/search", JSON(list + "]"));
    auto lyrics = Finder().Find(base::Context(), {"Song", "A", "Album", c.length});
    ASSERT_TRUE(lyrics) << c.name << ": " << lyrics.error().Message();
    EXPECT_EQ(lyrics->Plain, c.want) << c.name;
    // The chosen record has only synced lyrics. With no song length to go by, their words come
    // back as plain text and the timed form is left empty.
    if (c.length == 0s) {
      EXPECT_EQ(lyrics->Synced, "") << c.name;
    }
  }
}

TEST_F(Lookups, Outcomes) {
  LRCLIB finder = Finder();
  // An instrumental record has no words, but it is a successful answer and not a missing one.
  server_.Serve("/api/get", JSON(Record("Song", "A", "", 200, "", "", true)));
  auto instrumental = finder.Find(base::Context(), {"Song", "A", "", 200s});
  ASSERT_TRUE(instrumental);
  EXPECT_TRUE(instrumental->Instrumental);
  EXPECT_EQ(instrumental->Plain, "");

  // The same record without the instrumental mark: found, yet with nothing in it, so Find reports
  // no lyrics.
  server_.Serve("/api/get", JSON(Record("Song", "A", "", 200, "", "")));
  auto empty = finder.Find(base::Context(), {"Song", "A", "", 200s});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().SameAs(ErrNoLyrics));

  server_.Serve("/api/get", JSON("{}", 500));
  auto failed = finder.Find(base::Context(), {"Song", "A", "", 200s});
  ASSERT_FALSE(failed);
  // The name in the message is the host alone, without the test server's changing port.
  EXPECT_EQ(failed.error().Message(), "127.0.0.1 answered 500 Internal Server Error");
  // Neither an instrumental, an empty record nor a server error may lead to a search; only a 404
  // does.
  EXPECT_EQ(server_.RequestCount("/api/search"), 0u);

  // Valid JSON of the wrong shape: an array where a string belongs. It must surface as a reading
  // error, not as missing lyrics.
  server_.Serve("/api/get", JSON("{\"plainLyrics\": [1]}"));
  auto undecodable = finder.Find(base::Context(), {"Song", "A", "", 200s});
  ASSERT_FALSE(undecodable);
  EXPECT_TRUE(undecodable.error().Message().starts_with("reading 127.0.0.1's answer: "))
      << undecodable.error().Message();

  // Here both steps come up empty, the 404 and then a search without records, and the result is
  // the same ErrNoLyrics.
  server_.Serve("/api/get", JSON("{}", 404));
  server_.Serve("/api/search", JSON("[]"));
  auto none = finder.Find(base::Context(), {"Song", "A", "", 200s});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().SameAs(ErrNoLyrics));

  LRCLIB offline;
  // Port 1 on the loopback address, where a connection is expected to be refused at once.
  offline.Base = "http://127.0.0.1:1";
  auto unreachable = offline.Find(base::Context(), {"Song", "A", "", 200s});
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().Message().starts_with("couldn't reach 127.0.0.1: "))
      << unreachable.error().Message();
}

// The handler holds every request until release is set, which keeps the slots taken for as long as
// the test needs. The third lookup is cancelled while it waits, and the fourth gets its turn once
// a slot comes free.
TEST_F(Lookups, TwoSlotsForTheWholeProgram) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  server_.Serve(
      "/api/get", Route::Handler([&](const testserver::Request&) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release; });
        return Reply{200, {}, Record("Song", "A", "", 200, "words", ""), "application/json"};
      }));
  auto find = [&](const base::Context& ctx) {
    LRCLIB finder = Finder();  // separate values share the slots
    return finder.Find(ctx, {"Song", "A", "", 200s});
  };
  auto first = std::async(std::launch::async, find, base::Context());
  auto second = std::async(std::launch::async, find, base::Context());
  // Both requests have arrived and are being held, so both slots are certainly taken before the
  // third lookup starts.
  ASSERT_TRUE(server_.WaitForRequests("/api/get", 2, 20s));

  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto third = std::async(std::launch::async, find, ctx);
  // A lookup that got through would be held by the handler as well, so this wait alone doesn't
  // prove it; the request count below does.
  EXPECT_EQ(third.wait_for(300ms), std::future_status::timeout) << "the third waits for a slot";
  cancel();
  auto canceled = third.get();
  ASSERT_FALSE(canceled);
  // Find passes on the context's own error, so a caller can tell a cancelled wait from missing
  // lyrics.
  EXPECT_TRUE(base::Is(canceled.error(), base::kCanceled)) << canceled.error().Message();
  EXPECT_EQ(server_.RequestCount("/api/get"), 2u);

  // The cancelled lookup never had a slot, so it must not have given one back: the fourth still
  // has to wait.
  auto fourth = std::async(std::launch::async, find, base::Context());
  EXPECT_EQ(fourth.wait_for(300ms), std::future_status::timeout);
  {
    // The handlers read release under the same mutex, so it is set under it too; notifying after
    // the block lets them take the mutex straight away.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(fourth.get());
  // Four lookups were started and three reached the server, but never more than two at the same
  // moment.
  EXPECT_EQ(server_.PeakConcurrent("/api/get"), 2);
}

// End to end: lyrics from the loopback LRCLIB into an M4A and an MP3, and beside them.
TEST_F(Lookups, FoundLyricsEndUpInSongs) {
  // The header line and the time marks let the checks below tell the timed text from the plain
  // one.
  const std::string synced = "[ar:A]\n[00:00.50]Hello song\n[00:01.50]Goodbye song";
  server_.Serve("/api/get", JSON(Record("Song", "A", "", 2, "Hello song\nGoodbye song", synced)));
  char pattern[] = "/tmp/zorv-lyrics-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string dir = pattern;
  auto lyrics = Finder().Find(base::Context(), {"Song", "A", "", 2s});
  ASSERT_TRUE(lyrics) << lyrics.error().Message();

  std::string m4a = dir + "/Song.m4a";
  RunTool("ffmpeg",
          {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=2", "-c:a", "aac", m4a});
  // The M4A gets the timed text unchanged, header line included, as the comparison with synced
  // shows.
  ASSERT_FALSE(Embed(base::Context(), "", m4a, lyrics->ForFile("")));
  // This output format drops the section wrapper and the key, so what remains is the bare value
  // and a line break.
  std::string probe = RunTool("ffprobe", {"-v", "error", "-show_entries", "format_tags=lyrics",
                                          "-of", "default=nw=1:nk=1", m4a});
  EXPECT_EQ(probe, synced + "\n");

  std::string mp3 = dir + "/Song.mp3";
  RunTool("ffmpeg",
          {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=2", "-c:a", "libmp3lame", mp3});
  ASSERT_FALSE(Embed(base::Context(), "", mp3, lyrics->ForFile("lrc")));
  // The path ends in .mp3, but the extension is swapped, so the text lands in Song.lrc. The timed
  // lyrics go there while the MP3 itself ends up with the plain words.
  ASSERT_FALSE(WriteBeside(mp3, lyrics->Synced));
  std::ifstream in(mp3, std::ios::binary);
  id3::Tag tag;
  int64_t length = 0;
  ASSERT_FALSE(id3::Read(in, &tag, &length));
  // Points into tag.Frames, so tag has to stay alive and unchanged until the last check on it.
  const id3::Frame* uslt = nullptr;
  for (const id3::Frame& f : tag.Frames) {
    if (f.ID == "USLT") uslt = &f;
  }
  ASSERT_NE(uslt, nullptr);
  // The frame starts with the encoding byte (3 is UTF-8), the language XXX and an empty
  // description ended by a zero byte. The s suffix matters: a plain C string would end at that
  // zero byte and lose the lyrics.
  EXPECT_EQ(uslt->Data, "\x03XXX\0Hello song\nGoodbye song"s);
  std::ifstream lrc(dir + "/Song.lrc");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(lrc), {}), synced + "\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zorv::lyrics
