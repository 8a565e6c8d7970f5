// The width of an image from its header, without decoding it. Every length read from the image
// is checked against the bytes at hand: a header that is cut or lies about its lengths gives 0.
#include <cstdint>
#include <string_view>

#include "retag/lookup.hpp"

namespace zorv::retag::detail {

namespace {

uint32_t byteAt(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }
uint32_t bigEndian16(std::string_view s, size_t i) { return byteAt(s, i) << 8 | byteAt(s, i + 1); }
uint32_t bigEndian32(std::string_view s, size_t i) {
  return bigEndian16(s, i) << 16 | bigEndian16(s, i + 2);
}
uint32_t littleEndian16(std::string_view s, size_t i) {
  return byteAt(s, i) | byteAt(s, i + 1) << 8;
}
uint32_t littleEndian24(std::string_view s, size_t i) {
  return littleEndian16(s, i) | byteAt(s, i + 2) << 16;
}

int64_t png(std::string_view s) {
  // Signature, then the IHDR chunk: length, type, width, height.
  if (s.size() < 24 || s.substr(12, 4) != "IHDR" || bigEndian32(s, 8) < 8) return 0;
  return bigEndian32(s, 16);
}

int64_t gif(std::string_view s) {
  if (s.size() < 10) return 0;
  return littleEndian16(s, 6);
}

bool startOfFrame(uint32_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

int64_t jpeg(std::string_view s) {
  size_t i = 2;  // after the start-of-image marker
  while (i < s.size()) {
    if (byteAt(s, i) != 0xFF) return 0;
    while (i < s.size() && byteAt(s, i) == 0xFF) i++;  // fill bytes
    if (i >= s.size()) return 0;
    uint32_t marker = byteAt(s, i++);
    if (marker == 0x01 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (marker == 0xD9 || marker == 0xDA) return 0;  // image data before any frame header
    if (i + 2 > s.size()) return 0;
    uint32_t length = bigEndian16(s, i);  // counts itself
    if (length < 2) return 0;
    if (startOfFrame(marker)) {
      // Length, precision, height, width.
      if (length < 7 || i + 7 > s.size()) return 0;
      return bigEndian16(s, i + 5);
    }
    i += length;
  }
  return 0;
}

int64_t webp(std::string_view s) {
  // "RIFF", size, "WEBP", then the first chunk: its type, its size and its data.
  if (s.size() < 20) return 0;
  std::string_view type = s.substr(12, 4);
  uint32_t size = littleEndian16(s, 16) | littleEndian16(s, 18) << 16;
  std::string_view data = s.substr(20);
  // The fields read must lie inside the chunk and inside the bytes at hand.
  auto holds = [&](size_t n) { return size >= n && data.size() >= n; };
  if (type == "VP8 ") {
    // Frame tag, start code, then width in 14 bits.
    if (!holds(10) || data.substr(3, 3) != "\x9d\x01\x2a") return 0;
    return littleEndian16(data, 6) & 0x3FFF;
  }
  if (type == "VP8L") {
    if (!holds(5) || byteAt(data, 0) != 0x2F) return 0;
    return (littleEndian16(data, 1) & 0x3FFF) + 1;
  }
  if (type == "VP8X") {
    // Flags and reserved bytes, then the canvas width less one in 24 bits.
    if (!holds(10)) return 0;
    return static_cast<int64_t>(littleEndian24(data, 4)) + 1;
  }
  return 0;
}

}  // namespace

int64_t imageWidth(std::string_view s) {
  if (s.starts_with("\x89PNG\r\n\x1a\n")) return png(s);
  if (s.starts_with("GIF87a") || s.starts_with("GIF89a")) return gif(s);
  if (s.starts_with("\xFF\xD8")) return jpeg(s);
  if (s.size() >= 12 && s.starts_with("RIFF") && s.substr(8, 4) == "WEBP") return webp(s);
  return 0;
}

}  // namespace zorv::retag::detail
