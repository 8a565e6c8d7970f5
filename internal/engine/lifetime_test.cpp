// The engine's life at its edges: what happens after Shutdown, a busy queue-event listener, and
// the last owner letting go on one of the engine's own threads. Also where downloads go when the
// settings name no folder, the first activity line of a run, and list.json's leftovers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/download_actions.hpp"
#include "engine/engine.hpp"
#include "engine/list_file.hpp"
#include "engine/queue_control.hpp"
#include "engine/test_helpers.hpp"
#include "platform/paths.hpp"

namespace zorv::engine {
namespace {

using testing::EngineTest;
using testing::WaitUntil;
using namespace std::chrono_literals;

// Looks for a line with exactly this text; an activity log that can't be had counts as not said.
bool HasSaid(Engine& engine, const std::string& id, std::string_view text) {
  auto said = engine.Activity(id);
  if (!said) return false;
  for (const engine::Said& s : *said) {
    if (s.Text == text) return true;
  }
  return false;
}

// Holds a run open past Shutdown, with a relink waiting for it to end, and then lets it end. The
// relink must not bring about a second job.
TEST_F(EngineTest, AClosedEngineStartsNothing) {
  auto gate = std::make_shared<base::Chan<int>>(4);
  runner_->SetDefault([gate](const base::Context&, const Job&, Reporter&) {
    gate->Recv();  // deaf to the stop, as a stuck tool is
    return base::New("broke");
  });
  Start();
  Download d = Added(Request("https://example.test/a.bin"));
  ASSERT_TRUE(WaitUntil([&] { return runner_->Running() == 1; }));
  // A new link restarts the run once it has stopped, which is only after Shutdown.
  ASSERT_FALSE(engine_->Actions().Relink(d.ID, "https://example.test/b.bin"));
  // The runner ignores its stop, so the run is still going when these 50 ms are over and Shutdown
  // gives up on it.
  engine_->Shutdown(base::WithTimeout(base::Context(), 50ms).first);

  // Lets the run end only now, after Shutdown, which is the moment the pending relink would start
  // the next one.
  gate->TrySend(1);
  ASSERT_TRUE(WaitUntil([&] { return HasSaid(*engine_, d.ID, "Stopped"); }));
  // A second run would start on another thread, so it gets time to show up before the jobs are
  // counted.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runner_->Jobs().size(), 1u);
  EXPECT_NE(StatusOf(d.ID), kStatusDownloading);
  EXPECT_TRUE(base::Is(engine_->Actions().Relink(d.ID, "https://example.test/c.bin"), ErrShutDown));
  gate->TrySend(1);  // a run started anyway ends
  gate->TrySend(1);
}

// Blocks the queue-event listener and checks that Shutdown still returns. Its deadline is 100 ms;
// the test allows 5 s, so a slow machine doesn't fail it.
TEST_F(EngineTest, ShutdownKeepsItsDeadlineWhileAListenerIsBusy) {
  auto gate = std::make_shared<base::Chan<int>>(1);
  std::atomic<bool> busy{false};
  Options o = MakeOptions();
  o.OnQueueEvent = [&, gate](const QueueEvent&) {
    busy = true;
    gate->Recv();
  };
  engine_ = Engine::New(std::move(o));
  engine_->Queues().StartQueue("later");
  // Shutdown must begin while the listener is inside its call, or the test would prove nothing.
  ASSERT_TRUE(WaitUntil([&] { return busy.load(); }));

  std::atomic<bool> returned{false};
  // Runs on a thread of its own, so that the test can time it and still free the listener if it
  // hangs.
  std::thread shut([&] {
    engine_->Shutdown(base::WithTimeout(base::Context(), 100ms).first);
    returned = true;
  });
  bool in_time = WaitUntil([&] { return returned.load(); }, 5s);
  // Comes before the join: a Shutdown that did wait for the listener can then return, and the test
  // fails at the check below instead of hanging.
  gate->TrySend(1);
  shut.join();
  EXPECT_TRUE(in_time);
}

// Leaves the engine with a single owner, which the queue hook then drops, so that the engine's
// last reference from the test goes away inside its own callback.
TEST(EngineLifetime, TheLastOwnerLetsGoInsideTheQueueHook) {
  testing::TempDir dir;
  auto runner = std::make_shared<FakeRunner>();
  // Watches the runner without owning it. The strong pointer is moved into the options below, so
  // this one expires only when the engine has let go of the runner.
  std::weak_ptr<FakeRunner> runner_alive = runner;
  std::mutex mu;
  std::shared_ptr<Engine> owner;
  std::atomic<bool> let_go{false};
  Options o;
  o.Runners = {{std::string(kKindHTTP), std::move(runner)}};
  o.WorkRoot = dir / "work";
  o.Settings.DownloadDir = dir / "Downloads";
  o.Log = base::Logger::ToFunction([](const base::Record&) {});
  o.OnQueueEvent = [&](const QueueEvent&) {
    std::shared_ptr<Engine> last;
    {
      // Only the swap is done under the lock. The reference is dropped after it, so the engine's
      // teardown never runs with mu held.
      std::lock_guard lock(mu);
      last.swap(owner);
    }
    last.reset();
    let_go = true;
  };
  {
    auto engine = Engine::New(std::move(o));
    std::lock_guard lock(mu);
    owner = engine;
  }
  {
    // Held until StartQueue has returned: the hook needs the same mutex to take the owner, so it
    // can't destroy the engine in the middle of this call.
    std::lock_guard lock(mu);
    owner->Queues().StartQueue("later");
  }
  ASSERT_TRUE(WaitUntil([&] { return let_go.load(); }));
  // The engine is gone once what it held is.
  EXPECT_TRUE(WaitUntil([&] { return runner_alive.expired(); }));
}

// The runner reports 400 of 1000 bytes but says they can't be resumed. The second run therefore
// starts from nothing, and its activity must not claim that saved bytes were used.
TEST_F(EngineTest, ARestartFromTheFirstByteSaysStarted) {
  settings_.Queues = {testing::Queue("main", 3)};
  runner_->SetDefault([](const base::Context&, const Job&, Reporter& r) {
    r.Progress({.Size = 1000, .Done = 400, .Resumable = false});
    return base::New("cut off");
  });
  Start();
  Download d = Added(Request("https://example.test/plain.bin"));
  ASSERT_TRUE(WaitStatus(d.ID, kStatusError));
  ASSERT_FALSE(engine_->Actions().Resume(d.ID));
  ASSERT_TRUE(WaitUntil([&] { return runner_->Jobs().size() == 2; }));
  ASSERT_TRUE(WaitStatus(d.ID, kStatusError));
  EXPECT_FALSE(HasSaid(*engine_, d.ID, "Started again, from what was saved"));
}

// Checks the fallback twice: with the folder empty when the engine starts, and again after
// SetSettings is given settings whose folder is still empty.
TEST_F(EngineTest, AnEmptyDownloadFolderMeansTheDownloadsFolder) {
  auto paths = platform::DefaultPaths();
  ASSERT_TRUE(paths) << paths.error().Message();
  settings_.DownloadDir.clear();
  Start();
  AddRequest r = Request("https://example.test/a.bin");
  r.Paused = true;
  auto added = engine_->Add(r);
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_EQ(added->Download.Directory, paths->Downloads);

  Settings cleared = settings_;
  engine_->SetSettings(cleared);
  r.URL = "https://example.test/b.bin";
  added = engine_->Add(r);
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_EQ(added->Download.Directory, paths->Downloads);
}

// Loading removes a leftover temporary file of the list but spares the list itself and a file
// whose name merely looks similar.
TEST(ListFile, LeftoversOfAKilledSaveAreRemoved) {
  testing::TempDir dir;
  const std::string list = dir / "list.json";
  testing::WriteFile(list, "[]");
  testing::WriteFile(dir / "list.json.0a1b2c3d.tmp", "[{\"id\":");  // a save cut short
  testing::WriteFile(dir / "list.json.notes.tmp", "kept");          // not one of ours
  std::vector<Download> loaded;
  ASSERT_FALSE(NewListFile(list)->Load(&loaded));
  EXPECT_FALSE(std::filesystem::exists(dir / "list.json.0a1b2c3d.tmp"));
  EXPECT_TRUE(std::filesystem::exists(dir / "list.json.notes.tmp"));
  EXPECT_TRUE(std::filesystem::exists(list));
}

}  // namespace
}  // namespace zorv::engine
