// The page resolver with a fake resolver and a next runner that records the job it gets.
#include "pagedl/pagedl.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "testserver/testserver.hpp"

namespace zorv::pagedl {
namespace {

using namespace std::chrono_literals;

// Stands in for the runner that does the download: it keeps each job it is handed and reports
// success. A test can so check what was passed on and, by an empty list, that nothing was.
class Next : public engine::Runner {
 public:
  base::Error Run(const base::Context&, engine::Job job, engine::Reporter&) override {
    jobs.push_back(std::move(job));
    return {};
  }
  std::vector<engine::Job> jobs;
};

// A test sets answer before it runs a job that needs resolving, as calling an empty std::function
// throws. The request is noted before answer runs, so it is on record even when the answer is a
// failure.
class Fake : public Resolver {
 public:
  std::function<base::Result<Source>(const base::Context&, const Request&)> answer;
  std::vector<Request> asked;
  base::Result<Source> Resolve(const base::Context& ctx, const Request& request) override {
    asked.push_back(request);
    return answer(ctx, request);
  }
};

// Keeps the links and the stage texts, in the order they came; the other reports are dropped, as
// no test here looks at them.
class Recorder : public engine::Reporter {
 public:
  void Checksum(const checksum::Sum&) override {}
  base::Result<std::string> ClaimPath(std::string_view) override { return ""; }
  void Note(std::string_view) override {}
  void Progress(const engine::Progress&) override {}
  void Readable(std::shared_ptr<engine::Readable>) override {}
  void Relinked(const engine::Link& link) override { relinks.push_back(link); }
  void Said(std::string_view) override {}
  void Stage(std::string_view text) override { stages.emplace_back(text); }
  void StageProgress(int64_t, int64_t) override {}
  void Titled(std::string_view) override {}
  std::vector<engine::Link> relinks;
  std::vector<std::string> stages;
};

// Waits for its context and gives it back as the resolver's failure, as a browser resolve does.
base::Result<Source> WaitForEnd(const base::Context& ctx, const Request& request) {
  // Blocks until ctx ends, so a run whose context had no time limit would hang here.
  ctx.Wait();
  return base::Fail(BrowserError(ctx.Err(), request));
}

// The runner shares the two fakes with the rig, so what a test reads from them afterwards is what
// the runner did to them.
struct Rig {
  std::shared_ptr<Fake> resolver = std::make_shared<Fake>();
  std::shared_ptr<Next> next = std::make_shared<Next>();
  Recorder rec;
  Runner runner;
  explicit Rig(bool files = false) {
    runner.Resolver = resolver;
    runner.Next = next;
    runner.Files = files;
    // Short limits let the timeout cases end after 100 or 200 ms. The texts expected in Failures
    // still say 10 minutes, so those don't follow these values.
    runner.Limits = {.Find = 100ms, .Show = 200ms};
  }
};

TEST(PageRunner, PassesAJobWithoutResolvingStraightOn) {
  Rig s;
  engine::Job job{.URL = "http://127.0.0.1/v.mp4", .Title = "t"};
  // An Error counts as true when it holds a failure, so EXPECT_FALSE on a run means that it
  // succeeded.
  EXPECT_FALSE(s.runner.Run(base::Context(), job, s.rec));
  ASSERT_EQ(s.next->jobs.size(), 1u);
  EXPECT_EQ(s.next->jobs[0].URL, job.URL);
  EXPECT_TRUE(s.resolver->asked.empty());
  EXPECT_TRUE(s.rec.stages.empty());
}

TEST(PageRunner, HandsTheResolvedAddressOn) {
  Rig s;
  s.resolver->answer = [](const base::Context&, const Request&) -> base::Result<Source> {
    return Source{.URL = "http://127.0.0.1/media.m3u8",
                  .Headers = {{"Referer", "http://127.0.0.1/page"}},
                  .Cookies = {{.Name = "s", .Value = "1", .Domain = "127.0.0.1"}},
                  .Tags = {.Title = "other", .Artist = "Band"},
                  .Caught = true};
  };
  // The job has the title "Song" but no artist, while the answer brings the title "other" and the
  // artist "Band". The tags checked below must keep what the job had and take from the answer only
  // what it lacked.
  engine::Job job{.URL = "http://127.0.0.1/page",
                  .Resolve = true,
                  .Meta = {.Tags = {.Title = "Song"}},
                  .Headers = {{"X-Old", "1"}},
                  .Path = "/d/Song.mp4",
                  .Length = 90.5};
  EXPECT_FALSE(s.runner.Run(base::Context(), job, s.rec));
  ASSERT_EQ(s.resolver->asked.size(), 1u);
  const Request& r = s.resolver->asked[0];
  EXPECT_EQ(r.Page, "http://127.0.0.1/page");
  // The path comes first when the name is sought: "/d/Song.mp4" gives "Song.mp4".
  EXPECT_EQ(r.Name, "Song.mp4");
  // The job counts its length in seconds, so 90.5 has to arrive as 90500 ms with the half second
  // kept.
  EXPECT_EQ(r.Length, 90500ms);
  EXPECT_FALSE(r.File);
  ASSERT_EQ(s.next->jobs.size(), 1u);
  const engine::Job& got = s.next->jobs[0];
  EXPECT_EQ(got.URL, "http://127.0.0.1/media.m3u8");
  // The address is now the media itself, so the wish to have it resolved must not travel on with
  // it.
  EXPECT_FALSE(got.Resolve);
  // The whole map is compared: the answer's headers replace the job's, and "X-Old" must be gone.
  EXPECT_EQ(got.Headers,
            (std::map<std::string, std::string>{{"Referer", "http://127.0.0.1/page"}}));
  ASSERT_EQ(got.Cookies.size(), 1u);
  EXPECT_EQ(got.Meta.Tags.Title, "Song");
  EXPECT_EQ(got.Meta.Tags.Artist, "Band");
  // Caught is set in the answer, which is what makes the runner report the address as a new link.
  ASSERT_EQ(s.rec.relinks.size(), 1u);
  EXPECT_EQ(s.rec.relinks[0].URL, "http://127.0.0.1/media.m3u8");
  // The empty text at the end takes the stage away again once the resolve is over.
  EXPECT_EQ(s.rec.stages, (std::vector<std::string>{"Finding the stream", ""}));
}

TEST(PageRunner, AnAnswerNotCaughtLiveIsNoFreshLinkAndEmptyHeadersReplace) {
  Rig s;
  s.resolver->answer = [](const base::Context&, const Request&) -> base::Result<Source> {
    return Source{.URL = "http://127.0.0.1/song.m4a"};
  };
  // Caught stays at its default of false in this answer, so no link is reported. The answer has no
  // headers either, and that empty map still has to wipe out the job's "A".
  engine::Job job{.URL = "http://127.0.0.1/page", .Resolve = true, .Headers = {{"A", "b"}}};
  EXPECT_FALSE(s.runner.Run(base::Context(), job, s.rec));
  EXPECT_TRUE(s.rec.relinks.empty());
  EXPECT_TRUE(s.next->jobs[0].Headers.empty());
}

TEST(PageRunner, PicksCaptionsFromThePageOnlyWhenNoneAreGiven) {
  testserver::Server server;
  server.Serve("/de.vtt", testserver::Route::Body("WEBVTT\n\n00:00.000 --> 00:01.000\nHallo\n"));
  Rig s;
  s.resolver->answer = [&](const base::Context&, const Request&) -> base::Result<Source> {
    return Source{.URL = "http://127.0.0.1/v.mp4",
                  .Captions = {{.URL = server.URL("/en.vtt"), .Lang = "en"},
                               {.URL = server.URL("/de.vtt"), .Lang = "de-DE"}}};
  };
  // The wish "de" has to find the track marked "de-DE", although the codes differ and the English
  // track comes first.
  engine::Job job{.URL = "http://127.0.0.1/page", .Resolve = true, .Choice = {.Subs = "de"}};
  EXPECT_FALSE(s.runner.Run(base::Context(), job, s.rec));
  EXPECT_EQ(s.next->jobs[0].Choice.SubURL, server.URL("/de.vtt"));

  // Run takes its job by value, so this one still has the page address and Resolve set and can be
  // run again. With a subtitle address of its own, the page's captions must not replace it.
  job.Choice.SubURL = "http://127.0.0.1/given.srt";
  EXPECT_FALSE(s.runner.Run(base::Context(), job, s.rec));
  EXPECT_EQ(s.next->jobs[1].Choice.SubURL, "http://127.0.0.1/given.srt");
}

TEST(PageRunner, Failures) {
  {
    // A Runner starts with no Resolver. The failure must then be an Unfound for the caller to
    // recognise by type, with ErrNoBrowser still to be found inside it.
    Runner none;
    none.Next = std::make_shared<Next>();
    Recorder rec;
    base::Error err =
        none.Run(base::Context(), {.URL = "http://127.0.0.1/p", .Resolve = true}, rec);
    ASSERT_NE(base::As<engine::Unfound>(err), nullptr);
    EXPECT_TRUE(base::Is(err, ErrNoBrowser));
  }
  struct Case {
    bool show, files;
    std::string stage, text;
  };
  // The first case runs into the Find limit and gets the text of ErrNotPlayed. The other two have
  // Show set and run into the Show limit, and there Files decides whether the texts speak of a
  // video or of a link.
  std::vector<Case> cases = {
      {false, false, "Finding the stream", "the page didn't play the video by itself"},
      {true, false, "Waiting for the video to play in your browser",
       "the video didn't play on its page within 10 minutes"},
      {true, true, "Waiting for its link to be clicked in your browser",
       "its link wasn't clicked on the page within 10 minutes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    Rig s(c.files);
    s.resolver->answer = WaitForEnd;
    base::Error err = s.runner.Run(
        base::Context(), {.URL = "http://127.0.0.1/p", .Resolve = true, .Show = c.show}, s.rec);
    ASSERT_NE(base::As<engine::Unfound>(err), nullptr) << err.Message();
    EXPECT_EQ(err.Message(), c.text);
    // The stage is cleared after a failure too, so no waiting text stays behind.
    EXPECT_EQ(s.rec.stages, (std::vector<std::string>{c.stage, ""}));
    // A failed resolve must not hand the page address on to be downloaded as if it were the media.
    EXPECT_TRUE(s.next->jobs.empty());
  }
  {
    Rig s;
    s.resolver->answer = [](const base::Context&, const Request& r) -> base::Result<Source> {
      return base::Fail(BrowserError(ErrNoBrowser, r));
    };
    base::Error err =
        s.runner.Run(base::Context(), {.URL = "http://127.0.0.1/p", .Resolve = true}, s.rec);
    EXPECT_TRUE(base::Is(err, ErrNoBrowser));
    EXPECT_EQ(err.Message(), "no browser with Zorv's extension is open");
  }
  {
    Rig s;
    // Find is raised to 10 s so that the caller's deadline of 100 ms ends the wait first. That has
    // to come back as the deadline error and not as an Unfound, unlike the runner's own limit in
    // the cases above.
    s.runner.Limits.Find = 10s;
    s.resolver->answer = WaitForEnd;
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 100ms);
    base::Error err = s.runner.Run(ctx, {.URL = "http://127.0.0.1/p", .Resolve = true}, s.rec);
    EXPECT_EQ(base::As<engine::Unfound>(err), nullptr);
    EXPECT_TRUE(base::Is(err, base::kDeadlineExceeded));
    auto [stopped, stop] = base::WithCancel(base::Context());
    stop();
    // A cancelled context is given to BrowserError directly: the cancel must come out as it went
    // in, with no Unfound around it.
    EXPECT_TRUE(base::Is(BrowserError(stopped.Err(), {}), base::kCanceled));
    EXPECT_EQ(base::As<engine::Unfound>(BrowserError(stopped.Err(), {})), nullptr);
  }
  {
    Rig s;
    s.resolver->answer = [](const base::Context&, const Request& r) -> base::Result<Source> {
      return base::Fail(BrowserError(base::New("the tab was closed"), r));
    };
    base::Error err = s.runner.Run(
        base::Context(), {.URL = "http://127.0.0.1/p", .Resolve = true, .Show = true}, s.rec);
    // An error that BrowserError has no text for keeps its own message, even inside the Unfound.
    EXPECT_EQ(err.Message(), "the tab was closed");
    EXPECT_NE(base::As<engine::Unfound>(err), nullptr);
  }
}

}  // namespace
}  // namespace zorv::pagedl
