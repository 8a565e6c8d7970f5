/*
 * Exercises the JSON codec from both ends: records are written and compared with exact text, then
 * texts are read back into records, value trees or plain variables. The local records declare
 * their fields through JsonFields, which drives writing, reading and the TypeScript interfaces
 * alike. Parse and Unmarshal are also fed malformed, very deep and randomly edited text, with
 * nlohmann's parser as the second opinion. An Error is true when something failed, so a successful
 * Unmarshal is asserted with EXPECT_FALSE, while the Result from Parse is true on success.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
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

// The order in JsonFields, not that of the members, decides the order of the written text, and a
// key may differ from its member's name, as emptyList does.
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
  // Given out of order; std::map keeps its keys sorted, so Alpha is written before Zeta.
  r.headers = {{"Zeta", "1"}, {"Alpha", "2"}};
  // The first item has size 0, which is omit-empty, so its object holds only the name; the second
  // keeps its 12.
  r.items = {{"x", 0}, {"y", 12}};
  // A present but empty optional goes through WriteItems and gives [], while the plain empty
  // vector absent gives null.
  r.empty_list = std::vector<int>{};
  r.when = Time::FromUnix(1765719001, 123456789);
  r.ratio = 0.5;
  // note, on and wait are still empty, off and zero and carry the omit-empty flag, so their keys
  // must not appear.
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

// Records whose fields are written into the object of the record that holds them.
struct Pick {
  std::string format;
  bool side = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("format", &Pick::format, kOmitEmpty),
                           F("side", &Pick::side, kOmitEmpty));
  }
};

// Embed wraps each field of Pick with the way to it through pick, keeping its key and flags, and
// tuple_cat places them after lang.
struct Order {
  std::string lang;
  Pick pick;
  static constexpr auto JsonFields() {
    return std::tuple_cat(std::make_tuple(F("lang", &Order::lang)), Embed(&Order::pick));
  }
};

// Embeds Order, which embeds Pick in turn, so format and side are reached in two steps, through
// order and then pick. quiet is declared with F instead and so gets an object of its own.
struct Holder {
  std::string id;
  Order order;
  int64_t size = 0;
  Order quiet;  // written only when one of its fields is set
  static constexpr auto JsonFields() {
    return std::tuple_cat(
        std::make_tuple(F("id", &Holder::id)), Embed(&Holder::order),
        std::make_tuple(F("size", &Holder::size), F("quiet", &Holder::quiet, kOmitEmpty)));
  }
};

TEST(JSON, EmbeddedRecordsShareTheirHoldersObject) {
  Holder h;
  h.id = "a";
  h.order.lang = "en";
  h.order.pick.side = true;
  h.size = 3;
  EXPECT_EQ(Marshal(h), R"({"id":"a","lang":"en","side":true,"size":3})");
  // Setting one field two records down is enough to make quiet non-empty. Its lang is then written
  // as an empty string, since lang has no omit-empty flag.
  h.quiet.pick.format = "mp4";
  EXPECT_EQ(Marshal(h),
            R"({"id":"a","lang":"en","side":true,"size":3,"quiet":{"lang":"","format":"mp4"}})");
  EXPECT_EQ(Marshal(h.order), R"({"lang":"en","side":true})");

  Holder back;
  // Set beforehand to show that reading fills only what the text names: no format key stands at
  // the top level, and the one inside quiet belongs to another Order.
  back.order.pick.format = "kept";
  // The keys come out of declared order and LANG differs in case, so FindKey has to look beyond
  // the hinted field.
  ASSERT_TRUE(Unmarshal(R"({"LANG":"fr","side":true,"size":"x","id":"b","quiet":{"format":"a"}})",
                        &back));  // the wrongly typed size is reported
  EXPECT_EQ(back.id, "b");
  EXPECT_EQ(back.order.lang, "fr");
  EXPECT_EQ(back.order.pick.format, "kept");
  EXPECT_TRUE(back.order.pick.side);
  EXPECT_EQ(back.size, 0);
  EXPECT_EQ(back.quiet.pick.format, "a");
  Holder again;
  // The text written above reads back without an error, and writing the result again must give the
  // same text.
  EXPECT_FALSE(Unmarshal(Marshal(h), &again));
  EXPECT_EQ(Marshal(again), Marshal(h));
}

TEST(JSON, ReadingIsLenient) {
  Rec r;
  r.note = "kept";
  r.ratio = 2;
  // The bad ratio comes before wait, so the later check of wait shows that decoding goes on past a
  // failure.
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
  // The one-hour offset is taken off, 03:04:05.5 becoming 02:04:05.5 in UTC, and the fraction is
  // written without trailing zeros.
  EXPECT_EQ(r.when.String(), "2026-01-02T02:04:05.5Z");
  EXPECT_TRUE(r.on);
  // The number in the text counts nanoseconds: 1500000000 of them are 1500 milliseconds.
  EXPECT_EQ(r.wait, std::chrono::milliseconds(1500));

  Rec untouched;
  untouched.id = "same";
  // Validate goes over the whole text before any field is filled, so a cut-off object can't leave
  // the record half read.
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
  // Very large and very small numbers switch to exponent form, without padding the exponent to two
  // digits: 1e-7, not 1e-07.
  EXPECT_EQ(Marshal(numbers), "[0,1.5,-2,1e+21,1e-7,123456789]");
  int small = 0;
  // The integer parse stops at the point, leaving .5 unread, and a number not used up to its end
  // is a mismatch rather than a rounded 1.
  EXPECT_TRUE(Unmarshal("1.5", &small));
  double huge = 1;
  // from_chars reports the number as out of range, strtod then gives infinity, and the finite
  // check refuses it, so huge keeps its 1.
  EXPECT_EQ(Unmarshal("1e400", &huge).Message(),
            "json: cannot unmarshal number 1e400 into value of type float64");
  EXPECT_EQ(huge, 1);
  // Also out of range for from_chars, but here strtod gives 0, which is finite and therefore
  // stored.
  EXPECT_FALSE(Unmarshal("1e-400", &huge));
  EXPECT_EQ(huge, 0);
  // Starts with an item so that the clearing done by a top-level null can be seen.
  std::vector<int> list = {1};
  EXPECT_FALSE(Unmarshal("null", &list));
  EXPECT_TRUE(list.empty());
}

TEST(JSON, MalformedTextGetsGosMessages) {
  struct Case {
    std::string text, want;
  };
  // Text that merely stops gets the end-of-input message, while a wrong byte is named along with
  // the place it was found. In 01 the 0 is already a whole number, so the 1 counts as trailing
  // text.
  std::vector<Case> cases = {
      {"  ", "unexpected end of JSON input"},
      {R"({"a": [1, 2)", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a": 1 "b": 2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"tru", "unexpected end of JSON input"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
  };
  for (const Case& c : cases) {
    auto parsed = Parse(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().Message(), c.want) << c.text;
  }
}

TEST(JSON, StringsDecodeEscapesSurrogatesAndBadBytes) {
  struct Case {
    std::string text, want;
  };
  std::vector<Case> cases = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u65e5")", "\u00e9\u65e5"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\ud83d x")", "\uFFFD x"},
      {R"("\ude00")", "\uFFFD"},
      {R"("\ud83d\u0041")", "\uFFFDA"},
      {"\"a\xff"
       "b\"",
       "a\uFFFDb"},
      {"\"\xe6\x97\xa5\"", "\u65e5"},
  };
  for (const Case& c : cases) {
    auto parsed = Parse(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().Message();
    EXPECT_EQ(parsed->text, c.want) << c.text;
  }
}

TEST(JSON, DeepNestingIsCappedAndTornDownWithoutRecursion) {
  auto nested = [](size_t depth, char open, std::string_view inner, char close) {
    return std::string(depth, open) + std::string(inner) + std::string(depth, close);
  };
  // Exactly kMaxDepth containers are accepted and one more is refused, which fixes the limit as
  // inclusive.
  EXPECT_TRUE(Parse(nested(kMaxDepth, '[', "", ']')));
  auto too_deep = Parse(nested(kMaxDepth + 1, '[', "", ']'));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().Message(), "invalid character '[' exceeded max depth");
  // A megabyte of openers is refused early, not parsed into a tree.
  auto huge = Parse(std::string(1 << 20, '['));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().Message(), "invalid character '[' exceeded max depth");
  std::string objects;
  // The loop runs to kMaxDepth inclusive, so it opens one object more than allowed.
  for (size_t i = 0; i <= kMaxDepth; i++) objects += "{\"a\":";
  EXPECT_EQ(Validate(objects + "1" + std::string(kMaxDepth + 1, '}')).Message(),
            "invalid character '{' exceeded max depth");

  // Tearing down a tree far deeper than any parse allows must not exhaust the stack.
  {
    // Built by hand, as Parse would refuse this depth. Levels alternate between members and items,
    // so the destructor has to unwind both kinds of child.
    Value root;
    Value* v = &root;
    for (int i = 0; i < 2'000'000; i++) {
      v->type = i % 2 ? Value::Type::kArray : Value::Type::kObject;
      // The pointer stays valid because each node gets a single child, and later growth happens
      // only in that child's own vectors.
      v = i % 2 ? &v->items.emplace_back() : &v->members.emplace_back("k", Value{}).second;
    }
    Value moved = std::move(root);
    // Moving a std::vector leaves the source empty, so root no longer owns any of the tree and
    // moved alone tears it down.
    EXPECT_TRUE(root.items.empty() && root.members.empty());
  }
  // Parsed trees at the cap are copied and destroyed as well.
  auto at_cap = Parse(nested(kMaxDepth, '[', "1", ']'));
  ASSERT_TRUE(at_cap);
  // Copying, unlike destruction, goes down one call per level, since the copy constructor is the
  // default one; the cap on parsed depth bounds it.
  Value copy = *at_cap;
  EXPECT_EQ(copy.items.size(), 1u);
}

// Compares our value tree with nlohmann's reading of the same text.
bool SameTree(const Value& v, const nlohmann::json& j) {
  // Recurses into arrays and objects, and a difference in type, size or content at any level makes
  // the whole comparison false.
  switch (v.type) {
    case Value::Type::kNull:
      return j.is_null();
    case Value::Type::kBool:
      return j.is_boolean() && j.get<bool>() == v.boolean;
    case Value::Type::kString:
      return j.is_string() && j.get<std::string>() == v.text;
    case Value::Type::kNumber:
      // Our number is still text, so nlohmann parses it again and both sides get the same
      // conversion to a number.
      return j.is_number() && j == nlohmann::json::parse(v.text);
    case Value::Type::kArray:
      if (!j.is_array() || j.size() != v.items.size()) return false;
      for (size_t i = 0; i < v.items.size(); i++) {
        if (!SameTree(v.items[i], j[i])) return false;
      }
      return true;
    case Value::Type::kObject:
      // With a key given twice the last one counts, as for both readers.
      if (!j.is_object()) return false;
      // The value is looked up again by key instead of using item, because of two equal keys item
      // would first be the earlier one, which nlohmann has dropped.
      for (const auto& [k, item] : v.members) {
        if (!j.contains(k) || !SameTree(*v.Find(k), j[k])) return false;
      }
      return true;
  }
  return false;
}

// Random one-byte edits of a small document: whatever nlohmann accepts we accept with the same
// tree, and whatever it refuses we refuse. (The edits never make a surrogate escape: a lone one is
// U+FFFD to us and an error to nlohmann.)
TEST(JSON, AgreesWithAReferenceParserOnMutatedText) {
  const std::string seed =
      R"({"id": "a1", "n": [0, -1.5e3, 12, true, false, null], "s": "x\ty\u00e9",
          "o": {"k": {}, "l": [], "m": [{"z": 1E-2}]}, "e": ""})";
  // Holds the characters JSON is built from, but no d, which has to start the hex digits of a
  // surrogate escape.
  const std::string alphabet = "{}[],:\"\\ -+.eE0123456789tfnulrsax/b\t\n";
  // The fixed seed makes each run try the same texts, so a failure can be repeated.
  std::mt19937 rng(7);
  int accepted = 0;
  for (int round = 0; round < 20000; round++) {
    std::string text = seed;
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; edits--) {
      // At most three characters are ever erased from the much longer seed, so the size is never
      // zero here.
      size_t at = rng() % text.size();
      char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          text[at] = c;
          break;
        case 1:
          text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        default:
          text.erase(at, 1);
      }
    }
    nlohmann::json theirs;
    bool theirs_ok = true;
    try {
      theirs = nlohmann::json::parse(text);
    } catch (const nlohmann::json::out_of_range&) {
      continue;  // a number too large for a double: text for us, an error there
    } catch (const nlohmann::json::parse_error&) {
      theirs_ok = false;
    }
    auto ours = Parse(text);
    ASSERT_EQ(static_cast<bool>(ours), theirs_ok) << text;
    if (ours) {
      accepted++;
      ASSERT_TRUE(SameTree(*ours, theirs)) << text;
    }
  }
  // Guards against an empty success: if nearly every edit broke the text, the trees would hardly
  // have been compared.
  EXPECT_GT(accepted, 100);
}

namespace one {
// Shares its unqualified name with the record in namespace two but not its fields, so the two need
// separate interfaces.
struct Item {
  std::string name;
  static constexpr auto JsonFields() { return std::make_tuple(F("name", &Item::name)); }
};
}  // namespace one
namespace two {
struct Item {
  int64_t size = 0;
  static constexpr auto JsonFields() { return std::make_tuple(F("size", &Item::size)); }
};
}  // namespace two

struct Crate {
  std::vector<one::Item> first;
  std::optional<two::Item> second;
  std::map<std::string, bool> marks;
  // The element's type, number | null, contains a space, so TsElement puts it in parentheses;
  // without them the [] would apply to null alone.
  std::vector<std::optional<double>> gaps;
  std::string note;
  // Describing Crate names Crate again; this ends because a record's fields are written only the
  // first time it is named.
  std::vector<Crate> children;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("first", &Crate::first), F("second", &Crate::second),
                           F("marks", &Crate::marks), F("gaps", &Crate::gaps),
                           F("the note", &Crate::note, kOmitEmpty),
                           F("children", &Crate::children, kOmitEmpty));
  }
};

// A record's TypeScript interface says what its JSON holds: empty lists and maps written as null,
// omit-empty fields possibly absent; two records of one name are told apart by their namespace,
// and a record that holds itself ends.
TEST(JSON, RecordsDescribeThemselvesInTypeScript) {
  TypeScript ts;
  // Of returns a mark rather than a name, and Resolve puts in the final one. This call also
  // collects the interfaces that Declarations lists below, so it has to come first.
  EXPECT_EQ(ts.Resolve(TsType<Crate>::Of(ts)), "Crate");
  EXPECT_EQ(ts.Declarations(),
            "export interface Crate {\n"
            "  first: one_Item[] | null;\n"
            "  second: two_Item | null;\n"
            "  marks: { [key: string]: boolean } | null;\n"
            "  gaps: (number | null)[] | null;\n"
            "  \"the note\"?: string;\n"
            "  children?: Crate[] | null;\n"
            "}\n"
            "\n"
            "export interface one_Item {\n"
            "  name: string;\n"
            "}\n"
            "\n"
            "export interface two_Item {\n"
            "  size: number;\n"
            "}\n");
}

}  // namespace
}  // namespace zorv::base::json
