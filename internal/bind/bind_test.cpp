/*
 * Binds lambdas under method names, calls them with JSON text and compares the JSON answer or the
 * error's message. Each test fills a Table through Plain and Served, gives it a function that
 * yields the service or ErrStarting, and gets the finished map from Take. The first two tests run
 * their calls through Call and use captured variables to see which functions ran; the last one
 * asks the bound objects for their TypeScript types instead.
 */
#include "bind/bind.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace zorv::bind {
namespace {

struct Pair {
  std::string Name;
  int64_t Count = 0;
  // The order here is the order of the keys in the expected JSON and of the fields in the expected
  // interface.
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("name", &Pair::Name), F("count", &Pair::Count));
  }
};

base::Result<std::string> Call(std::map<std::string, ui::Method>& t, const std::string& name,
                               std::string_view args) {
  // at() throws for a name that isn't in the map, so a misspelt method in a test can't pass for an
  // error answer.
  return t.at(name)(base::Context::Background(), args);
}

TEST(BindTest, ArgumentsAreDecodedByPositionAndAnswersAreJSON) {
  std::vector<std::string> ran;
  // The service stays unavailable for the whole test, so the answers below also show that Plain
  // methods don't need it.
  Table table([]() -> base::Result<Svc> { return std::unexpected(ErrStarting); });
  table.Plain("Join",
              [&](const base::Context&, std::string a, int64_t n, std::vector<std::string> more) {
                ran.push_back(a);
                return Pair{a + ":" + std::to_string(more.size()), n};
              });
  table.Plain("Nothing", [&](const base::Context&) { ran.push_back("nothing"); });
  table.Plain("Fails", [](const base::Context&, bool fail) -> base::Error {
    // An empty base::Error means success and answers null; a set one becomes the call's error.
    return fail ? base::New("it broke: \"really\"") : base::Error{};
  });
  table.Plain("Maybe", [](const base::Context&) -> base::Result<std::optional<int64_t>> {
    // A successful Result that holds no value: the answer is null, not an error.
    return std::nullopt;
  });
  auto t = table.Take();

  struct Case {
    std::string method;
    std::string args;
    std::string answer;  // "error: ..." for a failure
  } cases[] = {
      {"Join", R"(["a", 2, ["x","y"]])", R"({"name":"a:2","count":2})"},
      {"Join", R"(["b", 3, null])", R"({"name":"b:0","count":3})"},
      {"Nothing", "[]", "null"},
      {"Fails", "[false]", "null"},
      {"Fails", "[true]", "error: it broke: \"really\""},
      {"Maybe", "[]", "null"},
      // Wrong calls: nothing runs.
      {"Join", R"(["a", 2])", "error: want 3 arguments, got 2"},
      {"Join", R"(["a", 2, [], 4])", "error: want 3 arguments, got 4"},
      {"Join", R"({"a":1})", "error: the arguments have to be a list"},
      {"Join", "[", "error"},
      {"Nothing", "[1]", "error: want 0 arguments, got 1"},
  };
  for (const auto& c : cases) {
    auto got = Call(t, c.method, c.args);
    std::string text = got ? *got : "error: " + got.error().Message();
    // A bare "error" accepts whatever message comes back, for text that isn't valid JSON.
    if (c.answer == "error") {
      EXPECT_FALSE(got) << c.args;
    } else {
      EXPECT_EQ(text, c.answer) << c.method << " " << c.args;
    }
  }
  // One entry for each valid Join or Nothing call, in order. Had a Join with two or four arguments
  // run, there would be further "a" entries.
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "nothing"}));

  // A wrongly typed argument is an error too, and the function doesn't run.
  ran.clear();
  EXPECT_FALSE(Call(t, "Join", R"([1, 2, []])"));
  // A quoted "2" isn't converted to the int64_t the function takes.
  EXPECT_FALSE(Call(t, "Join", R"(["a", "2", []])"));
  EXPECT_TRUE(ran.empty());
}

TEST(BindTest, ServedMethodsWaitForTheService) {
  bool attached = false;
  int ran = 0;
  Table table([&]() -> base::Result<Svc> {
    // Captured by reference, so setting attached later changes the answer of a table that has
    // already been taken.
    if (!attached) return std::unexpected(ErrStarting);
    return Svc();
  });
  // The service comes after the context and isn't one of the page's arguments: the list ["x"]
  // fills just the string.
  table.Served("Run", [&](const base::Context&, const Svc&, std::string) { ran++; });
  table.Plain("Free", [&](const base::Context&) { return ++ran; });
  auto t = table.Take();
  auto before = Call(t, "Run", R"(["x"])");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().Message(), "zorv is still starting");
  // Even a malformed call hears that the service is still starting.
  EXPECT_EQ(Call(t, "Run", "[]").error().Message(), "zorv is still starting");
  EXPECT_EQ(ran, 0);
  // Free returns the counter after raising it, so 1 also proves that neither refused Run got
  // through.
  EXPECT_EQ(Call(t, "Free", "[]").value_or(""), "1");
  attached = true;
  EXPECT_EQ(Call(t, "Run", R"(["x"])").value_or(""), "null");
  // One from Free and one from the Run that found the service.
  EXPECT_EQ(ran, 2);
}

// Each method tells the page's generated interface its arguments' and answer's types, records by
// their fields: what the page may send and what it gets back.
TEST(BindTest, MethodsDescribeTheirTypesForThePage) {
  Table table([]() -> base::Result<Svc> { return std::unexpected(ErrStarting); });
  table.Plain("Join", [](const base::Context&, std::string, int64_t, std::vector<std::string>) {
    return Pair{};
  });
  table.Plain("Nothing", [](const base::Context&) {});
  table.Plain("Fails", [](const base::Context&, bool) { return base::Error{}; });
  // Neither the context nor the service shows up in the described parameters, and the Result
  // wrapper leaves no trace in the answer's type.
  table.Served("Maybe",
               [](const base::Context&, const Svc&, std::optional<Pair>,
                  double) -> base::Result<std::optional<std::vector<Pair>>> { return {}; });
  auto t = table.Take();
  base::json::TypeScript ts;
  struct Case {
    std::string method;
    std::vector<std::string> params;
    std::string result;
  } cases[] = {
      {"Join", {"string", "number", "string[] | null"}, "Pair"},
      {"Nothing", {}, "void"},
      {"Fails", {"boolean"}, "void"},
      {"Maybe", {"Pair | null", "number"}, "Pair[] | null"},
  };
  for (const auto& c : cases) {
    // target gives null when the map's function holds something other than a Bound, hence the
    // assertion before it is used.
    const auto* bound = t.at(c.method).target<Bound>();
    ASSERT_TRUE(bound && bound->describe) << c.method;
    Signature sig = bound->describe(ts);
    // Types are compared after Resolve, with the same ts that described them.
    for (auto& p : sig.Params) p = ts.Resolve(p);
    EXPECT_EQ(sig.Params, c.params) << c.method;
    EXPECT_EQ(ts.Resolve(sig.Result), c.result) << c.method;
  }
  // Pair is used by both Join and Maybe, but the shared ts declares it once.
  EXPECT_EQ(ts.Declarations(), "export interface Pair {\n  name: string;\n  count: number;\n}\n");
}

}  // namespace
}  // namespace zorv::bind
