/*
 * Pins what the parser accepts and refuses, and which rows of the shared extension table each use
 * sees. The parser tests feed in header values and read back the type and parameter map. The table
 * test runs one list through TypeOfExtension and another through ExtensionOfType, where an empty
 * expected text means the table has no answer for that use.
 */
#include "base/mediatype.hpp"

#include <gtest/gtest.h>

namespace zorv::base {
namespace {

TEST(ParseMediaType, TypeAndParameters) {
  auto mt = ParseMediaType("Text/HTML; Charset=\"utf-8\"; q=0.5;");
  ASSERT_TRUE(mt.has_value());
  EXPECT_EQ(mt->type, "text/html");
  EXPECT_EQ(mt->params.at("charset"), "utf-8");
  EXPECT_EQ(mt->params.at("q"), "0.5");
}

// Before a quote the backslash is dropped, but before another character it stays: \"b\" reads as
// "b" while \c.txt keeps its backslash.
TEST(ParseMediaType, QuotedStringEscapes) {
  auto mt = ParseMediaType(R"(attachment; filename="a \"b\" \c.txt")");
  ASSERT_TRUE(mt.has_value());
  EXPECT_EQ(mt->params.at("filename"), R"(a "b" \c.txt)");
}

TEST(ParseMediaType, Refusals) {
  const char* bad[] = {
      "",
      "text/",
      "text/html extra",
      "a; b",
      "a; b=",
      "a; b=\"unterminated",
      "a; b=1; b=2",
      "a; b=\"x\r\ny\"",
  };
  for (const char* v : bad) EXPECT_FALSE(ParseMediaType(v).has_value()) << v;
  EXPECT_TRUE(ParseMediaType("a; b=1; b=1").has_value());
}

// "%zz" is no hex escape, so the extended value is dropped without failing the whole header, and
// the plain filename after it stands.
TEST(ParseMediaType, ExtendedValueWithBadEscapeIsLeftOut) {
  auto mt = ParseMediaType("attachment; filename*=UTF-8''bad%zz; filename=ok");
  ASSERT_TRUE(mt.has_value());
  EXPECT_EQ(mt->params.at("filename"), "ok");
}

// Each caller reads only its own rows of the shared table, and the desktop gets its own spelling.
TEST(MediaTypeTable, EachUseReadsItsRows) {
  struct Case {
    std::string_view extension;
    MediaTypeUse use;
    std::string_view type;
  };
  const Case by_extension[] = {
      {".MP4", MediaTypeUse::kServe, "video/mp4"},
      {".m4v", MediaTypeUse::kServe, "video/mp4"},
      {".m4v", MediaTypeUse::kDesktop, "video/x-m4v"},
      {".wav", MediaTypeUse::kServe, "audio/wav"},
      {".wav", MediaTypeUse::kDesktop, "audio/x-wav"},
      {".wma", MediaTypeUse::kServe, ""},
      {".wma", MediaTypeUse::kDesktop, "audio/x-ms-wma"},
      {".jpg", MediaTypeUse::kServe, ""},
      {"mp4", MediaTypeUse::kServe, ""},
      {".JS", MediaTypeUse::kPage, "text/javascript; charset=utf-8"},
      {".txt", MediaTypeUse::kPage, "text/plain; charset=utf-8"},
      {".jpeg", MediaTypeUse::kPage, "image/jpeg"},
      {".mp4", MediaTypeUse::kPage, ""},
  };
  for (const auto& c : by_extension) {
    EXPECT_EQ(TypeOfExtension(c.extension, c.use), c.type) << c.extension;
  }
  // Here type is the input and extension the expected answer, the reverse of the list above. The
  // leading space, the capitals and the parameters of " Video/MP4; codecs=avc1" don't keep it from
  // matching ".mp4".
  const Case by_type[] = {
      {".mp4", MediaTypeUse::kName, " Video/MP4; codecs=avc1"},
      {".rar", MediaTypeUse::kName, "application/x-rar-compressed"},
      {".jpg", MediaTypeUse::kName, "image/jpeg"},
      {".txt", MediaTypeUse::kName, "text/plain; charset=utf-8"},
      {"", MediaTypeUse::kName, "text/html"},
      {"", MediaTypeUse::kName, "video/x-msvideo"},
      {"", MediaTypeUse::kName, "application/octet-stream"},
  };
  for (const auto& c : by_type) EXPECT_EQ(ExtensionOfType(c.type, c.use), c.extension) << c.type;
}

}  // namespace
}  // namespace zorv::base
