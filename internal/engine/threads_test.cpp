// The engine leaving no thread behind once Shutdown returns.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "engine/download_actions.hpp"
#include "engine/test_helpers.hpp"

namespace zorv::engine {
namespace {

using testing::EngineTest;
using testing::WaitUntil;
using namespace std::chrono_literals;

size_t LiveThreads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

// Runs, tidies, checksum look-ups, removals and a clearing of finished downloads all leave threads;
// Shutdown ends with every one of them joined and the removals saved.
TEST_F(EngineTest, ShutdownJoinsEveryThreadTheEngineStarted) {
  // Deadlines share one thread of the program's, started with the first of them: not the engine's.
  base::WithTimeout(base::Context(), 1h).second();
  size_t before = LiveThreads();
  std::atomic<int> lookups{0};
  Options o = MakeOptions();
  o.FindChecksum = [&](const base::Context& ctx,
                       const Download&) -> base::Result<std::pair<checksum::Sum, std::string>> {
    lookups++;
    ctx.Wait();  // a slow look-up that only the engine's stop ends
    return base::Fail(ctx.Err());
  };
  runner_->Set("https://example.test/run.bin", FakeRunner::UntilCancelled());
  for (std::string name : {"a", "b", "c"}) {
    runner_->Set("https://example.test/" + name + ".bin", FakeRunner::Finish(name + ".bin"));
  }
  engine_ = Engine::New(o);
  std::vector<std::string> done;
  for (std::string name : {"a", "b", "c"}) {
    done.push_back(Added(Request("https://example.test/" + name + ".bin")).ID);
  }
  for (const std::string& id : done) ASSERT_TRUE(WaitStatus(id, kStatusDone));
  ASSERT_TRUE(WaitUntil([&] { return lookups == 3; }));
  Download run = Added(Request("https://example.test/run.bin"));
  ASSERT_TRUE(WaitStatus(run.ID, kStatusDownloading));
  ASSERT_GT(LiveThreads(), before);

  engine_->Actions().ClearDone();
  ASSERT_FALSE(engine_->Actions().Remove(run.ID, false));
  engine_->Shutdown(base::WithTimeout(base::Context(), 10s).first);

  EXPECT_EQ(LiveThreads(), before);
  EXPECT_TRUE(store_->Saved().empty());
  EXPECT_TRUE(engine_->List().empty());
}

}  // namespace
}  // namespace zorv::engine
