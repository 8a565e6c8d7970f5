// The run around the fetch: names, request headers, checksums, redirects, the part file, watch
// links, captions and the work folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "base/format.hpp"
#include "httpdl/test_fixture.hpp"
#include "watchlink/watchlink.hpp"

namespace zorv::httpdl::testing {
namespace {

// The cases go down the order in which a name is chosen: the job's own, the server's
// Content-Disposition, the last part of the address, the title. A generic last part such as
// "video.mp4" ranks below a title, so the same address gives "Holiday.mp4" with one and
// "video.mp4" without.
TEST_F(RunnerTest, NamesTheFile) {
  struct Case {
    std::string what;
    std::string path;  // on the server
    std::string filename;
    std::string title;
    testserver::Headers headers;
    std::string content_type;
    std::string want;
  };
  const Case cases[] = {
      {"the job's name first",
       "/files/report.pdf",
       "given.bin",
       "A Title",
       {{"Content-Disposition", "attachment; filename=\"server.pdf\""}},
       "application/pdf",
       "given.bin"},
      {"then the server's",
       "/files/report.pdf",
       "",
       "A Title",
       {{"Content-Disposition", "attachment; filename=\"server.pdf\""}},
       "application/pdf",
       "server.pdf"},
      {"then the address's",
       "/files/My%20Song.mp3",
       "",
       "A Title",
       {},
       "audio/mpeg",
       "My Song.mp3"},
      {"then the title, with the type's extension",
       "/watch",
       "",
       "A Title",
       {},
       "video/mp4",
       "A Title.mp4"},
      {"a generic address name before nothing", "/video.mp4", "", "", {}, "video/mp4", "video.mp4"},
      {"a title before a generic address name",
       "/video.mp4",
       "",
       "Holiday",
       {},
       "video/mp4",
       "Holiday.mp4"},
      {"nothing at all", "/", "", "", {}, "application/pdf", "download.pdf"},
      {"unsafe characters", "/x", "", "a/b: c?", {}, "text/plain", "a b c.txt"},
  };
  // One runner takes all the cases in turn, so a name must not carry over from one run to the
  // next.
  auto runner = MakeRunner();
  for (const Case& c : cases) {
    auto route = testserver::Route::Body("content", c.content_type);
    route.headers = c.headers;
    // The server looks its routes up by the decoded path while the job's address keeps the %20, so
    // this one route is registered with a space.
    server_.Serve(std::string(c.path == "/files/My%20Song.mp3" ? "/files/My Song.mp3" : c.path),
                  route);
    engine::Job job = MakeJob(c.path);
    job.Filename = c.filename;
    job.Title = c.title;
    ScriptedReporter reporter(downloads_);
    base::Error err = runner->Run(base::Context(), job, reporter);
    ASSERT_FALSE(err) << c.what << ": " << err.Message();
    // The whole list is compared: a run claims one name, the chosen one, and doesn't try the
    // lesser candidates as well.
    EXPECT_EQ(reporter.claims(), std::vector<std::string>{c.want}) << c.what;
    EXPECT_EQ(ReadFile(downloads_ + "/" + c.want), "content") << c.what;
    // Each case starts without the files of the earlier ones in the folder.
    std::filesystem::remove(downloads_ + "/" + c.want);
  }
}

// A job that comes with its final path has been named already, so the run must neither claim a
// name nor replace "chosen.bin" with the address's "a.bin".
TEST_F(RunnerTest, AClaimedPathIsKept) {
  server_.Serve("/a.bin", testserver::Route::Body("abc"));
  auto runner = MakeRunner();
  engine::Job job = MakeJob("/a.bin");
  job.Path = downloads_ + "/chosen.bin";
  ScriptedReporter reporter(downloads_);
  ASSERT_FALSE(runner->Run(base::Context(), job, reporter));
  EXPECT_TRUE(reporter.claims().empty());
  EXPECT_EQ(ReadFile(job.Path), "abc");
}

// The claim comes before the part file is made, so a failed claim leaves no data.part, and its
// error comes back with its text unchanged.
TEST_F(RunnerTest, AFailedClaimEndsTheRun) {
  server_.Serve("/a.bin", testserver::Route::Body("abc"));
  auto runner = MakeRunner();
  ScriptedReporter reporter(downloads_);
  reporter.FailClaims(base::New("the folder is gone"));
  base::Error err = runner->Run(base::Context(), MakeJob("/a.bin"), reporter);
  EXPECT_EQ(err.Message(), "the folder is gone");
  EXPECT_FALSE(std::filesystem::exists(PartPath()));
}

// Headers that the run must control (Range, Cookie, Accept-Encoding) are replaced whatever the job
// says, while the others pass through. The job writes several names in lower case, so the match
// has to ignore case.
TEST_F(RunnerTest, LooksLikeABrowserAndKeepsItsOwnRange) {
  server_.Serve("/h.bin", testserver::Route::Body("headers"));
  auto runner = MakeRunner();
  engine::Job job = MakeJob("/h.bin");
  job.Headers = {{"Range", "bytes=5-"},
                 {"cookie", "stolen=1"},
                 {"Accept-Encoding", "gzip"},
                 {"user-agent", "Mine/1.0"},
                 {"referer", "http://127.0.0.1/page"},
                 {"x-token", "t"}};
  // The second cookie is Secure and the test server speaks plain http, so only the first may be
  // sent.
  job.Cookies = {{.Name = "a", .Value = "1", .Domain = "127.0.0.1"},
                 {.Name = "s", .Value = "2", .Domain = "127.0.0.1", .Secure = true}};
  ScriptedReporter reporter(downloads_);
  ASSERT_FALSE(runner->Run(base::Context(), job, reporter));
  auto requests = server_.Requests("/h.bin");
  // The seven bytes all arrive in the first answer, so no second request is needed.
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  // Had the job's "bytes=5-" gone out, the answer would lack the first five bytes of the file.
  EXPECT_EQ(r.Header("Range"), "bytes=0-");
  // A second Range line beside the right one would not show in a lookup of a single value, so the
  // values are counted.
  EXPECT_EQ(r.Values("Range").size(), 1u);
  // Neither the job's raw cookie header nor the Secure cookie is in the request.
  EXPECT_EQ(r.Values("Cookie"), std::vector<std::string>{"a=1"});
  // With a content coding, lengths and ranges count encoded bytes, and the segments' offsets would
  // no longer be offsets in the file itself.
  EXPECT_EQ(r.Header("Accept-Encoding"), "identity");
  EXPECT_EQ(r.Header("User-Agent"), "Mine/1.0");
  // The job gives no Accept, so this value is the run's own default.
  EXPECT_EQ(r.Header("Accept"), "*/*");
  EXPECT_EQ(r.Header("Referer"), "http://127.0.0.1/page");
  EXPECT_EQ(r.Header("X-Token"), "t");
}

// The redirect leads to the same server under another host name, localhost instead of 127.0.0.1.
// That alone must be enough to hold back what was meant for the first host.
TEST_F(RunnerTest, NoCookiesOrAuthorizationForAnotherHost) {
  server_.Serve("/file.bin", testserver::Route::Body("moved"));
  server_.Serve("/start", testserver::Route::Redirect(
                              base::Sprintf("http://localhost:%d/file.bin", server_.Port())));
  auto runner = MakeRunner();
  engine::Job job = MakeJob("/start");
  job.Headers = {{"Authorization", "Bearer secret"}};
  job.Cookies = {{.Name = "a", .Value = "1", .Domain = "127.0.0.1"}};
  ScriptedReporter reporter(downloads_);
  base::Error err = runner->Run(base::Context(), job, reporter);
  ASSERT_FALSE(err) << err.Message();
  auto first = server_.Requests("/start");
  ASSERT_EQ(first.size(), 1u);
  // The first request has to carry both, or their absence after the redirect would prove nothing.
  EXPECT_EQ(first[0].Header("Cookie"), "a=1");
  EXPECT_EQ(first[0].Header("Authorization"), "Bearer secret");
  auto moved = server_.Requests("/file.bin");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_FALSE(moved[0].Has("Cookie"));
  EXPECT_FALSE(moved[0].Has("Authorization"));
  // The name comes from the address that finally answered, not from "/start".
  EXPECT_EQ(ReadFile(downloads_ + "/file.bin"), "moved");
}

// The scheme of a redirect's target is checked before anything is named, so the run fails without
// a claim.
TEST_F(RunnerTest, OnlyWebAddressesAreFollowed) {
  server_.Serve("/start", testserver::Route::Redirect("file:///etc/passwd"));
  auto runner = MakeRunner();
  ScriptedReporter reporter(downloads_);
  base::Error err = runner->Run(base::Context(), MakeJob("/start"), reporter);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, net::kUnsupportedScheme)) << err.Message();
  EXPECT_TRUE(reporter.claims().empty());
}

