/*
 * Checks how a refused or missing link turns into an expired download, and how a fresh link brings
 * it back. Two plain tests call the text and eligibility rules directly; the fixture tests run an
 * engine against a fake runner whose outcome is set per address or by default. Those outcomes are
 * set before the engine starts or a run is relaunched, because the next run picks them up. The
 * tests then wait for a status and read the stored error, the expired flag or the list of started
 * jobs.
 */
#include <gtest/gtest.h>

#include "engine/actions.hpp"
#include "engine/download_actions.hpp"
#include "engine/engine.hpp"
#include "engine/test_helpers.hpp"

namespace zorv::engine {
namespace {

using testing::EngineTest;
using testing::WaitUntil;
using namespace std::chrono_literals;

// Order matters where several rules could match: the 403 case is both fresh and partway, and the
// fresh text wins. A wrong link keeps its own message whatever the flags, and a replayed run
// changes the text only when nothing was found, not when the site refused.
TEST(ExpiredText, FollowsTheFirstRuleThatApplies) {
  base::Error unfound = NewUnfound(base::New("the page has no video"));
  struct Case {
    base::Error err;
    bool fresh, recaught;
    std::string text;
  } cases[] = {
      {unfound, false, true, "the link expired, and the page has no video"},
      {unfound, false, false, "the page has no video"},
      {NewWrongLink("the file changed"), true, true, "the file changed"},
      {NewRefused(403, true, "forbidden"), true, false,
       "the site refused even a fresh link from the page (HTTP 403)"},
      {NewRefused(410, true, "gone"), false, false,
       "the link expired: the site refuses it now (HTTP 410)"},
      {NewRefused(410, false, "gone"), false, true,
       "the site refused the link (HTTP 410), which may have expired"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::expiredText(c.err, c.fresh, c.recaught), c.text);
}

TEST(Refreshable, ByKindAndStatus) {
  Download d;
  d.Status = "paused";
  d.Kind = "http";
  d.URL = "https://example.test/a.bin";
  EXPECT_TRUE(Refreshable(d));
  d.Kind = "stream";
  d.URL = "https://example.test/watch?v=1";
  EXPECT_FALSE(Refreshable(d));
  // The stream kind alone is not enough; the address itself must look like a stream, and an
  // upper-case extension still counts.
  d.URL = "https://example.test/x/master.M3U8";
  EXPECT_TRUE(Refreshable(d));
  d.URL = "https://example.test/watch?v=1";
  d.Caught = true;
  EXPECT_TRUE(Refreshable(d));
  // Status is tested before anything else, so even a caught link is turned down once the download
  // is done.
  d.Status = "done";
  EXPECT_FALSE(Refreshable(d));
}

class FreshTest : public EngineTest {};

TEST_F(FreshTest, RefusalAfterBytesExpiresTheLink) {
  runner_->SetDefault(FakeRunner::Fail(NewRefused(410, true, "gone")));
  Start();
  std::string id = Added(Request("https://example.test/file.bin")).ID;
  ASSERT_TRUE(WaitStatus(id, "error"));
  auto d = engine_->Get(id);
  EXPECT_EQ(d->Error, "the link expired: the site refuses it now (HTTP 410)");
  EXPECT_TRUE(d->Expired);
  runner_->SetDefault(FakeRunner::Finish("file.bin"));
  // An empty error converts to false, so ASSERT_FALSE here means the call succeeded.
  ASSERT_FALSE(engine_->Actions().Resume(id));
  ASSERT_TRUE(WaitStatus(id, "done"));
  EXPECT_FALSE(engine_->Get(id)->Expired);
}

TEST_F(FreshTest, RefusedCaughtStreamIsReplayedThroughItsPageOnce) {
  const std::string link = "https://example.test/caught/video.m3u8";
  const std::string page = "https://example.test/watch";
  runner_->Set(link, FakeRunner::Fail(NewRefused(403, false, "forbidden")));
  // The page keeps giving a link that is refused, without reporting it as fresh.
  runner_->Set(page, FakeRunner::Fail(NewRefused(403, false, "forbidden")));
  Start();
  AddRequest r = Request(link);
  r.Page = page;
  r.Caught = true;
  std::string id = Added(r).ID;
  ASSERT_TRUE(WaitStatus(id, "error"));
  // The first refusal replays the page; the second finds the run already marked as a replay, so it
  // expires instead. A third entry here would mean the loop guard had failed.
  EXPECT_EQ(runner_->Started(), (std::vector<std::string>{link, page}));
  auto d = engine_->Get(id);
  EXPECT_TRUE(d->Expired);
  EXPECT_EQ(d->Error, "the site refused the link (HTTP 403), which may have expired");
}

TEST_F(FreshTest, ReplayWhosePageGivesNoLinkSaysWhy) {
  const std::string link = "https://example.test/caught/video.m3u8";
  const std::string page = "https://example.test/watch";
  runner_->Set(link, FakeRunner::Fail(NewRefused(403, false, "forbidden")));
  // Not a refusal, so it can't trigger another replay; it goes straight to expiry, where the
  // replay mark adds "the link expired, and".
  runner_->Set(page, FakeRunner::Fail(NewUnfound(base::New("the video is private"))));
  Start();
  AddRequest r = Request(link);
  r.Page = page;
  r.Caught = true;
  std::string id = Added(r).ID;
  ASSERT_TRUE(WaitStatus(id, "error"));
  EXPECT_EQ(engine_->Get(id)->Error, "the link expired, and the video is private");
  EXPECT_EQ(log_.Count("the site refused the link the browser caught; playing its page again"), 1);
}

TEST_F(FreshTest, RefreshAndRelink) {
  settings_.Queues = {testing::Queue("main", 3), testing::Queue("q", 1)};
  runner_->SetDefault(FakeRunner::Fail(NewRefused(403, false, "forbidden")));
  Start();
  AddRequest r = Request("https://example.test/a.bin");
  r.Queue = "q";
  // With no page set on the request, this referer is the address that Refresh opens below.
  r.Headers = {{"referer", "https://example.test/from"}};
  std::string id = Added(r).ID;
  EXPECT_EQ(engine_->Actions().Relink(id, "nope").Message(), "need an http or https address");
  EXPECT_EQ(engine_->Actions().Refresh("nope").Message(), "no such download");
  // A stopped queue does not keep it from starting at once.
  runner_->SetDefault(FakeRunner::UntilCancelled());
  ASSERT_FALSE(engine_->Actions().Refresh(id));
  ASSERT_TRUE(WaitUntil([&] { return runner_->Running() == 1; }));
  EXPECT_EQ(runner_->Jobs().back().URL, "https://example.test/from");
  EXPECT_TRUE(runner_->Jobs().back().Show);
  ASSERT_FALSE(engine_->Actions().Relink(id, "https://example.test/b.bin"));
  // A running count of 1 already holds from the refresh, so the job count is needed too: 2 means
  // the relinked run has started, and 1 running means the refresh run has ended.
  ASSERT_TRUE(WaitUntil([&] { return runner_->Jobs().size() == 2 && runner_->Running() == 1; }));
  EXPECT_EQ(runner_->Jobs().back().URL, "https://example.test/b.bin");
  EXPECT_EQ(StatusOf(id), "downloading");

  AddRequest page_only = Request("https://example.test/watch?v=2");
  page_only.Kind = "stream";
  // Paused is a refreshable status, so the error below comes from the link: a stream kind, not
  // caught, with an address that doesn't look like a stream.
  page_only.Paused = true;
  std::string other = Added(page_only).ID;
  EXPECT_EQ(engine_->Actions().Refresh(other).Message(), "this download's link can't be refreshed");
}

}  // namespace
}  // namespace zorv::engine
