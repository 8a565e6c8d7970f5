// Random texts, valid UTF-8 and not, through every step that makes a file name from outside text:
// whatever comes in, what comes out is one valid, bounded name that cannot leave its folder.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/utf8.hpp"
#include "naming/address.hpp"
#include "naming/safe.hpp"
#include "naming/template.hpp"

namespace zorv::naming {
namespace {

constexpr int kRounds = 100000;

// Pieces that the rules treat specially, mixed with random characters and bytes.
const char* const kPieces[] = {
    "/",      "\\",     ":",    "*",    "?",        "\"",   "<",    ">",    "|",
    ".",      "..",     " ",    "\t",   "\n",       "\r",   "\x01", "\x7f", "CON",
    "nul",    "Com1",   "LPT9", "aux",  ".txt",     ".mp4", "日本", "é",    "😀",
    "\u00a0", "\u2028", "\xff", "\xc3", "\xe2\x80", "%2F",  "a",    "Z",    "-",
};

std::string RandomText(std::mt19937& rng) {
  std::uniform_int_distribution<int> length(0, 80);
  std::uniform_int_distribution<int> kind(0, 9);
  std::uniform_int_distribution<size_t> piece(0, std::size(kPieces) - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<char32_t> rune(0x20, 0x10FFFF);
  std::string s;
  s.reserve(512);
  int n = length(rng);
  if (kind(rng) == 0) n *= 6;  // now and then past the length limit
  for (int i = 0; i < n; i++) {
    switch (kind(rng)) {
      case 0:
      case 1:
        s += static_cast<char>(byte(rng));
        break;
      case 2:
      case 3:
        s += base::EncodeRune(rune(rng));
        break;
      case 4:
      case 5:
      case 6:
        s += kPieces[piece(rng)];
        break;
      default:
        s += static_cast<char>('a' + i % 26);
    }
  }
  return s;
}

// What is wrong with name as a safe name, or "" when nothing is.
std::string Fault(const std::string& name) {
  if (name.empty()) return "empty";
  if (!base::ValidUTF8(name)) return "invalid UTF-8";
  // Over the limit only when the whole name is one extension (a dot first and no other).
  if (name.size() > kMaxNameBytes && name.rfind('.') != 0) return "too long";
  for (unsigned char c : name) {
    if (c < 0x20) return "control character";
    if (std::string_view("/\\:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) {
      return "forbidden character";
    }
  }
  if (name == "." || name == "..") return "dot name";
  if (name.back() == ' ' || name.back() == '.') return "ends in a space or dot";
  if (detail::IsReservedName(name)) return "reserved name";
  return "";
}

std::string Show(const std::string& input, const std::string& name) {
  return ::testing::PrintToString(input) + " gave " + ::testing::PrintToString(name);
}

TEST(Fuzz, SafeNames) {
  std::mt19937 rng(20240611);
  for (int i = 0; i < kRounds; i++) {
    std::string text = RandomText(rng);
    std::string name = Safe(text, "fallback");
    ASSERT_EQ(Fault(name), "") << Show(text, name);
    // Safe names stay safe through the later steps, and Safe does not change them again (but for
    // a name that is all extension, whose leading dot a second pass trims).
    if (name[0] != '.') {
      ASSERT_EQ(Safe(name, "fallback"), name) << ::testing::PrintToString(text);
      std::string clipped = Clipped(name, 1, 2);
      ASSERT_EQ(Fault(clipped), "") << Show(text, clipped);
    }
    const char* const forms[] = {"attachment; filename=\"", "attachment; filename*=UTF-8''",
                                 "x filename="};
    std::string header = forms[i % std::size(forms)] + text;
    std::string got = FromContentDisposition(header);
    if (!got.empty()) {
      ASSERT_EQ(Fault(got), "") << Show(header, got);
    }
  }
}

// A template made of fields, literal text and stray braces; most parse, some do not.
std::string RandomTemplate(std::mt19937& rng) {
  const char* const parts[] = {"{title}",  "{artist}",  "{album}", "{album_artist}",
                               "{track}",  "{disc}",    "{year}",  "{show}",
                               "{season}", "{episode}", "{n}",     "{playlist}",
                               " - ",      " (",        ")",       "[",
                               "]",        "{{",        "}}",      "/",
                               "..",       "CON",       " ",       ".",
                               "S"};
  std::uniform_int_distribution<int> count(1, 8);
  std::uniform_int_distribution<size_t> part(0, std::size(parts) - 1);
  std::string t;
  for (int n = count(rng); n > 0; n--) t += parts[part(rng)];
  return t;
}

TEST(Fuzz, TemplateNames) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> number(-2, 120);
  for (int i = 0; i < kRounds; i++) {
    meta::Tags tags;
    // Most fields empty now and then, so the rules for empty fields get their share.
    tags.Title = RandomText(rng);
    if (i % 2) tags.Artist = RandomText(rng);
    if (i % 3 == 0)
      tags.AlbumArtist = i % 6 ? tags.Artist.substr(0, tags.Artist.size() / 2) : RandomText(rng);
    if (i % 5 == 0) tags.Album = RandomText(rng);
    if (i % 7 == 0) tags.Show = RandomText(rng);
    tags.Track = number(rng);
    tags.Season = number(rng);
    tags.Episode = number(rng);
    tags.Disc = number(rng);
    tags.Date = i % 4 ? RandomText(rng) : "";
    Values values{.Tags = tags, .Number = i % 2 ? RandomText(rng) : "", .List = ""};
    Template tmpl(RandomTemplate(rng));
    std::string name = tmpl.Name(values);
    if (!name.empty()) {
      ASSERT_EQ(Fault(name), "") << Show(tmpl.text(), name);
    }
  }
}

}  // namespace
}  // namespace zorv::naming
