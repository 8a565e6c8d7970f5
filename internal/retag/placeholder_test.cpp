/*
 * Checks Placeholder against a table of values that should and should not count as placeholders,
 * printing the value when a case fails.
 */
#include "retag/placeholder.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorv::retag {
namespace {

// Real names that merely contain a placeholder word must fail. The explicit length 8 keeps the
// text after the NUL, and the literal with the invalid byte is split because "ac" would otherwise
// be read as more hex digits.
TEST(Placeholder, StandInsButNotRealNames) {
  const std::pair<std::string, bool> cases[] = {
      {"Unknown", true},
      {"  <Unknown Artist>  ", true},
      {"unknown title", true},
      {"UNKNOWN ARTIST>", true},
      {"Various Artists", true},
      {"artist", true},
      {"Title", true},
      {"Untitled", true},
      {"No Title", true},
      {"Audio Track", true},
      {"audiotrack 12", true},
      {"Track 01", true},
      {"track3", true},
      {"Piste 4", true},
      {"Titel 2", true},
      {"Pista 10", true},
      {"Faixa 7", true},
      {"\tTrack 9\n", true},
      {"", false},
      {"   ", false},
      {"Track", false},
      {"Track 01 - Intro", false},
      {"Unknown Pleasures", false},
      {"The Artist", false},
      {"Untitled Unmastered", false},
      {"Various", false},
      {std::string("Track\0 1", 8), false},
      {"Tr\xff"
       "ack 1",
       false},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(Placeholder(value), want) << value;
}

}  // namespace
}  // namespace zorv::retag