// A download another device sent reaches no service of this computer, directly or through a
// redirect, and fails at once with the text the device reads; the one allowed server still
// serves it, and a download of this computer's own reaches its services as before.
TEST_F(RunnerTest, ADevicesDownloadReachesNoServiceOfThisComputer) {
  // A second server on its own port plays the service that must not be reached; server_ is the one
  // that is allowed.
  testserver::Server victim;
  victim.Serve("/secret.bin", testserver::Route::Body("secret"));
  const std::string port = std::to_string(victim.Port());
  server_.Serve("/hop", testserver::Route::Redirect("http://127.1:" + port + "/secret.bin"));
  server_.Serve("/file.bin", testserver::Route::Body("fine"));
  auto runner =
      MakeRunner([&](Options& o) { o.OwnAllowed = "127.0.0.1:" + std::to_string(server_.Port()); });
  int runs = 0;
  auto run = [&](const std::string& url, bool from_device, ScriptedReporter& reporter) {
    engine::Job job = MakeJob("/");
    job.URL = url;
    job.WorkDir = root_ + "/work/" + std::to_string(++runs);
    job.FromDevice = from_device;
    return runner->Run(base::Context(), job, reporter);
  };
  for (const std::string& url :
       {victim.URL("/secret.bin"), "http://0.0.0.0:" + port + "/secret.bin",
        "http://localhost:" + port + "/secret.bin", server_.URL("/hop")}) {
    ScriptedReporter reporter(downloads_);
    base::Error err = run(url, true, reporter);
    // The whole message is compared, since the text must arrive without anything wrapped around
    // it.
    EXPECT_EQ(err.Message(), net::kOwnAddressText) << url;
    EXPECT_NE(base::As<engine::Permanent>(err), nullptr) << url;  // nor tried again by the queue
    EXPECT_TRUE(reporter.claims().empty()) << url;
    EXPECT_TRUE(reporter.said().empty()) << url;  // no connection tried again
  }
  // The refusal comes before a connection is opened; one made and then dropped would be counted
  // here.
  EXPECT_EQ(victim.Connections(), 0u);

  ScriptedReporter allowed(downloads_);
  ASSERT_FALSE(run(server_.URL("/file.bin"), true, allowed));
  EXPECT_EQ(ReadFile(downloads_ + "/file.bin"), "fine");
  ScriptedReporter own(downloads_);
  // The same address as in the first refused run, now with FromDevice off: the sender makes the
  // difference, not the address.
  ASSERT_FALSE(run(victim.URL("/secret.bin"), false, own));
  EXPECT_EQ(ReadFile(downloads_ + "/secret.bin"), "secret");
}

