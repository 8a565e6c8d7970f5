/*
 * Checks the event tables, mostly while compiling: the static assertions look up payload types by
 * event name and test names for duplicates. The one runtime test describes the same table in
 * TypeScript and compares the types and the declared interface.
 */
#include "bind/events.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

namespace zorv::bind {
namespace {

struct Progress {
  std::string Dir;
  int64_t Done = 0;
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("dir", &Progress::Dir), F("done", &Progress::Done));
  }
};

constexpr auto kTable =
    std::tuple(On<Progress>("scan:progress"), On<std::string>("scan:done"),
               On<std::optional<Progress>>("scan:last"), On<std::vector<Progress>>("scan:all"));

// An event is found by its whole name, whatever its line.
static_assert(std::is_same_v<PayloadOf<kTable, "scan:progress">, Progress>);
static_assert(std::is_same_v<PayloadOf<kTable, "scan:done">, std::string>);
static_assert(std::is_same_v<PayloadOf<kTable, "scan:all">, std::vector<Progress>>);

// The repeated "a:b" lines aren't neighbours and carry different payloads, so Distinct has to
// compare names across the whole table.
constexpr auto kTwice = std::tuple(On<int>("a:b"), On<bool>("a:c"), On<std::string>("a:b"));
static_assert(Distinct(kTable));
static_assert(!Distinct(kTwice));

TEST(EventsTest, TheTableDescribesEachPayloadForThePage) {
  base::json::TypeScript ts;
  auto described = Describe(kTable, ts);
  // Written back through the reference, so the map itself holds the resolved types when it is
  // compared.
  for (auto& [name, type] : described) type = ts.Resolve(type);
  std::map<std::string, std::string> want = {
      {"scan:all", "Progress[] | null"},
      {"scan:done", "string"},
      {"scan:last", "Progress | null"},
      {"scan:progress", "Progress"},
  };
  EXPECT_EQ(described, want);
  // Three of the four payloads use Progress, yet it is declared once.
  EXPECT_EQ(ts.Declarations(), "export interface Progress {\n  dir: string;\n  done: number;\n}\n");
}

}  // namespace
}  // namespace zorv::bind
