// The bounded task group: deadlines, cancellation, thread reuse, the limit and the thread hook.
#include "base/tasks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/chan.hpp"

namespace zorv::base {
namespace {

using namespace std::chrono_literals;

size_t LiveThreads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(5ms)) {
    if (done()) return true;
  }
  return done();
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

// With a limit, no more tasks run at once than it allows, the others start in the order they
// came as places free up, and each thread runs the start hook first.
TEST(Tasks, TheLimitHoldsTheRestInOrder) {
  std::atomic<int> hooked{0};
  thread_local bool marked = false;
  Tasks tasks(3, [&] {
    marked = true;
    hooked++;
  });
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> running{0}, most{0};
  auto gate = std::make_shared<Chan<int>>(100);
  constexpr int kTasks = 40;
  for (int i = 0; i < kTasks; i++) {
    ASSERT_TRUE(tasks.Go([&, i, gate] {
      int now = ++running;
      for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      {
        std::lock_guard lock(mu);
        order.push_back(i);
      }
      EXPECT_TRUE(marked);
      gate->Recv();
      running--;
    }));
  }
  auto started = [&] {
    std::lock_guard lock(mu);
    return order;
  };
  ASSERT_TRUE(WaitUntil([&] { return running == 3; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(running.load(), 3);
  EXPECT_EQ(tasks.Live(), size_t(kTasks));
  std::vector<int> first = started();
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<int>{0, 1, 2}));
  // One place frees up: the next task in line takes it.
  gate->Send(Context(), 1);
  ASSERT_TRUE(WaitUntil([&] { return started().size() == 4; }));
  EXPECT_EQ(started()[3], 3);
  for (int i = 1; i < kTasks; i++) gate->Send(Context(), 1);
  EXPECT_TRUE(tasks.Wait(Context()));
  EXPECT_EQ(most.load(), 3);
  EXPECT_EQ(started().size(), size_t(kTasks));
  EXPECT_GE(hooked.load(), 1);
  EXPECT_LE(hooked.load(), kTasks);
}

}  // namespace
}  // namespace zorv::base
