/*
 * Decodes and encodes UTF-8 one character at a time, and builds counting, checking, repair and
 * cutting on the decoder. DecodeRune alone decides what is valid, and the loops step by the length
 * it returns, which is at least 1, so they end on any input. A genuine U+FFFD is three bytes long,
 * so a bad byte is recognised by kRuneError together with length 1.
 */
#include "base/utf8.hpp"

namespace zorv::base {

// i must be less than s.size(), because the first byte is read without a check.
size_t DecodeRune(std::string_view s, size_t i, char32_t* r) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  size_t n = s.size() - i;
  unsigned char c = byte(i);
  if (c < 0x80) {
    *r = c;
    return 1;
  }
  *r = kRuneError;
  auto cont = [&](size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
  // C0 and C1 are left out: they could only spell ASCII characters in two bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    if (n < 2 || !cont(i + 1)) return 1;
    *r = ((c & 0x1F) << 6) | (byte(i + 1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 1;
    unsigned char c1 = byte(i + 1);
    // Refuses overlong forms after E0 and surrogates after ED: ED A0 80 would be U+D800.
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F)) return 1;
    *r = ((c & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (byte(i + 2) & 0x3F);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 1;
    unsigned char c1 = byte(i + 1);
    // Below 90 after F0 is overlong; above 8F after F4 lies beyond U+10FFFF.
    if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) return 1;
    *r = ((c & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((byte(i + 2) & 0x3F) << 6) |
         (byte(i + 3) & 0x3F);
    return 4;
  }
  return 1;
}

std::string EncodeRune(char32_t r) {
  std::string out;
  // Surrogates and values above U+10FFFF have no UTF-8 form, so U+FFFD is written instead.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); i += RuneLen(s, i)) count++;
  return count;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    if (r == kRuneError && n == 1) return false;
    i += n;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool in_bad = false;
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    if (r == kRuneError && n == 1) {
      if (!in_bad) out.append(replacement);
      in_bad = true;
    } else {
      out.append(s.substr(i, n));
      in_bad = false;
    }
    i += n;
  }
  return out;
}

std::string_view CutUTF8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t n = RuneLen(s, i);
    // With a limit of 6, a three-byte character starting at 4 would end at 7, so the cut stays at
    // 4.
    if (i + n > max_bytes) break;
    i += n;
    end = i;
  }
  return s.substr(0, end);
}

}  // namespace zorv::base