// The header gives the sum in base64 and the reporter gets it in hex, under the name "sha256".
// With up to four connections several answers can carry the header, yet the sum may be reported a
// single time.
TEST_F(RunnerTest, ReportsTheServersChecksumOnce) {
  const std::string b64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  const std::string hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  auto route = testserver::Route::Generated(3 * detail::kMiB, 2);
  route.headers = {{"Repr-Digest", "sha-256=:" + b64 + ":"}};
  server_.Serve("/sum.bin", route);
  auto runner = MakeRunner();
  ScriptedReporter reporter(downloads_);
  ASSERT_FALSE(runner->Run(base::Context(), MakeJob("/sum.bin", 4), reporter));
  EXPECT_EQ(reporter.sums(), (std::vector<checksum::Sum>{{"sha256", hex}}));
}

TEST_F(RunnerTest, ConnectionsAskBeforeTheFileIsNamed) {
  // The first answer's head gives the size: the other connections send their requests while the
  // file is named and its space taken, and write once the part file is there.
  const int64_t size = 8 * detail::kMiB;
  server_.Serve("/early.bin", testserver::Route::Generated(size, 5));
  auto runner = MakeRunner();
  ScriptedReporter reporter(downloads_);
  bool asked_first = false;
  // The claim is held up until four requests have reached the server. The part file is made only
  // after the claim, so if the connections waited for the file, this would run out after 10
  // seconds and give false.
  reporter.OnClaim([&] { asked_first = server_.WaitForRequests("/early.bin", 4, 10s); });
  ASSERT_FALSE(runner->Run(base::Context(), MakeJob("/early.bin", 4), reporter));
  EXPECT_TRUE(asked_first);
  // The early connections have to wait in transfer::write until createPart sets the file
  // descriptor; the sum shows that no bytes were lost or misplaced on the way.
  EXPECT_EQ(FileSHA256(downloads_ + "/early.bin"), testserver::PatternSHA256Hex(5, size));
  EXPECT_TRUE(reporter.said().empty());
}

