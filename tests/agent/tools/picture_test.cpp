// Screenshots fitted for the model: sizes, and a shrink that keeps flat colours and edges.
#include "agent/tools/picture.hpp"

#include <gtest/gtest.h>

namespace velmo::tools {
namespace {

RgbImage flat(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RgbImage image{width, height, {}};
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) image.pixels.insert(image.pixels.end(), {r, g, b});
  return image;
}

TEST(CompressScreenshot, FitsInto1280By800WithoutEnlarging) {
  struct Case {
    std::uint32_t width, height, fitted_width, fitted_height;
  };
  // 1280 × 1024 is a whole screen of the GUI tests; its shrink once tripped an assertion of the
  // resampler that was used before.
  for (Case c : {Case{1280, 1024, 1000, 800}, Case{2880, 1800, 1280, 800}, Case{1000, 500, 1000, 500},
                 Case{3000, 1000, 1280, 427}, Case{1, 5000, 1, 800}}) {
    SCOPED_TRACE(::testing::Message() << c.width << "×" << c.height);
    auto picture = compress_screenshot(flat(c.width, c.height, 0x33, 0x66, 0xcc));
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ(picture->width, c.fitted_width);
    EXPECT_EQ(picture->height, c.fitted_height);
    auto back = decode_picture(picture->jpeg);
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ(back->width, c.fitted_width);
    // A flat colour stays that colour (within what JPEG changes).
    std::size_t middle = (std::size_t{back->height} / 2 * back->width + back->width / 2) * 3;
    EXPECT_NEAR(back->pixels[middle], 0x33, 3);
    EXPECT_NEAR(back->pixels[middle + 1], 0x66, 3);
    EXPECT_NEAR(back->pixels[middle + 2], 0xcc, 3);
  }
}

TEST(CompressScreenshot, EdgesKeepTheirColour) {
  // Left half black, right half white: after the shrink the far left is black and the far right
  // white, with no darkening from outside the picture.
  RgbImage image = flat(1600, 1000, 0, 0, 0);
  for (std::uint32_t y = 0; y < 1000; ++y)
    for (std::uint32_t x = 800; x < 1600; ++x)
      for (int c = 0; c < 3; ++c) image.pixels[(std::size_t{y} * 1600 + x) * 3 + c] = 255;
  auto picture = compress_screenshot(image);
  ASSERT_TRUE(picture) << picture.error();
  auto back = decode_picture(picture->jpeg);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->width, 1280u);
  std::size_t row = std::size_t{back->height} / 2 * back->width;
  EXPECT_LE(back->pixels[row * 3], 3);
  EXPECT_GE(back->pixels[(row + back->width - 1) * 3], 252);
}

}  // namespace
}  // namespace velmo::tools
