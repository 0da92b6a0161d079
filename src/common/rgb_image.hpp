// A decoded picture as plain pixels: what a screenshot is taken into and what the picture tools
// fit and encode for the model.
#pragma once

#include <cstdint>
#include <vector>

namespace velmo {

// Pixels as 8-bit RGB, row after row.
struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width × height × 3 bytes
};

}  // namespace velmo
