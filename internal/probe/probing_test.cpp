/*
 * Tests Probe, List, IsStream, the cache and the address helpers without a network or a real
 * yt-dlp. FakeYtDlp writes a shell script that prints prepared answers and logs its runs, so a
 * test can tell a cached answer from a new run by counting log lines. ProbeTest joins that script
 * to a Prober whose clock the test moves by hand, which makes ten minutes pass at once. Answers
 * must be registered before the probe that needs them, because the script is rewritten on each
 * change.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json.hpp"
#include "probe/print_test.hpp"
#include "probe/prober.hpp"
#include "testutil/testutil.hpp"

namespace zorv::probe {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A yt-dlp stand-in that answers from fixed descriptions: each answer is given for an address
// and for whether the run lists a playlist ("--flat-playlist"). It answers "--help" like an old
// yt-dlp without counting it, and logs every other run's address to runs.txt. An address that
// has no answer fails as yt-dlp does for an address it has no extractor for.
class FakeYtDlp {
 public:
  FakeYtDlp() {
    // mkdtemp replaces the X characters in place, so it needs a writable string and not a
    // constant.
    std::string tmpl = (fs::temp_directory_path() / "zorv-probe-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    // Writes the script at once, so that path() names a runnable program even before an answer is
    // given.
    Write();
  }
  ~FakeYtDlp() { fs::remove_all(dir_); }

  // The answer to a description (flat: a listing) of the address: JSON printed, or an error line
  // with a failing exit when `error` is set.
  void Answer(const std::string& address, bool flat, const std::string& json,
              const std::string& error = "") {
    // Answers are never removed, so the count gives each file a name of its own: answer0, answer1
    // and so on.
    const std::string file = (dir_ / ("answer" + std::to_string(answers_.size()))).string();
    testutil::WriteFile(file, error.empty() ? json : error);
    answers_.push_back({address, flat, file, !error.empty()});
    Write();
  }
  // Seconds each run waits before it answers.
  void Delay(double seconds) {
    delay_ = seconds;
    Write();
  }
  std::string path() const { return (dir_ / "yt-dlp").string(); }
  // The address of every run so far, with "flat " in front of listings.
  std::vector<std::string> Runs() const {
    std::vector<std::string> runs;
    std::istringstream in(testutil::ReadFile((dir_ / "runs.txt").string()));
    for (std::string line; std::getline(in, line);) runs.push_back(line);
    return runs;
  }

 private:
  struct answer {
    std::string address;
    bool flat;
    std::string file;
    bool error;
  };
  // Builds the whole script anew from answers_ and delay_. It takes the last argument as the
  // address, so it relies on yt-dlp being called with the address at the end. The run is logged
  // before the sleep, which lets a test notice a run that is still going on.
  void Write() {
    std::string script =
        "#!/bin/sh\n"
        "flat=0\n"
        "for a in \"$@\"; do\n"
        "  [ \"$a\" = --help ] && { echo '  --no-colors  x'; exit 0; }\n"
        "  [ \"$a\" = --flat-playlist ] && flat=1\n"
        "  last=$a\n"
        "done\n"
        "if [ $flat = 1 ]; then echo \"flat $last\"; else echo \"$last\"; fi >> '" +
        (dir_ / "runs.txt").string() + "'\nsleep " + std::to_string(delay_) + "\n";
    // Each matching block exits, so the first answer for an address and mode wins and a later one
    // for the same pair is never reached.
    for (const answer& a : answers_) {
      script += "if [ \"$last\" = '" + a.address + "' ] && [ $flat = " + (a.flat ? "1" : "0") +
                " ]; then cat '" + a.file + "'" + (a.error ? " >&2; exit 1" : "; exit 0") +
                "; fi\n";
    }
    script += "echo \"ERROR: Unsupported URL: $last\" >&2\nexit 1\n";
    testutil::WriteFile(path(), script);
    ::chmod(path().c_str(), 0755);
  }

  fs::path dir_;
  std::vector<answer> answers_;
  double delay_ = 0;
};

// The fake yt-dlp compares addresses as text, so its answers need no server at this address.
const std::string kHost = "http://127.0.0.1:9";

// A description with one sound-only and one picture-only format, so a 720p choice has to join the
// two. Its webpage_url carries no list parameter, which lets tests tell the reported address from
// the requested one.
std::string Video(const std::string& id) {
  return R"({"id": ")" + id + R"(", "title": "Video )" + id + R"(", "duration": 12.5,
    "thumbnail": ")" +
         kHost + "/" + id + R"(.jpg", "extractor_key": "Site",
    "webpage_url": ")" +
         kHost + "/watch?v=" + id + R"(",
    "formats": [
      {"format_id": "a", "url": ")" +
         kHost + R"(/a.m4a", "ext": "m4a", "vcodec": "none",
       "acodec": "mp4a.40.2", "abr": 128, "filesize": 1000},
      {"format_id": "v", "url": ")" +
         kHost + R"(/v.mp4", "ext": "mp4", "vcodec": "avc1",
       "acodec": "none", "height": 720, "width": 1280, "fps": 25, "filesize": 9000}],
    "subtitles": {"de": [{"ext": "vtt", "url": "u"}]}})";
}

// A flat listing whose entries use the same watch addresses as Video, so that an entry can be
// found by address and then described.
std::string Listing(const std::vector<std::string>& ids) {
  std::string entries;
  for (const auto& id : ids) {
    if (!entries.empty()) entries += ",";
    entries += R"({"id": ")" + id + R"(", "url": ")" + kHost + "/watch?v=" + id + R"("})";
  }
  return R"({"_type": "playlist", "id": "PL1", "title": "The List", "entries": [)" + entries + "]}";
}

class ProbeTest : public ::testing::Test {
 protected:
  // ytdlp_ is declared before prober_ because its path is needed here. clock_ is declared after it
  // and set later, so the lambda must not be called until the fixture is complete; it reads clock_
  // anew on each call.
  ProbeTest() : prober_(tools::Paths{.YtDLP = ytdlp_.path()}, {.Now = [this] { return clock_; }}) {}
  FakeYtDlp ytdlp_;
  Prober prober_;
  base::Clock::time_point clock_ = base::Clock::now();
  base::Context ctx_;
};

TEST_F(ProbeTest, PagesInListsAndListsThemselves) {
  const std::string in_list = kHost + "/watch?v=b&list=PL1";
  const std::string list_page = kHost + "/playlist?list=PL1";
  const std::string single = kHost + "/watch?v=s&list=PL2";
  const std::string private_list = kHost + "/watch?v=p&list=PL3";
  ytdlp_.Answer(in_list, true, Listing({"a", "b", "c"}));
  ytdlp_.Answer(in_list, false, Video("b"));
  ytdlp_.Answer(list_page, true, Listing({"a", "b", "c"}));
  ytdlp_.Answer(kHost + "/watch?v=a", false, Video("a"));
  ytdlp_.Answer(single, true, Listing({"s"}));
  ytdlp_.Answer(single, false, Video("s"));
  // The listing fails, but the address has a list parameter, so Probe goes on to describe the
  // video by itself.
  ytdlp_.Answer(private_list, true, "", "ERROR: [site] PL3: This playlist is private");
  ytdlp_.Answer(private_list, false, Video("p"));

  Result video = prober_.Probe(ctx_, {.URL = in_list});
  EXPECT_TRUE(video.Supported);
  EXPECT_EQ(video.Title, "Video b");
  EXPECT_EQ(video.URL, kHost + "/watch?v=b");
  // The address matches entry b, so Page stays false: the user is on a video within the list, not
  // on the list's own page.
  EXPECT_EQ(video.Playlist, (Playlist{.Title = "The List", .Count = 3}));
  const std::string json = base::json::Marshal(video);
  EXPECT_NE(json.find(R"("playlist":{"title":"The List","count":3})"), std::string::npos) << json;
  EXPECT_EQ(video.Variants, (std::vector<std::string>{kHost + "/a.m4a", kHost + "/v.mp4"}));
  EXPECT_EQ(video.Subtitles, (std::vector<Subtitle>{{.Code = "de", .Name = "Deutsch"}}));
  ASSERT_FALSE(video.Choices.empty());
  EXPECT_EQ(video.Choices.front().Label, "720p");

  // No entry matches this address, so the first entry's address, "/watch?v=a", is described and
  // Page is true.
  Result list = prober_.Probe(ctx_, {.URL = list_page});
  EXPECT_EQ(list.Title, "Video a");
  EXPECT_EQ(list.URL, kHost + "/watch?v=a");
  EXPECT_EQ(list.Playlist, (Playlist{.Title = "The List", .Count = 3, .Page = true}));

  Result one = prober_.Probe(ctx_, {.URL = single});
  EXPECT_EQ(one.Title, "Video s");
  // The listing has one entry, too few to be reported as a playlist.
  EXPECT_FALSE(one.Playlist);

  Result alone = prober_.Probe(ctx_, {.URL = private_list});
  EXPECT_TRUE(alone.Supported);
  EXPECT_EQ(alone.Title, "Video p");
  EXPECT_FALSE(alone.Playlist);
}

TEST_F(ProbeTest, KeptTenMinutesUnlessItFailed) {
  const std::string page = kHost + "/watch?v=a";
  const std::string broken = kHost + "/broken";
  const std::string unsupported = kHost + "/nothing-here";
  ytdlp_.Answer(page, true, Video("a"));
  ytdlp_.Answer(broken, true, "", "ERROR: [generic] broken: the server said no");

  EXPECT_EQ(prober_.Probe(ctx_, {.URL = page}).Title, "Video a");
  // Fresh does not get past a kept result in Probe, which the run count below confirms.
  EXPECT_EQ(prober_.Probe(ctx_, {.URL = page, .Fresh = true}).Title, "Video a");
  // At exactly 600 seconds the result still counts as fresh; one second more makes it stale and
  // brings the second run.
  clock_ += 600s;
  EXPECT_EQ(prober_.Probe(ctx_, {.URL = page}).Title, "Video a");
  EXPECT_EQ(ytdlp_.Runs().size(), 1u);
  clock_ += 1s;
  prober_.Probe(ctx_, {.URL = page});
  EXPECT_EQ(ytdlp_.Runs().size(), 2u);

  // This error is not cached, so each of the two probes runs yt-dlp: 2 + 2 = 4. The address has no
  // list parameter, so no second description run is tried. The reason comes back without the
  // "ERROR: [generic] broken: " in front.
  for (int i = 0; i < 2; ++i) {
    Result failed = prober_.Probe(ctx_, {.URL = broken});
    EXPECT_FALSE(failed.Supported);
    EXPECT_EQ(failed.Reason, "the server said no");
  }
  EXPECT_EQ(ytdlp_.Runs().size(), 4u);

  // The unsupported answer is cached, so three probes add a single run, the fifth, until the clock
  // moves past ten minutes.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(prober_.Probe(ctx_, {.URL = unsupported}), Result{});
  EXPECT_EQ(base::json::Marshal(Result{}), R"({"supported":false})");
  EXPECT_EQ(ytdlp_.Runs().size(), 5u);
  clock_ += 601s;
  prober_.Probe(ctx_, {.URL = unsupported});
  EXPECT_EQ(ytdlp_.Runs().size(), 6u);
}

TEST_F(ProbeTest, StreamModeHasItsOwnKeyAndOnlyTheGenericReader) {
  // The capitals check that the extension is matched whatever its case. Only a description is
  // prepared, so a listing run would come back as unsupported.
  const std::string manifest = kHost + "/live/Index.M3U8";
  ytdlp_.Answer(manifest, false,
                R"({"title": "index", "formats": [
      {"format_id": "hls-1", "url": ")" +
                    kHost + R"(/v1.m3u8", "ext": "mp4", "vcodec": "avc1",
       "height": 1080, "tbr": 5000, "filesize_approx": 100}]})");
  const std::string page = kHost + "/watch?v=a";
  ytdlp_.Answer(page, true, Video("a"));
  ytdlp_.Answer(page, false, Video("a"));

  Result stream = prober_.Probe(ctx_, {.URL = manifest});
  ASSERT_EQ(stream.Choices.size(), 1u);
  EXPECT_EQ(stream.Choices[0].Label, "1080p");
  EXPECT_EQ(stream.URL, manifest);
  prober_.Probe(ctx_, {.URL = manifest, .Stream = true});
  // The first probe was taken as a stream because of its path, so asking again with Stream set
  // finds the same key and starts no run.
  EXPECT_EQ(ytdlp_.Runs(), std::vector<std::string>{manifest});

  EXPECT_EQ(prober_.Probe(ctx_, {.URL = page}).Choices.front().Label, "720p");
  Result as_stream = prober_.Probe(ctx_, {.URL = page, .Stream = true});
  EXPECT_EQ(as_stream.URL, page);
  // In yt-dlp's format syntax this asks for format v joined with the best audio, or v alone if
  // that cannot be had.
  EXPECT_EQ(as_stream.Choices.front().Format, "v+ba/v");
  prober_.Probe(ctx_, {.URL = page});
  prober_.Probe(ctx_, {.URL = page, .Stream = true});
  // Page and stream probes of one address each ran once, the page as a listing and the stream as a
  // description. The last two probes came from the cache, each under its own key.
  EXPECT_EQ(ytdlp_.Runs(), (std::vector<std::string>{manifest, "flat " + page, page}));
}

TEST_F(ProbeTest, ProbesOfOneAddressAtOnceShareOneRun) {
  const std::string page = kHost + "/watch?v=a";
  ytdlp_.Answer(page, true, Video("a"));
  // Half a second keeps the leader's run going while the other threads arrive.
  ytdlp_.Delay(0.5);
  std::vector<Result> results(5);
  {
    // A jthread joins when destroyed, so the results are complete once this block ends.
    std::vector<std::jthread> callers;
    for (auto& r : results) callers.emplace_back([&] { r = prober_.Probe(ctx_, {.URL = page}); });
  }
  for (const auto& r : results) EXPECT_EQ(r.Title, "Video a");
  EXPECT_EQ(ytdlp_.Runs().size(), 1u);
}

TEST_F(ProbeTest, AWaiterWhoseContextEndsStopsWaiting) {
  const std::string page = kHost + "/watch?v=a";
  ytdlp_.Answer(page, true, Video("a"));
  // The run lasts far longer than the waiter's 100 ms, so the waiter's timeout comes first.
  ytdlp_.Delay(3);
  std::jthread leader([&] { prober_.Probe(ctx_, {.URL = page}); });
  // The log line shows that the leader's flight exists, so the next Probe is sure to wait on it
  // instead of leading a run itself.
  ASSERT_TRUE(testutil::Eventually([&] { return !ytdlp_.Runs().empty(); }));
  auto [short_ctx, cancel] = base::WithTimeout(ctx_, 100ms);
  Result waited = prober_.Probe(short_ctx, {.URL = page});
  cancel();
  EXPECT_FALSE(waited.Supported);
  // The reason comes from the waiter's own context; the leader's run goes on untouched.
  EXPECT_EQ(waited.Reason, "context deadline exceeded");
}

TEST_F(ProbeTest, ListsAreKeptOnlyWhenWhole) {
  const std::string list = kHost + "/playlist?list=PL1";
  ytdlp_.Answer(list, true, Listing({"a", "b"}));
  EXPECT_EQ(prober_.List(ctx_, {.URL = list})->Entries.size(), 2u);
  EXPECT_TRUE(prober_.List(ctx_, {.URL = list}));
  EXPECT_EQ(ytdlp_.Runs().size(), 1u);
  EXPECT_TRUE(prober_.List(ctx_, {.URL = list, .Fresh = true}));
  EXPECT_TRUE(prober_.List(ctx_, {.URL = list, .Max = 5}));
  // Fresh and Max each skip the kept listing and so add one run apiece: 1 + 2 = 3.
  EXPECT_EQ(ytdlp_.Runs().size(), 3u);

  const std::string other = kHost + "/playlist?list=PL2";
  ytdlp_.Answer(other, true, Listing({"c"}));
  EXPECT_TRUE(prober_.List(ctx_, {.URL = other, .Max = 5}));
  EXPECT_TRUE(prober_.List(ctx_, {.URL = other}));
  // The listing taken with Max set is not kept, although it has just one entry and fits within 5,
  // so the second call runs again: 3 + 2 = 5.
  EXPECT_EQ(ytdlp_.Runs().size(), 5u);

  auto unsupported = prober_.List(ctx_, {.URL = kHost + "/x"});
  ASSERT_FALSE(unsupported);
  EXPECT_TRUE(base::Is(unsupported.error(), ytdlp::ErrUnsupported));
}

// Manifest and plain file paths are settled by pattern, and an address that cannot be parsed is no
// stream. The unknown page alone reaches yt-dlp, as the single logged run shows.
TEST_F(ProbeTest, IsStreamByPathBeforeAnyRun) {
  const struct {
    std::string address;
    bool stream;
  } cases[] = {
      {kHost + "/a/index.m3u8", true},  {kHost + "/a.ism/Manifest", true},
      {kHost + "/m.MPD?x=1", true},     {kHost + "/movie.MP4", false},
      {kHost + "/setup.exe", false},    {"http://[::1", false},
      {kHost + "/unknown/page", false},
  };
  for (const auto& c : cases) EXPECT_EQ(prober_.IsStream(ctx_, c.address), c.stream) << c.address;
  EXPECT_EQ(ytdlp_.Runs(), std::vector<std::string>{"flat " + kHost + "/unknown/page"});
  ytdlp_.Answer(kHost + "/watch?v=a", true, Video("a"));
  EXPECT_TRUE(prober_.IsStream(ctx_, kHost + "/watch?v=a"));
}

TEST(Probe, WithoutYtDlpAndLongReasons) {
  Prober none(tools::Paths{});
  EXPECT_EQ(none.Probe(base::Context(), {.URL = kHost + "/x"}),
            (Result{.Reason = "yt-dlp is missing"}));
  auto list = none.List(base::Context(), {.URL = kHost + "/x"});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "yt-dlp is missing");

  EXPECT_EQ(detail::reasonOf(base::New(std::string(400, 'x'))), std::string(300, 'x'));
  // "é" is two bytes: one that would be split at byte 300 is left out whole.
  EXPECT_EQ(detail::reasonOf(base::New(std::string(299, 'x') + "é")), std::string(299, 'x'));
}

TEST(Cache, FreshForTenMinutesAndAtMost200) {
  detail::cache<int> c;
  const auto t0 = base::Clock::now();
  c.put("a", 1, t0);
  EXPECT_EQ(c.get("a", t0 + 600s), 1);
  EXPECT_EQ(c.get("a", t0 + 601s), std::nullopt);
  EXPECT_EQ(c.get("b", t0), std::nullopt);

  detail::cache<int> full;
  for (int i = 0; i < 200; ++i) full.put("k" + std::to_string(i), i, t0);
  // With 200 fresh entries, adding one pushes another out; which one goes is left open here.
  full.put("new", 1, t0);
  EXPECT_EQ(full.size(), 200u);
  EXPECT_EQ(full.get("new", t0), 1);

  // Stale entries go first: with half of them stale, every fresh one stays.
  detail::cache<int> mixed;
  // Odd numbers are stored at t0 and even ones 700 seconds earlier, so 100 entries are stale.
  // Adding one clears those and leaves 100 + 1 = 101.
  for (int i = 0; i < 200; ++i) mixed.put("k" + std::to_string(i), i, i % 2 ? t0 : t0 - 700s);
  mixed.put("new", 1, t0);
  EXPECT_EQ(mixed.size(), 101u);
  for (int i = 1; i < 200; i += 2) EXPECT_EQ(mixed.get("k" + std::to_string(i), t0), i);
}

TEST(Addresses, ManifestAndListQuery) {
  EXPECT_TRUE(detail::isPlaylistAddress("https://h/a/B.M3U8?x=1"));
  EXPECT_TRUE(detail::isPlaylistAddress("https://h/a.mpd"));
  EXPECT_FALSE(detail::isPlaylistAddress("https://h/a.m3u8.html"));
  EXPECT_FALSE(detail::isPlaylistAddress("http://[::1"));
  EXPECT_TRUE(detail::inList("https://h/watch?v=1&list=PL"));
  EXPECT_FALSE(detail::inList("https://h/watch?list=&list=PL"));
  EXPECT_FALSE(detail::inList("https://h/watch?v=1"));
  // An address that cannot be parsed counts as having no list, whatever follows its question mark.
  EXPECT_FALSE(detail::inList("http://[::1?list=x"));
}

}  // namespace
}  // namespace zorv::probe
