#include "base/json.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

namespace zorv::base::json {
namespace {

struct Inner {
  std::string name;
  int64_t size = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("name", &Inner::name), F("size", &Inner::size, kOmitEmpty));
  }
};

struct Rec {
  std::string id;
  std::string note;
  std::map<std::string, std::string> headers;
  std::vector<Inner> items;
  std::vector<std::string> absent;
  std::optional<std::vector<int>> empty_list;
  Time when;
  bool on = false;
  double ratio = 0;
  std::chrono::nanoseconds wait{0};
  static constexpr auto JsonFields() {
    return std::make_tuple(F("id", &Rec::id), F("note", &Rec::note, kOmitEmpty),
                           F("headers", &Rec::headers), F("items", &Rec::items),
                           F("absent", &Rec::absent), F("emptyList", &Rec::empty_list),
                           F("when", &Rec::when), F("on", &Rec::on, kOmitEmpty),
                           F("ratio", &Rec::ratio), F("wait", &Rec::wait, kOmitEmpty));
  }
};

TEST(JSON, GoldenIndentedRecord) {
  Rec r;
  r.id = "a<b>&c";
  r.headers = {{"Zeta", "1"}, {"Alpha", "2"}};
  r.items = {{"x", 0}, {"y", 12}};
  r.empty_list = std::vector<int>{};
  r.when = Time::FromUnix(1765719001, 123456789);
  r.ratio = 0.5;
  EXPECT_EQ(MarshalIndent(r),
            "{\n"
            "  \"id\": \"a\\u003cb\\u003e\\u0026c\",\n"
            "  \"headers\": {\n"
            "    \"Alpha\": \"2\",\n"
            "    \"Zeta\": \"1\"\n"
            "  },\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"name\": \"x\"\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"y\",\n"
            "      \"size\": 12\n"
            "    }\n"
            "  ],\n"
            "  \"absent\": null,\n"
            "  \"emptyList\": [],\n"
            "  \"when\": \"2025-12-14T13:30:01.123456789Z\",\n"
            "  \"ratio\": 0.5\n"
            "}");
  EXPECT_EQ(Marshal(Inner{"n", 3}), R"({"name":"n","size":3})");
}

TEST(JSON, ReadingIsLenient) {
  Rec r;
  r.note = "kept";
  r.ratio = 2;
  Error err = Unmarshal(
      R"({"ID": "x", "unknown": [1,2], "note": null, "items": [{"name":"a","size":5}],
          "when": "2026-01-02T03:04:05.5+01:00", "on": true, "ratio": "bad", "wait": 1500000000})",
      &r);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("ratio"), std::string::npos) << err.Message();
  EXPECT_EQ(r.id, "x");
  EXPECT_EQ(r.note, "kept");
  EXPECT_EQ(r.ratio, 2);
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].size, 5);
  EXPECT_EQ(r.when.String(), "2026-01-02T02:04:05.5Z");
  EXPECT_TRUE(r.on);
  EXPECT_EQ(r.wait, std::chrono::milliseconds(1500));

  Rec untouched;
  untouched.id = "same";
  EXPECT_TRUE(Unmarshal("{\"id\": ", &untouched));
  EXPECT_EQ(untouched.id, "same");
  EXPECT_EQ(Unmarshal("", &untouched).Message(), "unexpected end of JSON input");
}

TEST(JSON, RoundTripsTextAndNumbers) {
  std::vector<std::string> texts = {"line\nbreak", "tab\t\"q\"\\", "\x01", "日本語", "\u2028"};
  std::vector<std::string> back;
  ASSERT_FALSE(Unmarshal(Marshal(texts), &back));
  EXPECT_EQ(back, texts);
  std::vector<double> numbers = {0, 1.5, -2, 1e21, 1e-7, 123456789};
  EXPECT_EQ(Marshal(numbers), "[0,1.5,-2,1e+21,1e-7,123456789]");
  int small = 0;
  EXPECT_TRUE(Unmarshal("1.5", &small));
  std::vector<int> list = {1};
  EXPECT_FALSE(Unmarshal("null", &list));
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace zorv::base::json
