// The monitors of the desktop and the mouse pointer.
#pragma once

#include "common/result.hpp"
#include "desktop/geometry.hpp"

#include <optional>
#include <vector>

namespace desktop {

class Monitors {
 public:
  virtual ~Monitors() = default;
  [[nodiscard]] virtual velmo::Result<std::vector<Monitor>> available() = 0;
  // None when the system names no primary monitor.
  [[nodiscard]] virtual velmo::Result<std::optional<Monitor>> primary() = 0;
  // The monitor whose frame holds the physical point, or none.
  [[nodiscard]] virtual velmo::Result<std::optional<Monitor>> at_point(PhysicalPosition point) = 0;
  // The mouse pointer in physical desktop coordinates.
  [[nodiscard]] virtual velmo::Result<PhysicalPosition> cursor_position() = 0;
};

} // namespace desktop