TEST_F(RunnerTest, ConnectionsStartedEarlyEndWhenTheFileCantBeMade) {
  // The connections already asking end with the run, quietly (no retries), leaving nothing.
  for (bool claim_fails : {true, false}) {
    SCOPED_TRACE(claim_fails ? "the claim fails" : "too little space");
    // Each round can fail for one reason only: 64 MiB fits on the disk, so the claim is what
    // fails, while 1 PiB doesn't fit and createPart returns before it opens the file.
    const uint64_t size = claim_fails ? 64 * detail::kMiB : uint64_t{1} << 50;
    auto route = testserver::Route::Generated(size, 3);
    // The rate is limited so that the connections are still receiving when the run fails.
    route.throttle = 4 * detail::kMiB;
    server_.Serve("/stop.bin", route);
    auto runner = MakeRunner();
    ScriptedReporter reporter(downloads_);
    if (claim_fails) {
      reporter.FailClaims(base::New("the folder is gone"));
      // Makes sure that the other connections really are under way before the claim fails.
      reporter.OnClaim([&] { server_.WaitForRequests("/stop.bin", 4, 10s); });
    }
    base::Error err = runner->Run(base::Context(), MakeJob("/stop.bin", 4), reporter);
    ASSERT_TRUE(err);
    // Both sides are truth values: the message must be about space in the second round and must
    // not be in the first.
    EXPECT_EQ(err.Message().starts_with("not enough free space"), !claim_fails) << err.Message();
    EXPECT_TRUE(reporter.said().empty());
    EXPECT_FALSE(std::filesystem::exists(PartPath()));
    // saveState writes nothing while there is no open part file, so a state without its data can't
    // be left behind.
    EXPECT_FALSE(std::filesystem::exists(StatePath()));
  }
}

TEST_F(RunnerTest, TooLittleFreeSpaceFailsClearly) {
  auto route = testserver::Route::Generated(uint64_t{1} << 50, 2);  // 1 PiB
  server_.Serve("/huge.bin", route);
  auto runner = MakeRunner();
  ScriptedReporter reporter(downloads_);
  base::Error err = runner->Run(base::Context(), MakeJob("/huge.bin"), reporter);
  ASSERT_TRUE(err);
  // 2^50 bytes divided by the 2^40 of a TB gives 1024. How much is free differs between computers,
  // so only the text before and after that amount is compared.
  EXPECT_TRUE(
      err.Message().starts_with("not enough free space for this file: it needs 1024 TB, and "))
      << err.Message();
  EXPECT_TRUE(err.Message().ends_with(" is free")) << err.Message();
  // The space is compared with the size before the file is opened with O_CREAT, so not even an
  // empty part file appears.
  EXPECT_FALSE(std::filesystem::exists(PartPath()));
}

