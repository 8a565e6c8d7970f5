/*
 * Checks a clip range as plain data: which pairs of ends count as set, which are accepted as
 * valid, how long a clip is, and how it is written to and read from JSON.
 */
#include "clip/clip.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zorv::clip {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

TEST(Range, SetAndValid) {
  struct Case {
    double from, to;
    bool set, valid;
  };
  // Set and valid are separate answers: {0, 0} is unset yet valid, while {3, 0} is set but invalid
  // because it ends before it starts.
  const Case cases[] = {
      {0, 0, false, true},    {10, 5, true, false},    {-1, 5, true, false},   {5, 5, true, false},
      {5, kInf, true, false}, {kNaN, 5, true, false},  {0, kNaN, true, false}, {0, 5, true, true},
      {2.5, 3, true, true},   {-kInf, 0, true, false}, {3, 0, true, false},
  };
  for (const Case& c : cases) {
    Range r{c.from, c.to};
    EXPECT_EQ(r.IsSet(), c.set) << c.from << " " << c.to;
    EXPECT_EQ(r.Valid(), c.valid) << c.from << " " << c.to;
  }
}

TEST(Range, Length) { EXPECT_DOUBLE_EQ((Range{5, 12.5}.Length()), 7.5); }

TEST(Range, Json) {
  EXPECT_EQ(base::json::Marshal(Range{1.5, 20}), R"({"from":1.5,"to":20})");
  EXPECT_EQ(base::json::Marshal(Range{}), R"({"from":0,"to":0})");
  Range r;
  ASSERT_FALSE(base::json::Unmarshal(R"({"from":3,"to":7.25})", &r));
  EXPECT_EQ(r.From, 3);
  EXPECT_EQ(r.To, 7.25);
}

}  // namespace
}  // namespace zorv::clip
