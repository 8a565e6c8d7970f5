/*
 * Runs add requests through a real engine with fake runners and checks the returned download, the
 * list and the events sent. Most tests put their downloads in queue "q", where nothing starts, so
 * the status right after adding can be compared without a race. Tests that need a download to
 * finish or fail use the default queue, give the runner an outcome and wait for the status.
 * Settings are changed before Start, and events are drained from a subscription made before the
 * adds under test. Kind guessing and site matching are tested directly, without an engine.
 */
#include <gtest/gtest.h>

#include "engine/engine.hpp"
#include "engine/queue_control.hpp"
#include "engine/test_helpers.hpp"

namespace zorv::engine {
namespace {

using testing::EngineTest;

class AddTest : public EngineTest {
 protected:
  // The base SetUp has to come first, as the settings and the runner are changed after it.
  void SetUp() override {
    EngineTest::SetUp();
    settings_.Queues = {testing::Queue("main", 3), testing::Queue("q", 3)};
    // Nothing runs unless a test asks: downloads stay "queued" in the stopped queue "q".
    runner_->SetDefault(FakeRunner::UntilCancelled());
  }
  AddRequest InStopped(const std::string& url) {
    AddRequest r = Request(url);
    r.Queue = "q";
    return r;
  }
};

// Every refusal has to leave no trace: after all cases the list is empty and no event was sent.
TEST_F(AddTest, RefusedRequests) {
  Start();
  auto sub = engine_->Subscribe();
  struct Case {
    std::string what;
    AddRequest r;
    base::Error want;
  };
  auto with = [&](std::string url, auto fill) {
    AddRequest r = Request(url);
    fill(r);
    return r;
  };
  std::vector<Case> cases = {
      {"ftp", Request("ftp://example.test/a.zip"), ErrNeedAddress},
      {"no address", Request("just some words"), ErrNeedAddress},
      {"no host", Request("https:///a.zip"), ErrNeedAddress},
      {"clip backwards",
       with("https://example.test/v",
            [](AddRequest& r) {
              r.Choice.Clip = {30, 10};
            }),
       ErrBadClip},
      {"clip past the video's end",
       with("https://example.test/v",
            [](AddRequest& r) {
              // The end, 70, is past 60 plus the one second allowed for rounding.
              r.Choice.Clip = {10, 70};
              r.Length = 60;
            }),
       ErrClipPastEnd},
      {"clip from the video's end",
       with("https://example.test/v",
            [](AddRequest& r) {
              // The end would pass within the rounding second, but a clip starting at the very end
              // has nothing in it.
              r.Choice.Clip = {60, 61};
              r.Length = 60;
            }),
       ErrClipPastEnd},
      {"clip past a day, the length unknown",
       with("https://example.test/v",
            [](AddRequest& r) {
              // Length stays 0, meaning unknown, so the limit of one day applies instead of the
              // video's end.
              r.Choice.Clip = {0, 1.2e29};
            }),
       ErrClipTooLate},
      {"relative folder",
       with("https://example.test/a.zip", [](AddRequest& r) { r.Directory = "../elsewhere"; }),
       ErrFolderNotFull},
  };
  for (const Case& c : cases) {
    auto got = engine_->Add(c.r);
    ASSERT_FALSE(got) << c.what;
    EXPECT_TRUE(base::Is(got.error(), c.want)) << c.what << ": " << got.error().Message();
  }
  // The wording is pinned too, not just which error it is.
  EXPECT_EQ(ErrNeedAddress.Message(), "need an http or https address");
  EXPECT_EQ(ErrBadClip.Message(), "a clip has to end after it starts");
  EXPECT_TRUE(engine_->List().empty());
  EXPECT_TRUE(testing::Drain(*sub.Events).empty());
}

TEST_F(AddTest, ClipsWithinTheVideo) {
  Start();
  struct Case {
    clip::Range clip;
    double length;
  };
  const Case cases[] = {
      {{0, 60.5}, 60},            // the end, as a player rounds it
      {{86000, 86400}, 0},        // the length unknown: within a day
      {{86400, 87000}, 90000.5},  // a video longer than a day
  };
  for (const Case& c : cases) {
    // The clip's end goes into the address so that each case has its own link and can't be taken
    // for a repeat of the one before.
    AddRequest r = InStopped("https://example.test/v" + std::to_string(c.clip.To));
    r.Choice.Clip = c.clip;
    r.Length = c.length;
    auto got = engine_->Add(r);
    EXPECT_TRUE(got) << c.clip.To << ": " << got.error().Message();
  }
}

// The address alone would be http, which has a runner here. The clip turns it into a stream, which
// has none, so the refusal shows that the kind is settled before the runners are checked.
TEST_F(AddTest, NoRunnerForTheKind) {
  auto o = MakeOptions();
  o.Runners = {{"http", runner_}};
  engine_ = Engine::New(o);
  AddRequest r = Request("https://example.test/a.zip");
  r.Choice.Clip = {5, 10};  // a clip makes it a stream
  auto got = engine_->Add(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "this kind of address can't be downloaded yet");
}

TEST(GuessKind, ByThePathOnly) {
  EXPECT_EQ(detail::guessKind("https://example.test/live/INDEX.M3U8?x=1"), "stream");
  EXPECT_EQ(detail::guessKind("https://example.test/v.mpd"), "stream");
  EXPECT_EQ(detail::guessKind("https://example.test/v.ism/Manifest"), "stream");
  EXPECT_EQ(detail::guessKind("https://example.test/get?file=a.m3u8"), "http");
  EXPECT_EQ(detail::guessKind("https://example.test/a.zip"), "http");
}

// The first pair differs in scheme, letter case and path and still matches; the second differs
// only by the port. Two equal relative addresses have no host and don't match.
TEST(SameSite, HostAndPortIgnoringCase) {
  EXPECT_TRUE(detail::sameSite("https://Example.TEST:8080/a", "http://example.test:8080/b"));
  EXPECT_FALSE(detail::sameSite("https://example.test:8080/a", "https://example.test/b"));
  EXPECT_FALSE(detail::sameSite("/relative", "/relative"));
}

TEST_F(AddTest, NewDownloadFields) {
  Start();
  AddRequest r = InStopped("https://example.test/files/a.zip");
  r.Title = "A";
  r.Filename = "we/ird:name.zip";
  r.Size = 100;
  // Given with a label and in capitals; the download keeps the algorithm and the lowercase digits.
  r.Checksum = "SHA-256: " + std::string(64, 'F');
  r.Headers = {{"Referer", "https://example.test/"}};
  Download d = Added(r);
  EXPECT_EQ(d.ID.size(), 12u);
  EXPECT_EQ(d.Work.size(), 32u);
  EXPECT_EQ(d.Kind, "http");
  EXPECT_EQ(d.Status, "queued");
  EXPECT_EQ(d.Directory, settings_.DownloadDir);
  EXPECT_EQ(d.Filename, "we ird name.zip");
  EXPECT_EQ(d.Queue, "q");
  EXPECT_EQ(d.Position, 1);
  EXPECT_FALSE(d.Estimated);
  EXPECT_TRUE(d.Resumable);
  EXPECT_FALSE(d.Created.IsZero());
  EXPECT_EQ(d.Check.Algo.String(), "sha256");
  EXPECT_EQ(d.Check.Want, std::string(64, 'f'));
  EXPECT_EQ(d.Check.From, "page");

  // An unreadable checksum must not refuse the download. This one is also a stream with a known
  // size, so its size counts as estimated, unlike the http download above.
  AddRequest bad = InStopped("https://example.test/files/b.zip");
  bad.Checksum = "not a checksum";
  bad.Kind = "stream";
  bad.Size = 5;
  Download b = Added(bad);
  EXPECT_FALSE(b.Check.Found());
  EXPECT_TRUE(b.Estimated);
  EXPECT_EQ(b.Position, 2);
  EXPECT_EQ(engine_->List().front().ID, b.ID);  // the newest first
}

TEST_F(AddTest, FileNames) {
  Start();
  struct Case {
    std::string what;
    std::string url, kind, filename, title;
    clip::Range clip;
    std::string want;
  };
  // In the clip cases the kind is left empty and the address would give http, so the "stream"
  // checked below comes from the clip. The times read as minutes and seconds, with hours in front
  // when needed: 3725 seconds is 1.02.05.
  std::vector<Case> cases = {
      {"stream drops a media extension",
       "https://example.test/1",
       "stream",
       "Song.MP4",
       "",
       {},
       "Song"},
      {"http keeps it", "https://example.test/2", "http", "Song.mp4", "", {}, "Song.mp4"},
      {"clip from the title",
       "https://example.test/3",
       "",
       "",
       "AC/DC live",
       {75, 130},
       "AC DC live (1.15-2.10)"},
      {"clip without name or title",
       "https://example.test/4",
       "",
       "",
       "",
       {0, 3725},
       "Clip (0.00-1.02.05)"},
  };
  for (const Case& c : cases) {
    AddRequest r = InStopped(c.url);
    r.Kind = c.kind;
    r.Filename = c.filename;
    r.Title = c.title;
    r.Choice.Clip = c.clip;
    Download d = Added(r);
    EXPECT_EQ(d.Filename, c.want) << c.what;
    if (c.clip.IsSet()) {
      EXPECT_EQ(d.Kind, "stream") << c.what;
    }
  }
  AddRequest zero = InStopped("https://example.test/5");
  zero.Choice.Clip = {0, 0};
  EXPECT_EQ(Added(zero).Kind, "http");  // 0 to 0 is no clip
}

// Lyrics are not part of the duplicate rule but the format is: changing the first updates the same
// download, changing the second makes another. Three adds therefore give two "added" events.
TEST_F(AddTest, SameLinkIsTheSameDownload) {
  Start();
  auto sub = engine_->Subscribe();
  AddRequest r = InStopped("https://example.test/v");
  r.Choice.Format = "best";
  auto first = engine_->Add(r);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->Existed);
  r.Choice.Lyrics = "lrc";
  auto again = engine_->Add(r);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Existed);
  EXPECT_EQ(again->Download.ID, first->Download.ID);
  EXPECT_EQ(again->Download.Choice.Lyrics, "lrc");  // a duplicate add replaces the lyrics choice

