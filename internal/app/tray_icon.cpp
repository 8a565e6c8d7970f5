/*
 * Decodes a PNG to RGBA pixels in memory, paints a ringed dot over them and encodes the result as
 * PNG again. One png_image carries width, height and format from the reading to the writing. Where
 * a step fails, the caller gets a copy of its input.
 */
#include "app/tray_icon.hpp"

#include <png.h>

#include <cstdint>
#include <vector>

#include "base/log.hpp"

namespace zorv::app {
namespace {

struct Rgba {
  uint8_t r, g, b, a;
};

constexpr Rgba kDot{74, 222, 128, 255};
constexpr Rgba kRing{18, 20, 24, 255};

// Checks no bounds: x and y must lie inside the picture, which DrawDot's clipping sees to.
void Paint(std::vector<uint8_t>& pixels, int width, int x, int y, Rgba c) {
  uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 4];
  p[0] = c.r;
  p[1] = c.g;
  p[2] = c.b;
  p[3] = c.a;
}

// Draws the disc and its ring on an RGBA picture of width × height.
void DrawDot(std::vector<uint8_t>& pixels, int width, int height) {
  const int r = width / 5;
  // At a width of 64, r is 12 and cx is 51, so the disc ends in column 63, the last one, and the
  // ring beyond it is clipped.
  const int cx = width - r - 1;
  const int cy = height - r - 1;
  const int outer = r + 2;
  for (int y = cy - outer; y <= cy + outer; y++) {
    if (y < 0 || y >= height) continue;
    for (int x = cx - outer; x <= cx + outer; x++) {
      if (x < 0 || x >= width) continue;
      const int dx = x - cx;
      const int dy = y - cy;
      const int d2 = dx * dx + dy * dy;
      if (d2 <= r * r) {
        Paint(pixels, width, x, y, kDot);
      } else if (d2 <= outer * outer) {
        Paint(pixels, width, x, y, kRing);
      }
    }
  }
}

}  // namespace

std::string withDot(std::string_view png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    base::Logger::Default().Warn("couldn't read the tray icon",
                                 {{"err", std::string(image.message)}});
    png_image_free(&image);
    return std::string(png);
  }
  // Set between the two read calls: it replaces the file's own format, so libpng converts to four
  // bytes a pixel, and PNG_IMAGE_SIZE below depends on it.
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    base::Logger::Default().Warn("couldn't read the tray icon",
                                 {{"err", std::string(image.message)}});
    png_image_free(&image);
    return std::string(png);
  }
  DrawDot(pixels, static_cast<int>(image.width), static_cast<int>(image.height));

  png_alloc_size_t size = 0;
  // With no buffer this call only works out the size; the next one writes.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr)) {
    return std::string(png);
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr)) {
    return std::string(png);
  }
  out.resize(size);
  return out;
}

}  // namespace zorv::app
