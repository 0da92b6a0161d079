// Desktop notifications.
#pragma once

#include "common/result.hpp"

#include <optional>
#include <string>

namespace desktop {

struct Notification {
  std::string title{};
  std::optional<std::string> body{};
  std::optional<std::string> sound{};  // a system sound's name; none for a silent notification
  bool operator==(const Notification&) const = default;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Fails with the notification service's text when it could not take the notification.
  [[nodiscard]] virtual velmo::Status show(const Notification& notification) = 0;
};

} // namespace desktop
