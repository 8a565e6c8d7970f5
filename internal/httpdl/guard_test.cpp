#include "httpdl/guard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zorv::httpdl::detail {
namespace {

using namespace std::chrono_literals;

// Waits up to 10 s for the condition.
template <class F>
bool Eventually(F f) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

TEST(StallGuard, FiresAfterSilence) {
  std::atomic<int> cancels{0};
  stallGuard guard(100ms, [&] { ++cancels; });
  ASSERT_TRUE(Eventually([&] { return cancels.load() > 0; }));
  EXPECT_TRUE(guard.Stalled());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(cancels.load(), 1);
}

TEST(StallGuard, BytesKeepItQuiet) {
  std::atomic<int> cancels{0};
  stallGuard guard(200ms, [&] { ++cancels; });
  for (int i = 0; i < 40; ++i) {
    guard.Touch();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(cancels.load(), 0);
  EXPECT_FALSE(guard.Stalled());
  // Then silence: it fires.
  ASSERT_TRUE(Eventually([&] { return cancels.load() > 0; }));
  EXPECT_TRUE(guard.Stalled());
}

TEST(StallGuard, OwnWaitsAreNotSilence) {
  std::atomic<int> cancels{0};
  stallGuard guard(100ms, [&] { ++cancels; });
  guard.Pause();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(cancels.load(), 0);
  guard.Resume();
  ASSERT_TRUE(Eventually([&] { return cancels.load() > 0; }));
}

TEST(StallGuard, StoppedNeverFires) {
  std::atomic<int> cancels{0};
  {
    stallGuard guard(50ms, [&] { ++cancels; });
    guard.Stop();
    std::this_thread::sleep_for(200ms);
  }
  {
    stallGuard destroyed(50ms, [&] { ++cancels; });
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(cancels.load(), 0);
}

}  // namespace
}  // namespace zorv::httpdl::detail
