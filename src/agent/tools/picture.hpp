// Pictures for the model: PNG and JPEG decoded, then fitted into 1280 × 800 and encoded as JPEG.
#pragma once

#include "common/result.hpp"
#include "common/rgb_image.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace velmo::tools {

using RgbImage = velmo::RgbImage;

struct CompressedPicture {
  std::string jpeg;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The largest picture decoded, in pixels: a small file can declare a huge size, and the decoded
// pixels would take gigabytes.
inline constexpr std::uint64_t kMaxPicturePixels = 50'000'000;

// A PNG or JPEG file's pixels (an alpha channel dropped). The size is read from the header first:
// another format, a damaged file or one of more than kMaxPicturePixels fails (with the decoder's
// reason) before any pixel is decoded.
[[nodiscard]] Result<RgbImage> decode_picture(std::string_view bytes);

// The picture scaled to fit 1280 × 800 (never enlarged; each side rounded half away from zero, at
// least 1) with a triangle filter, as a baseline JPEG of quality 80, with its new size. Fails with
// "снимок не сжался: {}".
[[nodiscard]] Result<CompressedPicture> compress_screenshot(const RgbImage& image);

}  // namespace velmo::tools
