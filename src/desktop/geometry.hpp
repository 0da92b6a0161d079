// Sizes, positions and monitors as windows and the monitor service report them. Physical values
// are device pixels; logical values are physical ones divided by the monitor's scale factor.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace desktop {

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};

using Size = std::variant<LogicalSize, PhysicalSize>;
using Position = std::variant<LogicalPosition, PhysicalPosition>;

PhysicalSize to_physical(const Size& size, double scale_factor);
PhysicalPosition to_physical(const Position& position, double scale_factor);

struct Rect {
  PhysicalPosition position;
  PhysicalSize size;
  bool contains(double x, double y) const;
  bool operator==(const Rect&) const = default;
};

struct Monitor {
  std::string name{};
  Rect frame{};      // the whole screen
  Rect work_area{};  // the part that panels and docks leave free
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};

} // namespace desktop
