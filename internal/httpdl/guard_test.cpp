#include "httpdl/guard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testutil/testutil.hpp"

namespace zorv::httpdl::detail {
namespace {

using namespace std::chrono_literals;

TEST(StallGuard, FiresAfterSilence) {
  testutil::Changes cancels;
  stallGuard guard(100ms, [&] { cancels.Tell(); });
  ASSERT_TRUE(cancels.WaitCount(1));
  EXPECT_TRUE(guard.Stalled());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(cancels.Count(), 1);
}

TEST(StallGuard, BytesKeepItQuiet) {
  testutil::Changes cancels;
  // Touched every 10 ms for three times the interval: only a gap of a whole second between two
  // touches (a loaded machine's late wake-up) could make it fire.
  stallGuard guard(1s, [&] { cancels.Tell(); });
  for (auto end = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < end;) {
    guard.Touch();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(cancels.Count(), 0);
  EXPECT_FALSE(guard.Stalled());
  // Then silence: it fires.
  ASSERT_TRUE(cancels.WaitCount(1));
  EXPECT_TRUE(guard.Stalled());
}

TEST(StallGuard, OwnWaitsAreNotSilence) {
  testutil::Changes cancels;
  stallGuard guard(100ms, [&] { cancels.Tell(); });
  guard.Pause();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(cancels.Count(), 0);
  guard.Resume();
  ASSERT_TRUE(cancels.WaitCount(1));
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
