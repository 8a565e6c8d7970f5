// UTF-8 helpers: decoding, counting, repair and cutting at a byte limit without splitting a
// character. Unicode classes and case live in unicode.hpp (ICU).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zorv::base {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the rune at s[i]; returns its byte length (1 with *r = kRuneError for invalid bytes).
size_t DecodeRune(std::string_view s, size_t i, char32_t* r);

// Byte length of the (possibly invalid) rune at s[i].
inline size_t RuneLen(std::string_view s, size_t i) {
  char32_t r;
  return DecodeRune(s, i, &r);
}

std::string EncodeRune(char32_t r);

size_t RuneCount(std::string_view s);

bool ValidUTF8(std::string_view s);

// Replaces each run of invalid bytes with `replacement` (Go's strings.ToValidUTF8).
std::string ToValidUTF8(std::string_view s, std::string_view replacement = "\uFFFD");

// The longest prefix of s of at most max_bytes bytes that does not split a character.
std::string_view CutUTF8(std::string_view s, size_t max_bytes);

}  // namespace zorv::base