  r.Choice.Format = "worst";
  auto other = engine_->Add(r);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->Existed);
  EXPECT_EQ(engine_->List().size(), 2u);
  auto events = testing::Drain(*sub.Events);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Kind, "added");
  EXPECT_EQ(events[1].Kind, "added");
}

TEST_F(AddTest, FinishedOrFailedLinksAreAddedAgain) {
  runner_->Set("https://example.test/ok", FakeRunner::Finish("ok.bin"));
  runner_->Set("https://example.test/bad", FakeRunner::Fail(base::New("boom")));
  Start();
  Download ok = Added(Request("https://example.test/ok"));
  Download bad = Added(Request("https://example.test/bad"));
  // Both must have ended before they are added again; while still queued or downloading, the
  // second add would return the same download.
  ASSERT_TRUE(WaitStatus(ok.ID, "done"));
  ASSERT_TRUE(WaitStatus(bad.ID, "error"));
  auto again_ok = engine_->Add(Request("https://example.test/ok"));
  auto again_bad = engine_->Add(Request("https://example.test/bad"));
  EXPECT_FALSE(again_ok->Existed);
  EXPECT_FALSE(again_bad->Existed);
  EXPECT_NE(again_ok->Download.ID, ok.ID);
}

TEST_F(AddTest, AddingAPausedLinkAgainResumesIt) {
  Start();
  AddRequest r = InStopped("https://example.test/p");
  r.Paused = true;
  Download d = Added(r);
  EXPECT_EQ(d.Status, "paused");
  EXPECT_EQ(engine_->Add(r)->Download.Status, "paused");  // a paused request leaves it paused
  r.Paused = false;
  auto again = engine_->Add(r);
  EXPECT_TRUE(again->Existed);
  EXPECT_EQ(again->Download.Status, "queued");
}

