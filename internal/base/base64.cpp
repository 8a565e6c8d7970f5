/*
 * Turns bytes into base64 text and back, with three bytes and four characters meeting in one
 * 24-bit group. Encoding looks up each six-bit slice in the alphabet, and decoding reverses that
 * with SextetOf. Decoding stops at the first fault and returns only the error, not the bytes read
 * so far.
 */
#include "base/base64.hpp"

#include <cstdint>

#include "base/format.hpp"

namespace zorv::base {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int SextetOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error Illegal(size_t at) { return Errorf("illegal base64 data at input byte %d", at); }

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t group = static_cast<uint8_t>(bytes[i]) << 16 |
                     static_cast<uint8_t>(bytes[i + 1]) << 8 | static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
    out += kAlphabet[group >> 6 & 63];
    out += kAlphabet[group & 63];
  }
  size_t rest = bytes.size() - i;
  // A lone "f" (0x66) gives the slices 25 and 32, then two pads: "Zg==".
  if (rest > 0) {
    uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
    out += rest == 2 ? kAlphabet[group >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    // A short last group is blamed on the end of the text: "Zm9vZg" fails at byte 6.
    if (i + 4 > text.size()) return Fail(Illegal(text.size()));
    const bool last = i + 4 == text.size();
    int pad = 0;
    // Only the last group may be padded; elsewhere "=" reaches SextetOf and is refused.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t group = 0;
    for (size_t j = 0; j < 4; j++) {
      int v = 0;
      if (j < 4 - static_cast<size_t>(pad)) {
        v = SextetOf(text[i + j]);
        if (v < 0) return Fail(Illegal(i + j));
      }
      group = group << 6 | static_cast<uint32_t>(v);
    }
    // Bits below the last whole byte must be zero, as an encoder leaves them.
    if ((pad == 1 && (group & 0xff) != 0) || (pad == 2 && (group & 0xffff) != 0)) {
      // Names the last character before the padding, so "Zh==" fails at byte 1, the "h".
      return Fail(Illegal(i + 3 - pad));
    }
    out += static_cast<char>(group >> 16 & 0xff);
    if (pad < 2) out += static_cast<char>(group >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(group & 0xff);
  }
  return out;
}

}  // namespace zorv::base
