/*
 * Checks that a record field marked omit-empty vanishes from the JSON only while all of the
 * record's own fields are empty, by writing one Outer as its inner record changes.
 */
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/time.hpp"

namespace zorv::base::json {
namespace {

struct Inner {
  double from = 0;
  std::string name;
  Time at;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("from", &Inner::from), F("name", &Inner::name, kOmitEmpty),
                           F("at", &Inner::at, kOmitEmpty));
  }
};

struct Outer {
  std::string id;
  Inner inner;
  Inner kept;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("id", &Outer::id), F("inner", &Outer::inner, kOmitEmpty),
                           F("kept", &Outer::kept));
  }
};

TEST(JSON, OmitEmptyRecordIsLeftOutWhenAllItsFieldsAreEmpty) {
  Outer o;
  EXPECT_EQ(Marshal(o), R"({"id":"","kept":{"from":0}})");
  o.inner.from = 1.5;
  EXPECT_EQ(Marshal(o), R"({"id":"","inner":{"from":1.5},"kept":{"from":0}})");
  o.inner = Inner{};
  // from is back at 0, so the time alone keeps inner written; from still shows because it lacks
  // the omit-empty flag.
  o.inner.at = Time::FromUnix(1);
  EXPECT_EQ(Marshal(o), R"({"id":"","inner":{"from":0,"at":"1970-01-01T00:00:01Z"},"kept":{"from":0}})");
}

}  // namespace
}  // namespace zorv::base::json
