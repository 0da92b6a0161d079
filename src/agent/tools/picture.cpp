#include "agent/tools/picture.hpp"

#include <fmt/format.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace velmo::tools {

namespace {

constexpr double kFitWidth = 1280;
constexpr double kFitHeight = 800;
constexpr int kJpegQuality = 80;
constexpr int kRgb = 3;

bool is_png(std::string_view bytes) { return bytes.starts_with("\x89PNG\r\n\x1A\n"); }
bool is_jpeg(std::string_view bytes) { return bytes.starts_with("\xFF\xD8\xFF"); }

std::uint32_t scaled_side(std::uint32_t side, double scale) {
  return static_cast<std::uint32_t>(std::max(1.0, std::round(side * scale)));  // std::round: halves away from zero
}

// The input pixels that make one output pixel along an axis, with their weights (summing to 1).
struct Taps {
  std::vector<std::pair<std::uint32_t, float>> taps;
};

// A triangle (linear) filter from `in` pixels to `out` along one axis: the output pixel's centre
// mapped into the input, and a triangle as wide as one output pixel around it (at least one input
// pixel), the input's edge pixels repeated beyond it. Our own because the system's resampler aborts
// on some ratios, 1280 to 1000 among them.
std::vector<Taps> triangle_taps(std::uint32_t in, std::uint32_t out) {
  const double scale = static_cast<double>(out) / in;
  const double radius = std::max(1.0, 1.0 / scale);
  std::vector<Taps> all(out);
  for (std::uint32_t o = 0; o < out; ++o) {
    const double centre = (o + 0.5) / scale - 0.5;
    const auto first = static_cast<std::int64_t>(std::floor(centre - radius));
    const auto last = static_cast<std::int64_t>(std::ceil(centre + radius));
    double total = 0;
    for (std::int64_t i = first; i <= last; ++i) {
      const double weight = 1.0 - std::fabs(static_cast<double>(i) - centre) / radius;
      if (weight <= 0) continue;
      const auto at = static_cast<std::uint32_t>(std::clamp<std::int64_t>(i, 0, static_cast<std::int64_t>(in) - 1));
      all[o].taps.emplace_back(at, static_cast<float>(weight));
      total += weight;
    }
    for (auto& tap : all[o].taps) tap.second = static_cast<float>(tap.second / total);
  }
  return all;
}

std::uint8_t to_byte(float value) { return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L)); }

// The picture resampled to out_width × out_height: along the rows first, then along the columns.
std::vector<std::uint8_t> resize_triangle(const RgbImage& image, std::uint32_t out_width, std::uint32_t out_height) {
  const std::vector<Taps> across = triangle_taps(image.width, out_width);
  const std::vector<Taps> down = triangle_taps(image.height, out_height);
  std::vector<float> rows(static_cast<std::size_t>(out_width) * image.height * kRgb);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* in = image.pixels.data() + static_cast<std::size_t>(y) * image.width * kRgb;
    float* out = rows.data() + static_cast<std::size_t>(y) * out_width * kRgb;
    for (std::uint32_t x = 0; x < out_width; ++x) {
      float sum[kRgb] = {};
      for (const auto& [at, weight] : across[x].taps)
        for (int c = 0; c < kRgb; ++c) sum[c] += weight * in[static_cast<std::size_t>(at) * kRgb + c];
      for (int c = 0; c < kRgb; ++c) out[static_cast<std::size_t>(x) * kRgb + c] = sum[c];
    }
  }
  const std::size_t row_floats = static_cast<std::size_t>(out_width) * kRgb;
  std::vector<std::uint8_t> pixels(row_floats * out_height);
  std::vector<float> sum(row_floats);
  for (std::uint32_t y = 0; y < out_height; ++y) {
    std::fill(sum.begin(), sum.end(), 0.0f);
    for (const auto& [at, weight] : down[y].taps) {
      const float* in = rows.data() + static_cast<std::size_t>(at) * row_floats;
      for (std::size_t i = 0; i < row_floats; ++i) sum[i] += weight * in[i];
    }
    std::uint8_t* out = pixels.data() + static_cast<std::size_t>(y) * row_floats;
    for (std::size_t i = 0; i < row_floats; ++i) out[i] = to_byte(sum[i]);
  }
  return pixels;
}

void append_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

Result<RgbImage> decode_picture(std::string_view bytes) {
  if (!is_png(bytes) && !is_jpeg(bytes)) return fail("не PNG и не JPEG");
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return fail("файл слишком велик");
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  int length = static_cast<int>(bytes.size());
  int width = 0, height = 0, channels = 0;
  if (!stbi_info_from_memory(data, length, &width, &height, &channels) || width <= 0 || height <= 0)
    return fail(stbi_failure_reason() ? stbi_failure_reason() : "заголовок не читается");
  if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxPicturePixels)
    return fail(fmt::format("{}×{} — больше {} пикселей", width, height, kMaxPicturePixels));
  std::unique_ptr<stbi_uc, void (*)(void*)> pixels(stbi_load_from_memory(data, length, &width, &height, &channels, kRgb),
                                                   stbi_image_free);
  if (!pixels) return fail(stbi_failure_reason() ? stbi_failure_reason() : "не декодируется");
  RgbImage image;
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  image.pixels.assign(pixels.get(), pixels.get() + static_cast<std::size_t>(width) * height * kRgb);
  return image;
}

Result<CompressedPicture> compress_screenshot(const RgbImage& image) {
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * kRgb)
    return fail("снимок не сжался: пустая картинка");
  double scale = std::min({kFitWidth / image.width, kFitHeight / image.height, 1.0});
  CompressedPicture out;
  out.width = scaled_side(image.width, scale);
  out.height = scaled_side(image.height, scale);
  const std::uint8_t* pixels = image.pixels.data();
  std::vector<std::uint8_t> resized;
  if (out.width != image.width || out.height != image.height) {
    resized = resize_triangle(image, out.width, out.height);
    pixels = resized.data();
  }
  if (!stbi_write_jpg_to_func(append_bytes, &out.jpeg, static_cast<int>(out.width), static_cast<int>(out.height), kRgb,
                              pixels, kJpegQuality))
    return fail("снимок не сжался: кодировщик JPEG отказал");
  return out;
}

}  // namespace velmo::tools
