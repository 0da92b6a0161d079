// The deep-link URLs (of the program's own scheme) with which the program was launched. URLs
// that arrive while it runs are announced as the application event "deep-link://new-url".
#pragma once

#include "common/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace desktop {

inline constexpr std::string_view deep_link_event = "deep-link://new-url";

class LaunchUrls {
 public:
  virtual ~LaunchUrls() = default;
  [[nodiscard]] virtual velmo::Result<std::vector<std::string>> current() = 0;
};

} // namespace desktop
