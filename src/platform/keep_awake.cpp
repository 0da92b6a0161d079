// The logind inhibitor behind keep-awake.
#include "platform/keep_awake.hpp"

#include <fmt/format.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <unistd.h>

namespace velmo::platform {

namespace {

constexpr int call_timeout_ms = 10000;

std::string error_text(GError* error, std::string_view fallback) {
  std::string text = error ? error->message : std::string(fallback);
  g_clear_error(&error);
  return text;
}

// The descriptor of a new "block" inhibitor of sleep and idle; the caller owns it.
Result<int> inhibit(const std::string& who, const std::string& why) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!bus) return fail(fmt::format("the system bus cannot be reached: {}", error_text(error, "no bus")));
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "sleep:idle", who.c_str(), why.c_str(), "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, &fds, nullptr, &error);
  g_object_unref(bus);
  if (!reply) return fail(fmt::format("logind refused to keep the computer awake: {}", error_text(error, "no reply")));
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  // The list's own copies close with it; g_unix_fd_list_get hands out a close-on-exec duplicate,
  // so no child process keeps the computer awake after this process ends.
  int fd = fds ? g_unix_fd_list_get(fds, index, &error) : -1;
  if (fds) g_object_unref(fds);
  if (fd < 0) return fail(fmt::format("logind sent no inhibitor: {}", error_text(error, "no descriptor")));
  return fd;
}

} // namespace

LogindKeepAwake::~LogindKeepAwake() { release(); }

Status LogindKeepAwake::acquire() {
  std::lock_guard lock(m_mutex);
  if (m_fd) return {};
  m_fd.reset(TRY(inhibit(m_who, m_why)));
  return {};
}

void LogindKeepAwake::release() {
  std::lock_guard lock(m_mutex);
  m_fd.reset();
}

bool LogindKeepAwake::held() const {
  std::lock_guard lock(m_mutex);
  return bool(m_fd);
}

} // namespace velmo::platform
