// The XDG autostart entry of launch at login.
#include "platform/autostart.hpp"

#include "common/user_folders.hpp"

#include "platform/desktop_entry.hpp"

#include <fmt/format.h>

namespace velmo::platform {

Result<std::filesystem::path> XdgAutostart::file() const {
  auto config = TRY(xdg_folder(XdgFolder::config));
  // The suffix is appended to the string, so dots in the identifier survive: "org.example.app"
  // gives "org.example.app.desktop".
  return config / "autostart" / (m_entry.identifier + ".desktop");
}

Result<std::string> XdgAutostart::text() const {
  // The executable has to stay first, as the program to start; the arguments follow in their given
  // order.
  std::vector<std::string> argv{m_entry.executable.string()};
  argv.insert(argv.end(), m_entry.arguments.begin(), m_entry.arguments.end());
  auto exec = TRY(exec_line(argv));
  return application_entry(m_entry.name, exec, {"X-GNOME-Autostart-enabled=true"});
}

Result<bool> XdgAutostart::is_enabled() {
  auto path = TRY(file());
  std::error_code error;
  bool exists = std::filesystem::is_regular_file(path, error);
  // A missing file also sets the error code, but here it simply means "not enabled". Other errors
  // are reported, since they leave the answer unknown.
  if (error && error != std::errc::no_such_file_or_directory) {
    return fail(fmt::format("{}: {}", path.string(), error.message()));
  }
  return exists;
}

Status XdgAutostart::enable() {
  auto path = TRY(file());
  auto entry = TRY(text());
  TRY(write_if_changed(path, entry));
  return {};
}

Status XdgAutostart::disable() {
  auto path = TRY(file());
  std::error_code error;
  // Removing a file that does not exist is no error, so disabling twice succeeds.
  std::filesystem::remove(path, error);
  if (error) return fail(fmt::format("{}: {}", path.string(), error.message()));
  return {};
}

} // namespace velmo::platform
