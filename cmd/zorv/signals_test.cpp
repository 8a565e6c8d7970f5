#include "signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace zorv::cmd {
namespace {

using namespace std::chrono_literals;

// What the tests' quit callbacks tell: each call counts one change and wakes WaitFor.
std::mutex g_mu;
std::condition_variable g_changed;
uint64_t g_changes = 0;

void Changed() {
  std::lock_guard lock(g_mu);
  g_changes++;
  g_changed.notify_all();
}

// Whether done holds within 120 seconds, asked at once and again after each change.
bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  std::unique_lock lock(g_mu);
  for (;;) {
    uint64_t seen = g_changes;
    lock.unlock();
    if (done()) return true;
    lock.lock();
    if (!g_changed.wait_until(lock, deadline, [&] { return g_changes != seen; })) {
      lock.unlock();
      return done();
    }
  }
}

// The first interrupt or terminate signal quits once; later ones change nothing and don't end
// the process.
TEST(SignalTask, FirstSignalQuitsOnce) {
  for (int sig : {SIGTERM, SIGINT}) {
    std::atomic<int> quits{0};
    signalTask task;
    ASSERT_FALSE(task.Start([&] {
      quits++;
      Changed();
    }));
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    ASSERT_TRUE(WaitFor([&] { return quits.load() == 1; })) << sig;
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    std::this_thread::sleep_for(50ms);
    task.Stop();
    EXPECT_EQ(quits.load(), 1) << sig;
  }
}

TEST(SignalTask, StopWithoutSignalNeverQuits) {
  std::atomic<int> quits{0};
  {
    signalTask task;
    ASSERT_FALSE(task.Start([&] { quits++; }));
  }  // the destructor stops and joins
  EXPECT_EQ(quits.load(), 0);
}

}  // namespace
}  // namespace zorv::cmd
