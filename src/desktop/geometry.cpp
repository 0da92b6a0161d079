// Conversions between logical and physical geometry.
#include "desktop/geometry.hpp"

#include <algorithm>
#include <cmath>

namespace desktop {

namespace {

// Negative values and NaN end up as 0, because converting a negative double to an unsigned type is
// undefined. Halves round away from zero.
std::uint32_t to_pixels(double value) { return static_cast<std::uint32_t>(std::max(0.0, std::round(value))); }
std::int32_t to_coordinate(double value) { return static_cast<std::int32_t>(std::round(value)); }

} // namespace

PhysicalSize to_physical(const Size& size, double scale_factor) {
  if (const auto* physical = std::get_if<PhysicalSize>(&size)) return *physical;
  const auto& logical = std::get<LogicalSize>(size);
  // A logical width of 100.5 at scale 1.5 gives 150.75 and so 151 pixels.
  return {to_pixels(logical.width * scale_factor), to_pixels(logical.height * scale_factor)};
}

PhysicalPosition to_physical(const Position& position, double scale_factor) {
  if (const auto* physical = std::get_if<PhysicalPosition>(&position)) return *physical;
  const auto& logical = std::get<LogicalPosition>(position);
  return {to_coordinate(logical.x * scale_factor), to_coordinate(logical.y * scale_factor)};
}

bool Rect::contains(double x, double y) const {
  // Right and bottom edges are excluded, so adjoining rectangles never share a point. Adding as
  // double avoids unsigned wrap-around: -1920 + 800u would be 4294966176, not -1120.
  return x >= position.x && y >= position.y && x < double(position.x) + size.width &&
         y < double(position.y) + size.height;
}

} // namespace desktop
