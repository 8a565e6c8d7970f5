/*
 * Checks the dotted icon pixel by pixel, on made-up pictures and on the program's own tray icon.
 * Encode builds a PNG whose pixels tell their coordinates, withDot changes it, and Decode turns
 * the result back into pixels, so a pixel that moved or was wrongly painted shows up. Input that
 * can't be decoded must come back byte for byte.
 */
#include "app/tray_icon.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "frontend/frontend.hpp"

namespace zorv::app {
namespace {

using Pixel = std::array<uint8_t, 4>;

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
  Pixel At(int x, int y) const {
    const uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
};

// A picture whose every pixel tells its place: red is x, green y, blue 7, alpha 100.
std::string Encode(int width, int height) {
  // A coordinate has to fit in uint8_t, so sides over 256 would make pixels repeat.
  std::vector<uint8_t> rgba;
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      rgba.insert(rgba.end(), {uint8_t(x), uint8_t(y), 7, 100});
    }
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr));
  out.resize(size);
  return out;
}

// Bytes that aren't a PNG fail the test and give a picture of 0 × 0 without pixels, so check the
// size before calling At.
Picture Decode(const std::string& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Picture pic;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    ADD_FAILURE() << "not a PNG: " << image.message;
    return pic;
  }
  image.format = PNG_FORMAT_RGBA;
  pic.width = static_cast<int>(image.width);
  pic.height = static_cast<int>(image.height);
  pic.rgba.resize(PNG_IMAGE_SIZE(image));
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, pic.rgba.data(), 0, nullptr));
  return pic;
}

TEST(TrayIconTest, DotAndRingInTheLowerRightCorner) {
  const Pixel green{74, 222, 128, 255};
  const Pixel dark{18, 20, 24, 255};
  // The second case isn't square: r is 20 / 5 = 4, from the width, while cy is 30 - 4 - 1 = 25,
  // from the height.
  struct Case {
    int width, height;
    int cx, cy, r;  // where the dot must be
  } cases[] = {
      {64, 64, 51, 51, 12},
      {20, 30, 15, 25, 4},
  };
  for (const auto& c : cases) {
    Picture pic = Decode(withDot(Encode(c.width, c.height)));
    ASSERT_EQ(pic.width, c.width);
    ASSERT_EQ(pic.height, c.height);
    for (int y = 0; y < c.height; y++) {
      for (int x = 0; x < c.width; x++) {
        const int d2 = (x - c.cx) * (x - c.cx) + (y - c.cy) * (y - c.cy);
        Pixel want{uint8_t(x), uint8_t(y), 7, 100};
        if (d2 <= c.r * c.r) {
          want = green;
        } else if (d2 <= (c.r + 2) * (c.r + 2)) {
          want = dark;
        }
        ASSERT_EQ(pic.At(x, y), want) << c.width << "x" << c.height << " at " << x << "," << y;
      }
    }
  }
  Picture icon = Decode(withDot(Encode(64, 64)));
  EXPECT_EQ(icon.At(51, 51), green);
  // 13 squared is 169, between 12 squared (144) and 14 squared (196), so this is ring; 15 squared
  // is 225, so the pixel 15 to the left keeps its own colours.
  EXPECT_EQ(icon.At(51 - 13, 51), dark);
  EXPECT_EQ(icon.At(51, 51 + 12), green);  // the disc reaches the last row but one
  EXPECT_EQ(icon.At(51 - 15, 51), (Pixel{36, 51, 7, 100}));
}

TEST(TrayIconTest, TheProgramsTrayIconGetsItsDot) {
  Picture plain = Decode(std::string(frontend::TrayIcon()));
  // The fixed coordinates below hold only for a 64 × 64 icon.
  ASSERT_EQ(plain.width, 64);
  ASSERT_EQ(plain.height, 64);
  EXPECT_EQ(plain.At(0, 0)[3], 0);  // transparent corners
  Picture busy = Decode(withDot(frontend::TrayIcon()));
  EXPECT_EQ(busy.At(51, 51), (Pixel{74, 222, 128, 255}));
  // This point is 19 columns and 31 rows from the dot's centre, well outside the ring.
  EXPECT_EQ(busy.At(32, 20), plain.At(32, 20));
}

TEST(TrayIconTest, BytesThatAreNotAPictureComeBackUnchanged) {
  const std::string png = Encode(16, 16);
  // The halved PNG still starts with a valid signature, so it can't be turned down by its first
  // bytes as the other two can.
  for (const std::string& bytes :
       {std::string(), std::string("not a picture at all"), png.substr(0, png.size() / 2)}) {
    EXPECT_EQ(withDot(bytes), bytes);
  }
}

}  // namespace
}  // namespace zorv::app