// createPart preallocates the full size before the first write, so the length of data.part says
// nothing about how much has arrived.
TEST_F(RunnerTest, ThePartFileHasItsFullLengthAtOnce) {
  const int64_t size = 6 * detail::kMiB;
  auto route = testserver::Route::Generated(size, 8);
  // At 1 MiB a second the 6 MiB take about six seconds, so most of the file is still missing at
  // the first report.
  route.throttle = detail::kMiB;
  server_.Serve("/len.bin", route);
  auto runner = MakeRunner();
  ScriptedReporter reporter(downloads_);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::uintmax_t length = 0;
  reporter.OnProgress([&, cancel = cancel](const engine::Progress& p) {
    // Only the first report that counts bytes is measured, from inside the callback while the run
    // goes on; the run is then stopped, as the rest isn't needed.
    if (length == 0 && p.Done > 0) {
      length = std::filesystem::file_size(work_ + "/data.part");
      cancel();
    }
  });
  EXPECT_TRUE(base::Is(runner->Run(ctx, MakeJob("/len.bin", 1), reporter), base::kCanceled));
  EXPECT_EQ(length, static_cast<std::uintmax_t>(size));
}

// A connection's body is gathered into large writes, but a slow one's bytes still reach the part
// file (and a player of it) within moments, not once a whole gathering has arrived.
TEST_F(RunnerTest, ASlowConnectionsBytesReachTheFileSoon) {
  const int64_t size = 2 * detail::kMiB;
  auto route = testserver::Route::Generated(size, 9);
  route.throttle = 64 * 1024;  // a gathering of 256 KiB would take 4 s
  server_.Serve("/slow.bin", route);
  auto runner = MakeRunner();
  ScriptedReporter reporter(downloads_);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  int64_t first_done = 0;
  // The clock starts before the run, so the two seconds below also cover the request and the
  // making of the part file.
  const auto started = base::MonoClock::now();
  base::Duration took{};
  reporter.OnProgress([&, cancel = cancel](const engine::Progress& p) {
    if (first_done == 0 && p.Done > 0) {
      first_done = p.Done;
      took = base::MonoClock::now() - started;
      cancel();
    }
  });
  EXPECT_TRUE(base::Is(runner->Run(ctx, MakeJob("/slow.bin", 1), reporter), base::kCanceled));
  EXPECT_GT(first_done, 0);
  // 128 KiB is two seconds' worth at this rate and half a gathering, so a first write that waited
  // for a full 256 KiB would fail here.
  EXPECT_LT(first_done, 128 * 1024);
  EXPECT_LT(took, 2s);
}

// Whether the final path shows the part file at some moment while the run goes on.
bool WatchLinkWhileRunning(Runner& runner, const engine::Job& job, ScriptedReporter& reporter,
                           const std::string& final_path, const std::string& part) {
  // Atomic because progress of a larger file can be reported from a watch's task, not from the
  // thread that reads the result.
  std::atomic<bool> seen{false};
  reporter.OnProgress([&](const engine::Progress& p) {
    // One sighting is enough and is never taken back: the link is gone once the finished file has
    // taken its place.
    if (p.Done > 0 && watchlink::Shows(final_path, part)) seen = true;
  });
  EXPECT_FALSE(runner.Run(base::Context(), job, reporter));
  return seen;
}

