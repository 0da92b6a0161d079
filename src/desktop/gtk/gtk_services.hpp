// The desktop services of a GTK session: the desktop's default programs (GIO), notifications
// (libnotify), the global shortcut (keybinder, X11), monitors (GDK), file panels (GTK's native
// file chooser) and the launch URLs.
#pragma once

#include "desktop/services.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace desktop::gtk {

class GtkBackend;

// Hands URLs and files to the desktop's default handler for their type (x-scheme-handler/… and
// MIME types, as the desktop entries and mimeapps.list say); reveals files through the session's
// file manager (org.freedesktop.FileManager1). Any thread.
class GioOpener : public Opener {
 public:
  velmo::Status open_url(std::string_view url) override;
  velmo::Status open_path(const std::filesystem::path& path) override;
  velmo::Status reveal_path(const std::filesystem::path& path) override;
};

// Notifications through the session's notification service. Any thread.
class LibnotifyNotifier : public Notifier {
 public:
  velmo::Status show(const Notification& notification) override;

 private:
  std::mutex m_mutex;
  bool m_initialised = false;
};

// Global shortcuts as passive key grabs on the X server. Registration runs on the main thread;
// another client that holds the combination makes it fail. Only presses are reported: X tells
// keybinder of the press alone.
class KeybinderShortcut : public GlobalShortcut {
 public:
  explicit KeybinderShortcut(std::weak_ptr<GtkBackend> backend) : m_backend(std::move(backend)) {}
  velmo::Status register_shortcut(const Accelerator& shortcut) override;
  velmo::Status unregister_shortcut(const Accelerator& shortcut) override;
  bool is_registered(const Accelerator& shortcut) const override;
  void set_handler(Handler handler) override;

 private:
  static void on_key(const char* keystring, void* data);

  std::weak_ptr<GtkBackend> m_backend;
  mutable std::mutex m_mutex;
  std::map<std::string, Accelerator> m_registered;  // by keybinder's key text
  Handler m_handler;
  bool m_initialised = false;  // main thread
};

class GdkMonitors : public Monitors {
 public:
  explicit GdkMonitors(std::weak_ptr<GtkBackend> backend) : m_backend(std::move(backend)) {}
  velmo::Result<std::vector<Monitor>> available() override;
  velmo::Result<std::optional<Monitor>> primary() override;
  velmo::Result<std::optional<Monitor>> at_point(PhysicalPosition point) override;
  velmo::Result<PhysicalPosition> cursor_position() override;

 private:
  std::weak_ptr<GtkBackend> m_backend;
};

// Each panel runs on the main thread while the calling thread waits for the user's answer.
class GtkFileDialogs : public FileDialogs {
 public:
  explicit GtkFileDialogs(std::weak_ptr<GtkBackend> backend) : m_backend(std::move(backend)) {}
  velmo::Result<std::vector<std::filesystem::path>> pick_files(const OpenFilesDialog& dialog) override;
  velmo::Result<std::optional<std::filesystem::path>> pick_folder(const FolderDialog& dialog) override;
  velmo::Result<std::optional<std::filesystem::path>> save_file(const SaveDialog& dialog) override;

 private:
  std::weak_ptr<GtkBackend> m_backend;
};

// keybinder's text for an accelerator ("<Alt>space"); none when X has no such key.
std::optional<std::string> keybinder_text(const Accelerator& accelerator);

} // namespace desktop::gtk
