// Desktop notifications.
#include "shell/notify.hpp"

#include "desktop/app_handle.hpp"
#include "settings/settings.hpp"

#include <string>

namespace velmo {

namespace {

constexpr std::size_t title_limit = 120;
constexpr std::size_t body_limit = 400;
// The desktop sound theme's sound for a new message.
constexpr std::string_view notification_sound = "message-new-instant";

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The first `limit` characters (code points) of UTF-8 text, never splitting one.
std::string first_chars(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    if (count == limit) return std::string(text.substr(0, i));
    ++count;
  }
  return std::string(text);
}

}  // namespace

Status notify(const desktop::AppHandle& app, std::string_view title, std::optional<std::string_view> body) {
  desktop::Notification notification;
  notification.title = first_chars(title, title_limit);
  if (notification.title.empty()) return fail("пустой заголовок");
  if (body) {
    std::string cut = first_chars(*body, body_limit);
    if (!cut.empty()) notification.body = std::move(cut);
  }
  if (settings_load(app.state<Settings>()).notificationSound) notification.sound = std::string(notification_sound);
  return app.services().notifications->show(notification);
}

}  // namespace velmo
