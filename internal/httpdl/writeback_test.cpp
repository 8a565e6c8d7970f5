/*
 * Runs writeBehind with a window of 10 bytes through a table of write sequences and compares the
 * start and wait calls it makes, order included, with the expected ones.
 */
#include "httpdl/writeback.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorv::httpdl::detail {
namespace {

struct Case {
  std::string name;
  std::vector<std::pair<int64_t, int64_t>> writes;  // offset, length; offset -1: end()
  std::vector<std::string> calls;                   // "start a+n" or "wait a+n"
};

// In the second case 0+6 and 6+4 fill the first window, so 0+10 is started with nothing to wait
// for; 10+10 is then started before 0+10 is waited for.
TEST(WriteBehindTest, StartsFullWindowsAndWaitsForTheOneBefore) {
  const std::vector<Case> cases = {
      {"less than a window starts nothing", {{0, 4}, {4, 5}}, {}},
      {"windows in a row",
       {{0, 6}, {6, 4}, {10, 10}, {20, 10}},
       {"start 0+10", "start 10+10", "wait 0+10", "start 20+10", "wait 10+10"}},
      {"a jump ends the window early",
       {{0, 4}, {100, 10}, {110, 3}},
       {"start 0+4", "start 100+10", "wait 0+4"}},
      {"a jump back to an earlier stretch",
       {{50, 10}, {0, 10}},
       {"start 50+10", "start 0+10", "wait 50+10"}},
      {"empty writes change nothing", {{0, 0}, {0, 9}, {40, 0}}, {}},
      {"the end starts what is left, and the next window waits for it",
       {{0, 4}, {4, 3}, {-1, 0}, {7, 10}, {-1, 0}},
       {"start 0+7", "start 7+10", "wait 0+7"}},
      {"an end with nothing written since starts nothing",
       {{0, 10}, {-1, 0}, {-1, 0}},
       {"start 0+10"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> calls;
    // A new object for each case, so no window carries over from the case before.
    writeBehind behind(
        [&](bool wait, int64_t offset, int64_t n) {
          calls.push_back(std::string(wait ? "wait " : "start ") + std::to_string(offset) + "+" +
                          std::to_string(n));
        },
        10);
    for (auto [offset, n] : c.writes) {
      if (offset < 0) {
        behind.end();
      } else {
        behind.wrote(offset, n);
      }
    }
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch.
    EXPECT_EQ(calls, c.calls);
  }
}

}  // namespace
}  // namespace zorv::httpdl::detail
