/*
 * Decodes PNG or JPEG bytes to RGB pixels, and shrinks RGB pixels into a box of 1280 by 800 before
 * encoding them as JPEG. Decoding checks the signature, the length and the header's dimensions
 * before the full decode. Compression uses one scale for both sides and resamples only if a side
 * changes. The resampling runs one axis at a time, with weights worked out once per output column
 * and row.
 */
#include "agent/tools/picture.hpp"

#include <fmt/format.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace velmo::tools {

namespace {

constexpr double kFitWidth = 1280;
constexpr double kFitHeight = 800;
constexpr int kJpegQuality = 80;
// Also passed to the decoder, which converts grey or alpha pictures to three channels.
constexpr int kRgb = 3;

bool is_png(std::string_view bytes) { return bytes.starts_with("\x89PNG\r\n\x1A\n"); }
bool is_jpeg(std::string_view bytes) { return bytes.starts_with("\xFF\xD8\xFF"); }

// The floor of 1 keeps a thin picture from vanishing: 10000×1 scales by 0.128, and its height
// would round to 0.
std::uint32_t scaled_side(std::uint32_t side, double scale) {
  return static_cast<std::uint32_t>(std::max(1.0, std::round(side * scale)));  // std::round: halves away from zero
}

// One output pixel of a resampled row or column: the input pixels it takes and their weights.
struct Taps {
  // weights[k] belongs to input pixel first + k.
  std::size_t first = 0;
  std::vector<float> weights;  // normalised to a sum of 1
};

// A triangle (linear) filter for shrinking `from` pixels to `to` (to <= from), as wide as one
// output pixel on either side of its centre; the picture's edge is not extended.
std::vector<Taps> triangle_taps(std::uint32_t from, std::uint32_t to) {
  // From 4 pixels to 2 the scale is 0.5 and the radius 2. Output 0 has its centre at 0.5 and takes
  // pixels 0 to 2 with weights 0.75, 0.75 and 0.25, divided by their sum of 1.75.
  double scale = double(to) / from;
  double radius = 1.0 / scale;
  std::vector<Taps> out(to);
  for (std::uint32_t o = 0; o < to; ++o) {
    // The halves align pixel centres rather than left edges, without which the picture would
    // shift.
    double centre = (o + 0.5) / scale - 0.5;
    auto first = static_cast<std::int64_t>(std::ceil(centre - radius));
    auto last = static_cast<std::int64_t>(std::floor(centre + radius));
    first = std::max<std::int64_t>(first, 0);
    last = std::min<std::int64_t>(last, std::int64_t(from) - 1);
    Taps& taps = out[o];
    taps.first = static_cast<std::size_t>(first);
    double total = 0;
    for (std::int64_t i = first; i <= last; ++i) {
      double weight = std::max(0.0, 1.0 - std::abs(double(i) - centre) * scale);
      taps.weights.push_back(static_cast<float>(weight));
      total += weight;
    }
    if (total <= 0) {  // cannot happen with the radius above; keep the nearest pixel
      taps.first = static_cast<std::size_t>(std::clamp<std::int64_t>(std::llround(centre), 0, from - 1));
      taps.weights.assign(1, 1.0f);
      continue;
    }
    // Makes up for taps cut off at the edge, which would otherwise darken the border.
    for (float& weight : taps.weights) weight = static_cast<float>(weight / total);
  }
  return out;
}

// RGB pixels shrunk to width × height with the triangle filter, along the rows first and then
// along the columns.
std::vector<std::uint8_t> shrink(const RgbImage& image, std::uint32_t width, std::uint32_t height) {
  std::vector<Taps> across = triangle_taps(image.width, width);
  std::vector<Taps> down = triangle_taps(image.height, height);
  // Kept as floats so that rounding happens once, after the second pass.
  std::vector<float> rows(std::size_t{width} * image.height * kRgb);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* from = image.pixels.data() + std::size_t{y} * image.width * kRgb;
    float* to = rows.data() + std::size_t{y} * width * kRgb;
    for (std::uint32_t x = 0; x < width; ++x) {
      const Taps& taps = across[x];
      float sum[kRgb] = {};
      for (std::size_t k = 0; k < taps.weights.size(); ++k) {
        const std::uint8_t* pixel = from + (taps.first + k) * kRgb;
        for (int c = 0; c < kRgb; ++c) sum[c] += taps.weights[k] * pixel[c];
      }
      for (int c = 0; c < kRgb; ++c) to[std::size_t{x} * kRgb + c] = sum[c];
    }
  }
  std::vector<std::uint8_t> out(std::size_t{width} * height * kRgb);
  std::vector<float> line(std::size_t{width} * kRgb);
  for (std::uint32_t y = 0; y < height; ++y) {
    const Taps& taps = down[y];
    std::fill(line.begin(), line.end(), 0.0f);
    for (std::size_t k = 0; k < taps.weights.size(); ++k) {
      const float* from = rows.data() + (taps.first + k) * width * kRgb;
      for (std::size_t i = 0; i < line.size(); ++i) line[i] += taps.weights[k] * from[i];
    }
    std::uint8_t* to = out.data() + std::size_t{y} * width * kRgb;
    // Adding a half before the cast, which truncates, rounds to the nearest value.
    for (std::size_t i = 0; i < line.size(); ++i) to[i] = static_cast<std::uint8_t>(std::clamp(line[i] + 0.5f, 0.0f, 255.0f));
  }
  return out;
}

// The writer may deliver the file in several pieces, so each is added to the string behind
// `context`.
void append_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

Result<RgbImage> decode_picture(std::string_view bytes) {
  if (!is_png(bytes) && !is_jpeg(bytes)) return fail("не PNG и не JPEG");
  // stb takes the length as an int.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return fail("файл слишком велик");
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  int length = static_cast<int>(bytes.size());
  int width = 0, height = 0, channels = 0;
  if (!stbi_info_from_memory(data, length, &width, &height, &channels) || width <= 0 || height <= 0)
    return fail(stbi_failure_reason() ? stbi_failure_reason() : "заголовок не читается");
  // Multiplied in 64 bits, and tested before the decoder allocates the pixels.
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
  // shrink indexes the buffer by these dimensions without checks, so the length must match
  // exactly.
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * kRgb)
    return fail("снимок не сжался: пустая картинка");
  // The 1.0 forbids enlarging, which triangle_taps relies on. For 2560×1440 the candidates are
  // 0.5, about 0.556 and 1, so the result is 1280×720.
  double scale = std::min({kFitWidth / image.width, kFitHeight / image.height, 1.0});
  CompressedPicture out;
  out.width = scaled_side(image.width, scale);
  out.height = scaled_side(image.height, scale);
  const std::uint8_t* pixels = image.pixels.data();
  // Declared outside the branch because `pixels` may point into it until the encoder is done.
  std::vector<std::uint8_t> resized;
  if (out.width != image.width || out.height != image.height) {
    resized = shrink(image, out.width, out.height);
    pixels = resized.data();
  }
  if (!stbi_write_jpg_to_func(append_bytes, &out.jpeg, static_cast<int>(out.width), static_cast<int>(out.height), kRgb,
                              pixels, kJpegQuality))
    return fail("снимок не сжался: кодировщик JPEG отказал");
  return out;
}

}  // namespace velmo::tools