// While the fetch runs, the final path shows data.part so that a player can open it; at the end a
// real file must stand there.
TEST_F(RunnerTest, MediaGetsAWatchLink) {
  const int64_t size = 3 * detail::kMiB;
  auto route = testserver::Route::Generated(size, 3);
  route.throttle = 2 * detail::kMiB;
  server_.Serve("/show/episode.mp4", route);
  auto runner = MakeRunner();
  ScriptedReporter reporter(downloads_);
  const std::string final_path = downloads_ + "/episode.mp4";
  EXPECT_TRUE(WatchLinkWhileRunning(*runner, MakeJob("/show/episode.mp4", 2), reporter, final_path,
                                    PartPath()));
  EXPECT_EQ(FileSHA256(final_path), testserver::PatternSHA256Hex(3, size));
  // A link left here would point into the work folder, which the finished run has deleted.
  EXPECT_FALSE(std::filesystem::is_symlink(final_path));
  EXPECT_FALSE(std::filesystem::exists(work_));
  // The list names the path before the watch link is put there.
  ASSERT_FALSE(reporter.waits().empty());
  EXPECT_TRUE(reporter.waits().front());
}

// Body, rate and connections are those of the video's test, so the file's name is what decides
// against a link.
TEST_F(RunnerTest, OtherFilesGetNoWatchLink) {
  const int64_t size = 3 * detail::kMiB;
  auto route = testserver::Route::Generated(size, 3);
  route.throttle = 2 * detail::kMiB;
  server_.Serve("/a.zip", route);
  auto runner = MakeRunner();
  ScriptedReporter reporter(downloads_);
  const std::string final_path = downloads_ + "/a.zip";
  EXPECT_FALSE(
      WatchLinkWhileRunning(*runner, MakeJob("/a.zip", 2), reporter, final_path, PartPath()));
  EXPECT_EQ(FileSHA256(final_path), testserver::PatternSHA256Hex(3, size));
  EXPECT_EQ(reporter.waits(), (std::vector<bool>{true}));
}

TEST_F(RunnerTest, CaptionsAreWrittenBesideTheVideo) {
  server_.Serve("/talk.mp4", testserver::Route::Body("video bytes", "video/mp4"));
  server_.Serve("/talk.vtt",
                testserver::Route::Body(
                    "WEBVTT\n\n1\n00:01.000 --> 00:02.500 align:start\nHello there\n", "text/vtt"));
  auto runner = MakeRunner();
  engine::Job job = MakeJob("/talk.mp4");
  job.Choice.SubURL = server_.URL("/talk.vtt");
  job.Choice.Subs = "en-US";
  job.Choice.Sidecar = true;
  job.Headers = {{"Referer", "http://127.0.0.1/talks"}};
  ScriptedReporter reporter(downloads_);
  ASSERT_FALSE(runner->Run(base::Context(), job, reporter));
  EXPECT_EQ(ReadFile(downloads_ + "/talk.mp4"), "video bytes");
  EXPECT_EQ(ReadFile(downloads_ + "/talk.en.srt"),
            "1\n00:00:01,000 --> 00:00:02,500\nHello there\n");
  auto fetches = server_.Requests("/talk.vtt");
  ASSERT_EQ(fetches.size(), 1u);
  // The job's headers go along with the captions' request too, not just with the video's.
  EXPECT_EQ(fetches[0].Header("Referer"), "http://127.0.0.1/talks");
  EXPECT_FALSE(std::filesystem::exists(work_));
}

// No route is served for the captions, so the server answers 404. The video is the download; the
// loss of its captions is logged and doesn't fail the run.
TEST_F(RunnerTest, AFailedCaptionFetchLeavesTheFileInPlace) {
  server_.Serve("/talk.mp4", testserver::Route::Body("video bytes", "video/mp4"));
  auto runner = MakeRunner();
  engine::Job job = MakeJob("/talk.mp4");
  job.Choice.SubURL = server_.URL("/missing.vtt");
  ScriptedReporter reporter(downloads_);
  ASSERT_FALSE(runner->Run(base::Context(), job, reporter));
  EXPECT_EQ(ReadFile(downloads_ + "/talk.mp4"), "video bytes");
  bool warned = false;
  for (const auto& r : Logged()) {
    // Other messages may be in the log as well, so only this one is looked at.
    if (r.message != "couldn't keep the subtitle file") continue;
    warned = true;
    EXPECT_EQ(r.level, base::Level::kWarn);
    // Ends the test on a wrong count, so that the indexes below stay within the list.
    ASSERT_EQ(r.attrs.size(), 2u);
    EXPECT_EQ(r.attrs[0].key, "download");
    EXPECT_EQ(r.attrs[0].value, job.URL);
    EXPECT_EQ(r.attrs[1].key, "err");
    EXPECT_EQ(r.attrs[1].value, "the captions' site answered 404");
  }
  // Without this the test would pass when the warning was never logged, as the loop would check
  // nothing.
  EXPECT_TRUE(warned);
}

