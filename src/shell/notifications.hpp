// Desktop notifications with the sound the user chose.
#pragma once

#include "common/result.hpp"

#include <optional>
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

}  // namespace velmo
