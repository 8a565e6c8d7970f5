/*
 * Fills the store and settings, starts an engine on them, and checks positions, statuses and
 * events after calls through Queues(). Queue "q" isn't running after Start, so its downloads move
 * only when a test asks; "main" runs at once, which is why downloads meant to stay still there are
 * saved as paused. Tests of the event hand-over build their engine with a receiver of their own
 * instead.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "engine/engine.hpp"
#include "engine/queue_control.hpp"
#include "engine/test_helpers.hpp"

namespace zorv::engine {
namespace {

using testing::EngineTest;
using namespace std::chrono_literals;

// Downloads saved in a queue that stays stopped, so only the queue operations move them.
class QueuesTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    settings_.Queues = {testing::Queue("main", 3), testing::Queue("q", 1)};
    // Runs last until they are cancelled, so a started download stays "downloading" and no queue
    // finishes its work behind a test's back.
    runner_->SetDefault(FakeRunner::UntilCancelled());
  }
  Download Saved(std::string id, std::string queue, int64_t position, std::string status,
                 base::Time created = base::Time::FromUnix(1700000000)) {
    Download d;
    d.ID = std::move(id);
    d.URL = "https://example.test/" + d.ID;
    d.Kind = "http";
    d.Queue = std::move(queue);
    d.Position = position;
    d.Status = std::move(status);
    d.Created = created;
    d.Directory = settings_.DownloadDir;
    // Gives 32 equal letters between a and f, chosen by the last character of the id: "a" is 97,
    // 97 % 6 is 1, so its letter is b. The id must not be empty, since back() needs a character.
    d.Work = std::string(32, 'a' + static_cast<char>(d.ID.back() % 6));
    return d;
  }
  std::map<std::string, int64_t> Positions() {
    std::map<std::string, int64_t> out;
    for (const Download& d : engine_->List()) out[d.ID] = d.Position;
    return out;
  }
};

// Saved in the reverse of the expected order, so the order of the list can't pass for the right
// one. "a" and "b" share position 1 and differ only in creation time.
TEST_F(QueuesTest, StartingOrderIsPositionThenCreation) {
  store_->Put({Saved("c", "q", 2, "queued", base::Time::FromUnix(1000)),
               Saved("b", "q", 1, "queued", base::Time::FromUnix(2000)),
               Saved("a", "q", 1, "queued", base::Time::FromUnix(1000))});
  // With the usual limit of 1 only the first would start; 3 lets all of them run.
  settings_.Queues[1].AtOnce = 3;
  Start();
  engine_->Queues().StartQueue("q");
  ASSERT_TRUE(testing::WaitUntil([&] { return runner_->Running() == 3; }));
  // All three end up with the same status, so the order is read from the log records of their
  // starts.
  std::vector<std::string> started;
  for (const auto& r : log_.Records()) {
    if (r.message != "download started") continue;
    for (const auto& a : r.attrs) {
      if (a.key == "id") started.push_back(a.value);
    }
  }
  EXPECT_EQ(started, (std::vector<std::string>{"a", "b", "c"}));
}

// Nobody calls StartQueue here: that both downloads start shows that they count as main's, the
// queue that runs from the beginning.
TEST_F(QueuesTest, DownloadOfAnUnlistedQueueBelongsToMain) {
  store_->Put({Saved("x", "gone", 1, "queued"), Saved("y", "", 2, "queued")});
  Start();
  ASSERT_TRUE(WaitStatus("x", "downloading"));
  ASSERT_TRUE(WaitStatus("y", "downloading"));
  EXPECT_EQ(engine_->Get("x")->Queue, "gone");  // the field keeps the old id
  EXPECT_EQ(engine_->Get("y")->Queue, "main");
}

TEST_F(QueuesTest, MoveToQueue) {
  store_->Put({Saved("a", "q", 1, "queued"), Saved("m", "main", 2, "paused")});
  Start();
  EXPECT_EQ(engine_->Queues().MoveToQueue({"a", "nope"}, "main").Message(), "no such download");
  // The move before the unknown id stays, but no scheduling pass ran.
  EXPECT_EQ(engine_->Get("a")->Queue, "main");
  // The highest saved position is 2, so the first move gets 3. The unknown id and the move of "m"
  // to its own queue use up none, which is why the last move below gets 4.
  EXPECT_EQ(engine_->Get("a")->Position, 3);
  EXPECT_EQ(StatusOf("a"), "queued");
  ASSERT_FALSE(
      engine_->Queues().MoveToQueue({"m"}, "main"));  // the field holds exactly "main": no change
  EXPECT_EQ(engine_->Get("m")->Position, 2);
  ASSERT_TRUE(WaitStatus("a", "downloading"));              // but this pass started "a"
  ASSERT_FALSE(engine_->Queues().MoveToQueue({"a"}, "q"));  // into a stopped queue: back in line
  ASSERT_TRUE(WaitStatus("a", "queued"));
  EXPECT_EQ(engine_->Get("a")->Position, 4);
}

TEST_F(QueuesTest, ReorderHandsOutTheListedPositions) {
  store_->Put({Saved("a", "q", 1, "queued"), Saved("b", "q", 2, "queued"),
               Saved("c", "q", 3, "queued"), Saved("m", "main", 7, "paused")});
  Start();
  auto sub = engine_->Subscribe();
  ASSERT_FALSE(engine_->Queues().Reorder("q", {"c", "m", "a", "c"}));
  EXPECT_EQ(Positions(), (std::map<std::string, int64_t>{{"a", 3}, {"b", 2}, {"c", 1}, {"m", 7}}));
  // One event for "c" and one for "a". "m" is not in the queue, and "b" was not listed.
  EXPECT_EQ(testing::Drain(*sub.Events).size(), 2u);
  EXPECT_EQ(engine_->Queues().Reorder("q", {"a", "zz"}).Message(), "no such download");
}

// "d" is done and keeps 4, while paused and failed downloads take part. "b" is in the middle and
// gets its own position back, yet the whole change is announced as one event.
TEST_F(QueuesTest, ReverseSendsOneReset) {
  store_->Put({Saved("a", "q", 1, "queued"), Saved("b", "q", 2, "paused"),
               Saved("c", "q", 3, "error"), Saved("d", "q", 4, "done")});
  Start();
  auto sub = engine_->Subscribe();
  engine_->Queues().Reverse("q");
  EXPECT_EQ(Positions(), (std::map<std::string, int64_t>{{"a", 3}, {"b", 2}, {"c", 1}, {"d", 4}}));
  auto events = testing::Drain(*sub.Events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Kind, "reset");
}

// The done download doesn't count, which leaves a single one with nothing to swap with.
TEST_F(QueuesTest, ReverseOfOneWaitingDownloadDoesNothing) {
  store_->Put({Saved("a", "q", 1, "queued"), Saved("d", "q", 2, "done")});
  Start();
  auto sub = engine_->Subscribe();
  engine_->Queues().Reverse("q");
  EXPECT_EQ(Positions(), (std::map<std::string, int64_t>{{"a", 1}, {"d", 2}}));
  EXPECT_TRUE(testing::Drain(*sub.Events).empty());
}

TEST_F(QueuesTest, ToFront) {
  store_->Put({Saved("a", "q", 5, "queued"), Saved("b", "q", 1, "done"),
               Saved("c", "q", 1, "queued"), Saved("m", "main", -10, "paused")});
  Start();
  auto sub = engine_->Subscribe();
  ASSERT_FALSE(engine_->Queues().ToFront("a"));
  // The lowest other position in "q" is 1, so "a" gets 0; the -10 of "m" belongs to another queue
  // and has no effect.
  EXPECT_EQ(engine_->Get("a")->Position, 0);
  ASSERT_FALSE(engine_->Queues().ToFront("c"));  // shares nothing lower now: one below "a"
  EXPECT_EQ(engine_->Get("c")->Position, -1);
  // Empties the subscription of the events of the two moves, so that the check below sees only
  // what the third call sends.
  testing::Drain(*sub.Events);
  ASSERT_FALSE(engine_->Queues().ToFront("c"));  // already first: nothing, not announced
  EXPECT_EQ(engine_->Get("c")->Position, -1);
  EXPECT_TRUE(testing::Drain(*sub.Events).empty());
  EXPECT_EQ(engine_->Queues().ToFront("zz").Message(), "no such download");
}

// The queue is stopped and has a limit of 1, yet two of its downloads run at once. Neither start
// makes the queue itself run or sends a queue event, and a done download is left as it is without
// an error.
TEST_F(QueuesTest, StartNowIgnoresTheQueue) {
  store_->Put(
      {Saved("a", "q", 1, "paused"), Saved("b", "q", 2, "queued"), Saved("d", "q", 3, "done")});
  Start();
  ASSERT_FALSE(engine_->Queues().StartNow("a"));
  ASSERT_FALSE(engine_->Queues().StartNow("b"));
  EXPECT_EQ(StatusOf("a"), "downloading");
  EXPECT_EQ(StatusOf("b"), "downloading");  // above the queue's limit of 1
  ASSERT_FALSE(engine_->Queues().StartNow("d"));
  EXPECT_EQ(StatusOf("d"), "done");
  EXPECT_EQ(engine_->Queues().StartNow("zz").Message(), "no such download");
  EXPECT_FALSE(engine_->Queues().QueueRunning("q"));
  EXPECT_TRUE(QueueEvents().empty());
}

TEST_F(QueuesTest, StartingAnEmptyQueueSendsOnlyStarted) {
  Start();
  engine_->Queues().StartQueue("q");
  engine_->Queues().StartQueue("q");
  ASSERT_TRUE(testing::WaitUntil([&] { return !QueueEvents().empty(); }));
  // An event that should not come can't be waited for, so the test gives a second "started", or a
  // "stopped" for the lack of work, some time to show up.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(QueueEvents(), std::vector<std::string>{"started:q"});
  engine_->Queues().StopQueue("q");
  engine_->Queues().StopQueue("q");
  ASSERT_TRUE(testing::WaitUntil([&] { return QueueEvents().size() == 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(QueueEvents(), (std::vector<std::string>{"started:q", "stopped:q"}));
}

// One download for each case: "a" has a template and gets its new name with its number 07, "d" has
// one but is done, and "p" has none and keeps the name it was given.
TEST_F(QueuesTest, RenameQueue) {
  Download a = Saved("a", "q", 1, "queued");
  a.Title = "Song";
  a.Naming = {.Template = "{title} (old)", .Number = "07"};
  a.Filename = "Song (old)";
  Download done = Saved("d", "q", 2, "done");
  done.Naming = {.Template = "{title} (old)"};
  done.Filename = "kept";
  Download plain = Saved("p", "q", 3, "queued");
  plain.Filename = "own name";
  store_->Put({a, done, plain});
  Start();
  engine_->Queues().RenameQueue("q", "{n} - {title}");
  EXPECT_EQ(engine_->Get("a")->Filename, "07 - Song");
  EXPECT_EQ(engine_->Get("a")->Naming.Template.text(), "{n} - {title}");
  EXPECT_EQ(engine_->Get("d")->Filename, "kept");
  EXPECT_EQ(engine_->Get("p")->Filename, "own name");
}

// The hand-over holds at most 64 events while the receiver is busy; the next one is dropped
// with one warning and those held arrive in order.
TEST_F(QueuesTest, QueueEventsWaitInOrderAndOverflowIsDropped) {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::atomic<bool> entered = false;
  std::vector<std::string> got;
  auto o = MakeOptions();
  o.OnQueueEvent = [&](const QueueEvent& e) {
    // Set before the lock is taken, so the test learns that the receiver holds the first event
    // while it is still blocked.
    entered = true;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return go; });
    got.push_back(e.Kind + ":" + e.Queue);
  };
  engine_ = Engine::New(o);
  engine_->Queues().StartQueue("first");  // taken by the receiver, which then blocks
  // Without this wait "first" could still take one of the 64 places, and a further event would be
  // dropped.
  ASSERT_TRUE(testing::WaitUntil([&] { return entered.load(); }));
  // q0 to q63 fill the 64 places and q64 is the one dropped. With "first" that makes 65 events
  // delivered in the end.
  for (int i = 0; i < 65; i++) engine_->Queues().StartQueue("q" + std::to_string(i));
  // Checked while the receiver is still blocked: the drop is logged during the call that finds no
  // place, not at delivery.
  EXPECT_EQ(log_.Count("a queue event was dropped"), 1);
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::lock_guard lock(mu);
    return got.size() == 65;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(got.front(), "started:first");
  for (int i = 0; i < 64; i++) EXPECT_EQ(got[i + 1], "started:q" + std::to_string(i));
}

// Events waiting when Shutdown is called are handed over before it returns, and none after, so
// the receiver can go away with the engine.
TEST_F(QueuesTest, ShutdownHandsOverWaitingQueueEventsBeforeItReturns) {
  std::mutex mu;
  std::vector<std::string> got;
  std::atomic<bool> entered = false;
  auto o = MakeOptions();
  o.OnQueueEvent = [&](const QueueEvent& e) {
    entered = true;
    // Keeps the receiver busy with "a" long enough for "b" and "c" to be waiting when Shutdown is
    // called.
    std::this_thread::sleep_for(50ms);  // a slow receiver
    std::lock_guard lock(mu);
    got.push_back(e.Kind + ":" + e.Queue);
  };
  engine_ = Engine::New(o);
  engine_->Queues().StartQueue("a");
  ASSERT_TRUE(testing::WaitUntil([&] { return entered.load(); }));
  engine_->Queues().StartQueue("b");
  engine_->Queues().StartQueue("c");
  engine_->Shutdown(base::Context());
  std::vector<std::string> at_return;
  {
    std::lock_guard lock(mu);
    // Copied right after Shutdown returns; comparing it with the list after a pause shows that
    // nothing was handed over later.
    at_return = got;
  }
  EXPECT_EQ(at_return, (std::vector<std::string>{"started:a", "started:b", "started:c"}));
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(got, at_return);
}

}  // namespace
}  // namespace zorv::engine