// Follows the relinking path: the failed stream matches by page, title, label and choice, takes
// the new link, goes to paused with its error cleared, and is then resumed by the same add.
TEST_F(AddTest, AFailedStreamTakesANewLinkFromItsPage) {
  runner_->SetDefault(FakeRunner::Fail(NewRefused(403, false, "forbidden")));
  Start();
  AddRequest r = Request("https://cdn.example.test/old.m3u8");
  r.Page = "https://site.example.test/watch?v=1";
  r.Title = "Film";
  r.Label = "720p";
  Download d = Added(r);
  ASSERT_TRUE(WaitStatus(d.ID, "error"));

  // The queue is stopped before the second add so that the resumed download stays "queued" and can
  // be checked.
  runner_->SetDefault(FakeRunner::UntilCancelled());
  engine_->Queues().StopQueue("main");
  // A copy, so that page, title and label stay equal. A different title, for example, would make a
  // second download.
  AddRequest fresh = r;
  fresh.URL = "https://cdn.example.test/new.m3u8";
  fresh.Headers = {{"Referer", "https://site.example.test/"}};
  auto got = engine_->Add(fresh);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Existed);
  EXPECT_EQ(got->Download.ID, d.ID);
  EXPECT_EQ(got->Download.URL, fresh.URL);
  EXPECT_EQ(got->Download.Status, "queued");
  EXPECT_EQ(got->Download.Error, "");
  EXPECT_EQ(got->Download.Headers, fresh.Headers);
  EXPECT_EQ(engine_->List().size(), 1u);
  auto said = engine_->Activity(d.ID);
  ASSERT_TRUE(said);
  bool told = false;
  for (const Said& s : *said)
    told |= s.Text == "Given a new link, as its video was downloaded again";
  EXPECT_TRUE(told);
}

