#include "speed/speed.hpp"

#include <gtest/gtest.h>

namespace zorv::speed {
namespace {

using namespace std::chrono_literals;
const base::MonoClock::time_point t0 = base::MonoClock::time_point(1h);

TEST(Meter, FirstSampleAndCloseSamplesRecordNothing) {
  Meter m;
  EXPECT_EQ(m.Sample(0, t0), 0);
  EXPECT_EQ(m.Sample(50000, t0 + 100ms), 0);
  EXPECT_EQ(m.Sample(100000, t0 + 1000ms), 100000);
}

TEST(Meter, MeanOfTheLastSixSpeeds) {
  Meter m;
  m.Sample(0, t0);
  int64_t done = 0;
  // Seven intervals of 500 ms: the first at 1000 B/s, then six at 4000 B/s.
  done += 500;
  EXPECT_EQ(m.Sample(done, t0 + 500ms), 1000);
  int64_t got = 0;
  for (int i = 2; i <= 7; i++) {
    done += 2000;
    got = m.Sample(done, t0 + i * 500ms);
    if (i == 2) {
      EXPECT_EQ(got, 2500);  // (1000 + 4000) / 2
    }
    if (i == 6) {
      EXPECT_EQ(got, 3500);  // (1000 + 5 * 4000) / 6
    }
  }
  EXPECT_EQ(got, 4000);                                   // the seventh speed pushed out the 1000
  EXPECT_EQ(m.Sample(done + 100000, t0 + 3600ms), 4000);  // too close: not recorded
}

TEST(Meter, MeanDropsItsFractionAndNeverGoesNegative) {
  Meter m;
  m.Sample(0, t0);
  EXPECT_EQ(m.Sample(1, t0 + 3s), 0);        // 0.33 B/s
  EXPECT_EQ(m.Sample(1000, t0 + 4s), 499);   // (0.33 + 999) / 2
  EXPECT_EQ(m.Sample(-100000, t0 + 5s), 0);  // the count went down
}

}  // namespace
}  // namespace zorv::speed
