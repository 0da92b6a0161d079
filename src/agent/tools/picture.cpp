#include "agent/tools/picture.hpp"

#include <fmt/format.h>
#include <stb_image.h>
#include <stb_image_resize.h>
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
constexpr int kRgb = 3;

bool is_png(std::string_view bytes) { return bytes.starts_with("\x89PNG\r\n\x1A\n"); }
bool is_jpeg(std::string_view bytes) { return bytes.starts_with("\xFF\xD8\xFF"); }

std::uint32_t scaled_side(std::uint32_t side, double scale) {
  return static_cast<std::uint32_t>(std::max(1.0, std::round(side * scale)));  // std::round: halves away from zero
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
    resized.resize(static_cast<std::size_t>(out.width) * out.height * kRgb);
    int done = stbir_resize_uint8_generic(pixels, static_cast<int>(image.width), static_cast<int>(image.height), 0,
                                          resized.data(), static_cast<int>(out.width), static_cast<int>(out.height), 0,
                                          kRgb, STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE,
                                          STBIR_COLORSPACE_LINEAR, nullptr);
    if (!done) return fail("снимок не сжался: не удалось уменьшить");
    pixels = resized.data();
  }
  if (!stbi_write_jpg_to_func(append_bytes, &out.jpeg, static_cast<int>(out.width), static_cast<int>(out.height), kRgb,
                              pixels, kJpegQuality))
    return fail("снимок не сжался: кодировщик JPEG отказал");
  return out;
}

}  // namespace velmo::tools
