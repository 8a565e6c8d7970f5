#include "base/trim.hpp"

#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace zorv::base {

namespace {

// Whether the rune at s[i] is a whole, valid character that is also in cutset.
bool InCutset(std::string_view cutset, char32_t r, size_t len) {
  if (r == kRuneError && len == 1) return false;
  for (size_t i = 0; i < cutset.size();) {
    char32_t c;
    size_t n = DecodeRune(cutset, i, &c);
    if (c == r && !(c == kRuneError && n == 1)) return true;
    i += n;
  }
  return false;
}

// The start of the last rune of s (s not empty): walks back over continuation bytes, at most 3.
size_t LastRuneStart(std::string_view s) {
  size_t start = s.size() - 1;
  for (size_t back = 0; back < 3 && start > 0; back++) {
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
    start--;
  }
  // Accept the candidate only when it decodes to exactly the tail; else the last byte stands alone.
  if (RuneLen(s, start) != s.size() - start) start = s.size() - 1;
  return start;
}

template <class Pred>
std::string_view TrimLeftBy(std::string_view s, Pred keep_trimming) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    if (!keep_trimming(r, n)) break;
    i += n;
  }
  return s.substr(i);
}

template <class Pred>
std::string_view TrimRightBy(std::string_view s, Pred keep_trimming) {
  while (!s.empty()) {
    size_t start = LastRuneStart(s);
    char32_t r;
    size_t n = DecodeRune(s, start, &r);
    if (!keep_trimming(r, n)) break;
    s.remove_suffix(n);
  }
  return s;
}

bool IsWhiteSpace(char32_t r, size_t n) { return !(r == kRuneError && n == 1) && IsSpace(r); }

}  // namespace

std::string_view TrimLeftSpace(std::string_view s) { return TrimLeftBy(s, IsWhiteSpace); }
std::string_view TrimRightSpace(std::string_view s) { return TrimRightBy(s, IsWhiteSpace); }
std::string_view TrimSpace(std::string_view s) { return TrimRightSpace(TrimLeftSpace(s)); }

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  return TrimLeftBy(s, [&](char32_t r, size_t n) { return InCutset(cutset, r, n); });
}
std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  return TrimRightBy(s, [&](char32_t r, size_t n) { return InCutset(cutset, r, n); });
}
std::string_view Trim(std::string_view s, std::string_view cutset) {
  return TrimRight(TrimLeft(s, cutset), cutset);
}

}  // namespace zorv::base
