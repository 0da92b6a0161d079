// Pictures fitted for the model: the new size for screens and pictures of several shapes, and the
// pixels kept by the resampling (a flat colour stays flat, a split stays where it was).
#include "agent/tools/picture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <tuple>
#include <vector>

namespace picture_test {
namespace {

using velmo::RgbImage;
using velmo::tools::compress_screenshot;
using velmo::tools::decode_picture;

// Left half dark red, right half light blue.
RgbImage two_halves(std::uint32_t width, std::uint32_t height) {
  RgbImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* pixel = &image.pixels[(std::size_t{y} * width + x) * 3];
      const bool left = x < width / 2;
      pixel[0] = left ? 120 : 40;
      pixel[1] = left ? 20 : 160;
      pixel[2] = left ? 20 : 220;
    }
  return image;
}

void expect_near_pixel(const RgbImage& image, std::uint32_t x, std::uint32_t y, std::array<int, 3> rgb) {
  const std::uint8_t* pixel = &image.pixels[(std::size_t{y} * image.width + x) * 3];
  for (int c = 0; c < 3; ++c) EXPECT_LE(std::abs(pixel[c] - rgb[c]), 6) << x << "," << y << " channel " << c;
}

TEST(CompressScreenshot, FitsInto1280By800WithoutEnlarging) {
  const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>> cases = {
      {1280, 1024, 1000, 800},  // the test display
      {2880, 1800, 1280, 800}, {3000, 1000, 1280, 427}, {1000, 500, 1000, 500},
      {1920, 1080, 1280, 720}, {5000, 3, 1280, 1},      {1, 1, 1, 1},
  };
  for (const auto& [width, height, fitted_width, fitted_height] : cases) {
    auto compressed = compress_screenshot(two_halves(width, height));
    ASSERT_TRUE(compressed) << compressed.error();
    EXPECT_EQ(compressed->width, fitted_width) << width << "×" << height;
    EXPECT_EQ(compressed->height, fitted_height) << width << "×" << height;
    auto decoded = decode_picture(compressed->jpeg);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->width, fitted_width);
    EXPECT_EQ(decoded->height, fitted_height);
  }
}

TEST(CompressScreenshot, ResamplingKeepsColoursAndEdges) {
  auto compressed = compress_screenshot(two_halves(1280, 1024));
  ASSERT_TRUE(compressed);
  auto decoded = decode_picture(compressed->jpeg);
  ASSERT_TRUE(decoded);
  // The corners keep their colour (the edge pixels are not darkened), and the split stays in the
  // middle.
  expect_near_pixel(*decoded, 0, 0, {120, 20, 20});
  expect_near_pixel(*decoded, 0, 799, {120, 20, 20});
  expect_near_pixel(*decoded, 495, 400, {120, 20, 20});
  expect_near_pixel(*decoded, 505, 400, {40, 160, 220});
  expect_near_pixel(*decoded, 999, 799, {40, 160, 220});
}

TEST(CompressScreenshot, AnEmptyPictureIsRefused) {
  auto compressed = compress_screenshot(RgbImage{0, 0, {}});
  ASSERT_FALSE(compressed);
  EXPECT_EQ(compressed.error(), "снимок не сжался: пустая картинка");
}

}  // namespace
}  // namespace picture_test
