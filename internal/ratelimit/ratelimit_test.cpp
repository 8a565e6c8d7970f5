#include "ratelimit/ratelimit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zorv::ratelimit {
namespace {

using namespace std::chrono_literals;
using base::Duration;
using base::MonoClock;

// A clock that moves only when the test moves it.
struct FakeClock {
  MonoClock::time_point t = MonoClock::time_point(1h);
  Limiter::Now Fn() {
    return [this] { return t; };
  }
};

TEST(Limiter, NoLimitNeverWaitsAndLeavesTheBucketAlone) {
  FakeClock clock;
  Limiter l(0, clock.Fn());
  EXPECT_EQ(l.Rate(), 0);
  for (int i = 0; i < 100; i++) EXPECT_EQ(l.reserve(1 << 30), Duration(0));
  EXPECT_FALSE(l.Wait({}, int64_t{1} << 40));
  l.SetRate(65536);  // the untouched full 64 KiB bucket is still there
  EXPECT_EQ(l.reserve(65536), Duration(0));
  EXPECT_EQ(l.reserve(65536), 1s);
}

TEST(Limiter, BurstIsAQuarterSecondButAtLeast64KiB) {
  FakeClock clock;
  Limiter fast(1048576, clock.Fn());
  for (int i = 0; i < 4; i++) EXPECT_EQ(fast.reserve(65536), Duration(0)) << i;
  EXPECT_EQ(fast.reserve(65536), 62500us);

  Limiter slow(100000, clock.Fn());
  EXPECT_EQ(slow.reserve(65536), Duration(0));
  EXPECT_EQ(slow.reserve(1), 10us);  // 1 byte of debt at 100000 B/s
}

TEST(Limiter, DebtSpacesCallersInOrder) {
  FakeClock clock;
  Limiter l(65536, clock.Fn());
  EXPECT_EQ(l.reserve(65536), Duration(0));  // empties the bucket
  EXPECT_EQ(l.reserve(65536), 1s);
  EXPECT_EQ(l.reserve(65536), 2s);
  clock.t += 2s;  // the debt is paid
  EXPECT_EQ(l.reserve(65536), 1s);
}

TEST(Limiter, RefillIsCappedAtTheBurst) {
  FakeClock clock;
  Limiter l(1048576, clock.Fn());
  clock.t += 1h;
  EXPECT_EQ(l.reserve(262144), Duration(0));
  EXPECT_EQ(l.reserve(1048576), 1s);
}

TEST(Limiter, SetRateKeepsWhatWasLeftAndCreditsTheOldRate) {
  FakeClock clock;
  Limiter l(1048576, clock.Fn());
  EXPECT_EQ(l.reserve(262144 + 1048576), 1s);  // 1 MiB of debt
  l.SetRate(0);
  EXPECT_EQ(l.reserve(1 << 30), Duration(0));
  clock.t += 10s;  // no limit: time passes without filling the bucket
  l.SetRate(1048576);
  EXPECT_EQ(l.reserve(0), 1s);  // a debt stays a debt

  clock.t += 1s;  // paid at the old rate before the change
  l.SetRate(65536);
  EXPECT_EQ(l.reserve(65536), 1s);  // the debt was paid off to exactly nothing

  l.SetRate(-5);
  EXPECT_EQ(l.Rate(), 0);
  EXPECT_EQ(l.reserve(1 << 20), Duration(0));
}

TEST(Limiter, LowerRateTrimsTheBucketToItsBurst) {
  FakeClock clock;
  Limiter l(4 << 20, clock.Fn());  // burst 1 MiB, full
  l.SetRate(65536);                // burst 64 KiB
  EXPECT_EQ(l.reserve(65536), Duration(0));
  EXPECT_EQ(l.reserve(65536), 1s);
}

TEST(Limiter, FourReadsPassTheFifthWaitsAbout62ms) {
  Limiter l(1048576);
  auto begin = MonoClock::now();
  for (int i = 0; i < 4; i++) ASSERT_FALSE(l.Wait({}, 65536));
  auto four = MonoClock::now() - begin;
  ASSERT_FALSE(l.Wait({}, 65536));
  auto five = MonoClock::now() - begin;
  EXPECT_LT(four, 40ms);
  EXPECT_GE(five, 55ms);  // 62.5 ms less what the bucket regained meanwhile
  EXPECT_LT(five, 2s);
}

TEST(Limiter, CancelledWaitReturnsTheContextErrorAndLeavesTheDebt) {
  Limiter l(65536);
  ASSERT_FALSE(l.Wait({}, 65536));  // empty
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto begin = MonoClock::now();
  base::Error err = l.Wait(ctx, 65536 * 10);  // ten seconds of debt
  canceller.join();
  EXPECT_TRUE(base::Is(err, base::kCanceled));
  EXPECT_LT(MonoClock::now() - begin, 5s);
  EXPECT_GT(l.reserve(0), 8s);  // the next caller pays for it
}

TEST(Limiter, RateChangeWhileOthersWaitIsSafe) {
  auto l = New(1 << 20);
  std::atomic<bool> stop = false;
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; i++) {
    readers.emplace_back([&] {
      while (!stop) (void)l->Wait({}, 4096);  // only loads the limiter
    });
  }
  for (int i = 0; i < 200; i++) l->SetRate(i % 2 ? 0 : 64 << 20);
  stop = true;
  l->SetRate(0);
  for (auto& t : readers) t.join();
  EXPECT_EQ(l->Rate(), 0);
}

}  // namespace
}  // namespace zorv::ratelimit
