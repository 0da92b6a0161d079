// Starting the program when the user logs in.
#pragma once

#include "common/result.hpp"

namespace desktop {

class Autostart {
 public:
  virtual ~Autostart() = default;
  // Whether the program starts at login; fails when that cannot be told.
  [[nodiscard]] virtual velmo::Result<bool> is_enabled() = 0;
  [[nodiscard]] virtual velmo::Status enable() = 0;
  [[nodiscard]] virtual velmo::Status disable() = 0;
};

} // namespace desktop