TEST_F(AddTest, PendingPausedAndThere) {
  settings_.Ask = true;
  Start();
  AddRequest r = InStopped("https://example.test/1");
  r.AskIfThere = true;
  r.Filename = "x.bin";
  // Asking for a place comes before looking for a taken name, so AskIfThere has no effect until
  // the request is confirmed.
  EXPECT_EQ(Added(r).Status, "pending");
  AddRequest confirmed = InStopped("https://example.test/2");
  confirmed.Confirmed = true;
  EXPECT_EQ(Added(confirmed).Status, "queued");
  AddRequest paused = InStopped("https://example.test/3");
  paused.Paused = true;
  // Not confirmed, yet not pending: paused is decided first.
  EXPECT_EQ(Added(paused).Status, "paused");
}

// Captions are set for caught pages and streams. Sound-only choices, plain files and requests with
// captions off must keep Subs empty even though the settings name a language.
TEST_F(AddTest, CaptionsDefaults) {
  settings_.Captions = {.How = "srt", .Language = "de"};
  Start();
  AddRequest caught = InStopped("https://example.test/watch/1");
  caught.Caught = true;
  Download d = Added(caught);
  EXPECT_EQ(d.Choice.Subs, "de");
  EXPECT_TRUE(d.Choice.Sidecar);
  EXPECT_TRUE(d.Choice.SubsIfAny);

  AddRequest sound = InStopped("https://example.test/watch/2");
  sound.Caught = true;
  sound.Choice.Format = "ba[ext=m4a]";
  EXPECT_EQ(Added(sound).Choice.Subs, "");
  AddRequest audio = InStopped("https://example.test/watch/3");
  audio.Caught = true;
  audio.Choice.Audio = "mp3";
  EXPECT_EQ(Added(audio).Choice.Subs, "");
  AddRequest plain = InStopped("https://example.test/a.zip");
  EXPECT_EQ(Added(plain).Choice.Subs, "");
  AddRequest off = InStopped("https://example.test/watch/4");
  off.Caught = true;
  off.Choice.Captions = "off";
  EXPECT_EQ(Added(off).Choice.Subs, "");
  // A stream gets the default without being caught. Its own "file" mode replaces the settings'
  // "srt", so the language still comes from the settings but there is no sidecar.
  AddRequest file = InStopped("https://example.test/watch/5");
  file.Kind = "stream";
  file.Choice.Captions = "file";
  Download f = Added(file);
  EXPECT_EQ(f.Choice.Subs, "de");
  EXPECT_FALSE(f.Choice.Sidecar);
}

TEST_F(AddTest, AddManyCountsAndSendsOneReset) {
  Start();
  auto sub = engine_->Subscribe();
  Added(InStopped("https://example.test/there"));
  // Clears the event of the add above, so that only the batch's own events are counted.
  testing::Drain(*sub.Events);

  auto got = engine_->AddMany({InStopped("https://example.test/a"),
                               InStopped("https://example.test/there"),
                               InStopped("https://example.test/b")});
  EXPECT_FALSE(got.Err);
  EXPECT_EQ(got.Added, 2);
  EXPECT_EQ(got.Existed, 1);
  auto events = testing::Drain(*sub.Events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Kind, "reset");

  // The second request fails, so the first stays and the third is never tried. The list then holds
  // four: "there", "a", "b" and "c". The reset is sent even though the batch ended early.
  auto bad = engine_->AddMany({InStopped("https://example.test/c"), Request("no address"),
                               InStopped("https://example.test/d")});
  EXPECT_EQ(bad.Added, 1);
  EXPECT_EQ(bad.Existed, 0);
  EXPECT_EQ(bad.Err.Message(), "need an http or https address");
  EXPECT_EQ(engine_->List().size(), 4u);
  events = testing::Drain(*sub.Events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Kind, "reset");

  // An empty batch returns before taking the lock and sends no reset.
  auto none = engine_->AddMany({});
  EXPECT_EQ(none.Added + none.Existed, 0);
  EXPECT_TRUE(testing::Drain(*sub.Events).empty());
}

// The two calls refuse at different points: Add plans the request first, so it needs a valid
// address to reach this error, while AddMany checks before planning any of its requests for
// adding.
TEST_F(AddTest, AfterShutdown) {
  Start();
  engine_->Shutdown(base::Context());
  auto got = engine_->Add(Request("https://example.test/a"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "engine is shut down");
  EXPECT_EQ(engine_->AddMany({Request("https://example.test/a")}).Err.Message(),
            "engine is shut down");
}

}  // namespace
}  // namespace zorv::engine