TEST_F(RunnerTest, AFailedFinishKeepsTheWorkFolder) {
  server_.Serve("/a.bin", testserver::Route::Body("abc"));
  auto runner = MakeRunner();
  // The name is claimed without trouble, and the failure comes only when the finished file is to
  // be put there.
  ScriptedReporter reporter(downloads_ + "/vanished");  // the claimed folder is not there
  base::Error err = runner->Run(base::Context(), MakeJob("/a.bin"), reporter);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().find("no such file or directory") != std::string::npos)
      << err.Message();
  // All the bytes are still in data.part, so a failed last step doesn't cost the fetched file.
  EXPECT_EQ(ReadFile(PartPath()), "abc");
}

TEST_F(RunnerTest, TheFileMovesAcrossFileSystems) {
  // /dev/shm is a separate file system where it exists: the part file is copied there.
  if (!std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  // The process's number keeps test programs that run at the same time out of each other's
  // folders.
  const std::string other = "/dev/shm/zorv-httpdl-" + std::to_string(::getpid());
  std::filesystem::create_directories(other);
  server_.Serve("/far.bin", testserver::Route::Generated(2 * detail::kMiB, 4));
  auto runner = MakeRunner();
  ScriptedReporter reporter(other);
  base::Error err = runner->Run(base::Context(), MakeJob("/far.bin"), reporter);
  // The sum is taken and the folder removed before the first ASSERT, which would leave the test at
  // once and keep the files in /dev/shm.
  std::string sha = FileSHA256(other + "/far.bin");
  std::filesystem::remove_all(other);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(sha, testserver::PatternSHA256Hex(4, 2 * detail::kMiB));
  EXPECT_FALSE(std::filesystem::exists(work_));
}

TEST_F(RunnerTest, AStoppedRunEndsPromptly) {
  auto route = testserver::Route::Generated(64 * detail::kMiB, 2);
  // 64 MiB at this rate can't be finished before the cancel, even over four connections.
  route.throttle = detail::kMiB;
  server_.Serve("/slow.bin", route);
  // Longer than the 20 seconds waited below, so a run that ends in time can't owe it to the stall
  // limit.
  auto runner = MakeRunner([](Options& o) { o.Stall = 30s; });
  ScriptedReporter reporter(downloads_);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error result;
  // A thread can't be joined with a time limit; the future made from this promise can be waited
  // for with one.
  std::promise<void> ended;
  auto end = ended.get_future();
  std::thread run([&, ctx = ctx] {
    result = runner->Run(ctx, MakeJob("/slow.bin", 4), reporter);
    ended.set_value();
  });
  ASSERT_TRUE(server_.WaitForRequests("/slow.bin", 4, 10s));
  cancel();
  // Ended by the cancel, not by the 30 s stall limit.
  EXPECT_EQ(end.wait_for(20s), std::future_status::ready);
  // The thread writes result and uses locals of this test, so it has to be over before result is
  // read.
  run.join();
  EXPECT_TRUE(base::Is(result, base::kCanceled)) << result.Message();
  // A stopped run saves its state on the way out, which lets the next run go on from there.
  EXPECT_TRUE(std::filesystem::exists(StatePath()));
}

}  // namespace
}  // namespace zorv::httpdl::testing
