// Work spread over a shared group: an owner's own tasks, and calls that fan out.
#include "base/task_set.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/chan.hpp"

namespace zorv::base {
namespace {

using namespace std::chrono_literals;

// A task that holds a thread of the group until it is let go.
struct Holder {
  Chan<int> release{1};
  void Hold(Tasks& group) {
    // A closed channel ends the hold just as a value does.
    ASSERT_TRUE(group.Go([this] { (void)release.Recv(); }));
  }
  void Let() { release.Close(); }
};

TEST(TaskSet, WaitsForItsOwnTasksOnlyAndEveryTaskOnce) {
  Tasks group(4);
  Holder other;
  other.Hold(group);  // another owner's task, still running when this set's wait ends
  std::atomic<int> ran{0};
  {
    TaskSet set(group);
    for (int i = 0; i < 20; i++) ASSERT_TRUE(set.Go([&] { ran++; }));
    set.Wait();
    EXPECT_EQ(ran.load(), 20);
    ASSERT_TRUE(set.Go([&] { ran++; }));
  }  // the set's end waits too
  EXPECT_EQ(ran.load(), 21);
  EXPECT_GE(group.Live(), 1u);
  other.Let();

  Tasks closed;
  closed.Close();
  TaskSet refused(closed);
  EXPECT_FALSE(refused.Go([&] { ran++; }));
  refused.Wait();  // a refused task leaves nothing to wait for
  EXPECT_EQ(ran.load(), 21);
}

TEST(FanOut, MakesEveryCallOnceWhateverTheGroupHasFree) {
  Tasks one(1);
  Tasks closed;
  closed.Close();
  Holder busy;
  busy.Hold(one);  // every thread of this group is taken: the caller does the work itself
  struct Case {
    const char* name;
    Tasks* group;
    size_t n, parallel;
  } cases[] = {{"without a group", nullptr, 7, 4},
               {"a group whose thread is taken", &one, 9, 3},
               {"a closed group", &closed, 5, 5},
               {"parallel zero", &one, 3, 0},
               {"nothing to do", &one, 0, 4}};
  for (const Case& c : cases) {
    std::vector<std::atomic<int>> calls(c.n);
    FanOut(c.group, c.n, c.parallel, [&](size_t i) { calls[i]++; });
    for (size_t i = 0; i < c.n; i++) EXPECT_EQ(calls[i].load(), 1) << c.name << " " << i;
  }
  busy.Let();
}

TEST(FanOut, RunsSideBySideWhereTheGroupHasThreads) {
  // Each job waits for the others to have started: they finish only when run at once.
  Tasks group(8);
  constexpr int kJobs = 4;
  std::atomic<int> started{0};
  std::atomic<int> together{0};
  std::vector<std::function<void()>> jobs(kJobs, [&] {
    started++;
    for (auto end = std::chrono::steady_clock::now() + 30s;
         started.load() < kJobs && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(1ms);
    }
    if (started.load() == kJobs) together++;
  });
  FanOut(&group, jobs);
  EXPECT_EQ(together.load(), kJobs);
}

TEST(FanOut, NestedOnOneSmallGroupNeverBlocks) {
  // Each call fans out again on the same group of two: a caller that waited for a free thread
  // would wait forever here.
  Tasks group(2);
  std::atomic<int> leaves{0};
  FanOut(&group, 4, 4, [&](size_t) {
    FanOut(&group, 4, 4, [&](size_t) { FanOut(&group, 3, 3, [&](size_t) { leaves++; }); });
  });
  EXPECT_EQ(leaves.load(), 4 * 4 * 3);
}

}  // namespace
}  // namespace zorv::base
