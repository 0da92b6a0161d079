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

// The URLs of a command line, fixed at start.
class FixedLaunchUrls : public LaunchUrls {
 public:
  explicit FixedLaunchUrls(std::vector<std::string> urls) : m_urls(std::move(urls)) {}
  velmo::Result<std::vector<std::string>> current() override { return m_urls; }

 private:
  std::vector<std::string> m_urls;
};

} // namespace desktop
