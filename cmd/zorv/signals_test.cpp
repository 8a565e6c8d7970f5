#include "signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zorv::cmd {
namespace {

using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& done) {
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(5ms)) {
    if (done()) return true;
  }
  return done();
}

// The first interrupt or terminate signal quits once; later ones change nothing and don't end
// the process.
TEST(SignalTask, FirstSignalQuitsOnce) {
  for (int sig : {SIGTERM, SIGINT}) {
    std::atomic<int> quits{0};
    signalTask task;
    ASSERT_FALSE(task.Start([&] { quits++; }));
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
