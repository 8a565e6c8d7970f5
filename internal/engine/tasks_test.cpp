// The engine's task group, and the engine leaving no thread behind once Shutdown returns.
#include "engine/tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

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

TEST(Tasks, WaitKeepsItsDeadlineAndCancelEndsTheTasks) {
  Tasks tasks;
  std::atomic<int> ran{0};
  ASSERT_TRUE(tasks.Go([&] { ran++; }));
  ASSERT_TRUE(tasks.Go([&] {
    tasks.Context().Wait();
    ran++;
  }));
  // The first task ends by itself, however slowly the machine runs; the second never does.
  ASSERT_TRUE(WaitUntil([&] { return tasks.Live() == 1u; }));
  EXPECT_FALSE(tasks.Wait(base::WithTimeout(base::Context(), 50ms).first));
  EXPECT_EQ(tasks.Live(), 1u);
  EXPECT_EQ(ran.load(), 1);

  tasks.Cancel();
  EXPECT_TRUE(tasks.Wait(base::Context()));
  EXPECT_EQ(tasks.Live(), 0u);
  EXPECT_EQ(ran.load(), 2);

  tasks.Close();
  EXPECT_FALSE(tasks.Go([&] { ran++; }));
  EXPECT_EQ(ran.load(), 2);
}

TEST(Tasks, ATaskWaitsForTheOthersOnly) {
  Tasks tasks;
  auto gate = std::make_shared<base::Chan<int>>(1);
  std::atomic<bool> waited{false};
  ASSERT_TRUE(tasks.Go([&, gate] { gate->Recv(); }));
  ASSERT_TRUE(tasks.Go([&] { waited = tasks.Wait(base::Context()); }));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(waited);
  gate->TrySend(1);
  ASSERT_TRUE(WaitUntil([&] { return waited.load(); }));
}

// A task started after another ended takes over its thread; tasks that wait on each other each
// get a thread of their own; and once Wait finds no task left, no thread of the group is left.
TEST(Tasks, ThreadsAreReusedAndEndWithWait) {
  // The race checker starts a thread of its own with the process's first one: start that first.
  std::thread([] {}).join();
  size_t before = LiveThreads();
  Tasks tasks;
  std::thread::id first, second;
  ASSERT_TRUE(tasks.Go([&] { first = std::this_thread::get_id(); }));
  ASSERT_TRUE(WaitUntil([&] { return tasks.Live() == 0u; }));
  ASSERT_TRUE(tasks.Go([&] { second = std::this_thread::get_id(); }));
  ASSERT_TRUE(WaitUntil([&] { return tasks.Live() == 0u; }));
  EXPECT_EQ(first, second);
  EXPECT_EQ(LiveThreads(), before + 1);

  constexpr int kTogether = 12;
  std::atomic<int> arrived{0};
  for (int i = 0; i < kTogether; i++) {
    ASSERT_TRUE(tasks.Go([&] {
      arrived++;
      while (arrived < kTogether && !tasks.Context().Done()) std::this_thread::sleep_for(1ms);
    }));
  }
  EXPECT_TRUE(WaitUntil([&] { return arrived == kTogether; }));
  tasks.Cancel();
  EXPECT_TRUE(tasks.Wait(base::Context()));
  EXPECT_EQ(LiveThreads(), before);
  // The group still takes tasks after a Wait.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(tasks.Go([&] { ran = true; }));
  EXPECT_TRUE(tasks.Wait(base::Context()));
  EXPECT_TRUE(ran);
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

  engine_->ClearDone();
  ASSERT_FALSE(engine_->Remove(run.ID, false));
  engine_->Shutdown(base::WithTimeout(base::Context(), 10s).first);

  EXPECT_EQ(LiveThreads(), before);
  EXPECT_TRUE(store_->Saved().empty());
  EXPECT_TRUE(engine_->List().empty());
}

}  // namespace
}  // namespace zorv::engine
