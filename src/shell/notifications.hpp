// Desktop notifications with the sound the user chose.
#pragma once

#include "common/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace desktop {
class AppHandle;
}

namespace velmo {

// Shows a notification: the title cut to 120 characters, the body (when given and not empty) to
// 400. Fails with "пустой заголовок" for an empty title, or with the notification service's
// text. Any thread.
[[nodiscard]] Status notify(const desktop::AppHandle& app, std::string_view title,
                            std::optional<std::string_view> body);

// Shows a notification with the title and body as they are (no cut, no sound, whatever the
// preferences say) from a task of its own: the caller does not wait, and a failure is dropped.
void show_notification(const desktop::AppHandle& app, std::string title, std::string body);

}  // namespace velmo
