// Likeness of names: one measure, similar (0 nothing alike, 1 the same), built from small tests
// that are also used alone, and the writing systems of words. The inputs are normally folded
// names (fold); typo and spelled count characters, the length limits of similar and within count
// bytes. Like the reading functions, each reads at most kMaxChars characters of a text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorv::retag::detail {

// How alike two names are, from 0 to 1.
double similar(std::string_view a, std::string_view b);

// The two are one keystroke apart: two neighbouring characters swapped, or one more or less.
// Texts of 4 characters or fewer never are.
bool typo(std::string_view a, std::string_view b);

// 1 minus the optimal-string-alignment distance over the longer length, in characters; 0 when
// either is empty.
double spelled(std::string_view a, std::string_view b);

// Twice the words the two share (equal or a typo apart, in any order) over all their words.
double sharedWords(std::string_view a, std::string_view b);

// The consonants and digits of s with repeats dropped; empty when s holds anything but Latin-1
// letters, ASCII digits and spaces.
std::string skeleton(std::string_view s);

// a stands as whole words inside b; a must be at least 5 bytes without spaces, or 4 in two words.
bool within(std::string_view a, std::string_view b);

// The writing system of the word's first letter ("Latin", "Cyrillic", … or "Other"); empty when
// the word has no letter.
std::string scriptOf(std::string_view word);

// The words of s grouped into runs of one writing system; words without letters join the run
// they stand in. Always at least one run (empty for a text without words).
std::vector<std::string> scripts(std::string_view s);

}  // namespace zorv::retag::detail
