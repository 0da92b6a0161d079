// Desktop notifications.
#include "shell/notifications.hpp"

#include "common/utf8.hpp"
#include "desktop/app_handle.hpp"
#include "runtime/task.hpp"
#include "settings/settings.hpp"

#include <string>

namespace velmo {

namespace {

// Builds desktop notifications and hands them to the notification service in two ways. One shapes
// the text, asks the settings about the sound and returns the service's answer; the other passes
// its text on unchanged from a detached task.
constexpr std::size_t title_limit = 120;
constexpr std::size_t body_limit = 400;
// The desktop sound theme's sound for a new message.
constexpr std::string_view notification_sound = "message-new-instant";

}  // namespace

Status notify(const desktop::AppHandle& app, std::string_view title, std::optional<std::string_view> body) {
  desktop::Notification notification;
  notification.title = utf8_first_chars(title, title_limit);
  // An empty title ends here, before the settings are read or the service is called.
  if (notification.title.empty()) return fail("пустой заголовок");
  if (body) {
    std::string cut(utf8_first_chars(*body, body_limit));
    if (!cut.empty()) notification.body = std::move(cut);
  }
  if (settings_load(app.state<Settings>()).notificationSound) notification.sound = std::string(notification_sound);
  return app.services().notifications->show(notification);
}

void show_notification(const desktop::AppHandle& app, std::string title, std::string body) {
  desktop::Notification notification{.title = std::move(title), .body = std::move(body)};
  // The capture holds the notifier and the moved text but not `app`, a reference that may be gone
  // when the task runs.
  rt::spawn_detached("notification", [notifier = app.services().notifications, notification = std::move(notification)] {
    (void)notifier->show(notification);
  });
}

}  // namespace velmo
