// Recording fakes of the desktop services. Each records what it was asked, in order, and can be
// switched to fail every operation with a given text.
#pragma once

#include "desktop/services.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <variant>
#include <string>
#include <vector>

namespace desktop::headless {

// The switch every fake has: while a failure text is set, every operation fails with it.
class Failable {
 public:
  void fail_with(std::string text);
  void succeed();

 protected:
  velmo::Status check() const;  // callers hold m_mutex
  mutable std::mutex m_mutex;

 private:
  std::optional<std::string> m_failure;
};

class RecordingOpener : public Opener, public Failable {
 public:
  struct Call {
    enum class Kind { url, path, reveal };
    Kind kind;
    std::string target;
    bool operator==(const Call&) const = default;
  };
  velmo::Status open_url(std::string_view url) override;
  velmo::Status open_path(const std::filesystem::path& path) override;
  velmo::Status reveal_path(const std::filesystem::path& path) override;
  std::vector<Call> calls() const;

 private:
  std::vector<Call> m_calls;
};

class RecordingNotifier : public Notifier, public Failable {
 public:
  velmo::Status show(const Notification& notification) override;
  std::vector<Notification> shown() const;

 private:
  std::vector<Notification> m_shown;
};

class FakeGlobalShortcut : public GlobalShortcut, public Failable {
 public:
  velmo::Status register_shortcut(const Accelerator& shortcut) override;
  velmo::Status unregister_shortcut(const Accelerator& shortcut) override;
  bool is_registered(const Accelerator& shortcut) const override;
  void set_handler(Handler handler) override;

  // Another program holds the combination: registering it fails with `text`.
  void set_taken(const Accelerator& shortcut, std::string text);
  // Every register and unregister asked for, as "register Alt+Space" / "unregister Alt+Space".
  std::vector<std::string> log() const;
  // Calls the handler (the caller is on the main thread; see HeadlessBackend::press_shortcut).
  void fire(const Accelerator& shortcut, ShortcutState state) const;

 private:
  std::vector<Accelerator> m_registered;
  std::map<std::string, std::string> m_taken;
  std::vector<std::string> m_log;
  Handler m_handler;
};

class FakeAutostart : public Autostart, public Failable {
 public:
  velmo::Result<bool> is_enabled() override;
  velmo::Status enable() override;
  velmo::Status disable() override;
  bool enabled() const;

 private:
  bool m_enabled = false;
};

class FakeMonitors : public Monitors, public Failable {
 public:
  // One monitor of 1920 x 1080 at scale 1 with a work area below a 32-pixel panel.
  FakeMonitors();
  velmo::Result<std::vector<Monitor>> available() override;
  velmo::Result<std::optional<Monitor>> primary() override;
  velmo::Result<std::optional<Monitor>> at_point(PhysicalPosition point) override;
  velmo::Result<PhysicalPosition> cursor_position() override;

  // `primary` indexes `monitors`; none means the system names no primary monitor.
  void set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary = 0);
  void set_cursor(PhysicalPosition position);
  // The monitor holding the point, without the failure switch (for windows).
  std::optional<Monitor> monitor_at(double x, double y) const;
  std::optional<Monitor> primary_monitor() const;

 private:
  std::vector<Monitor> m_monitors;
  std::optional<std::size_t> m_primary;
  PhysicalPosition m_cursor;
};

class FakeFileDialogs : public FileDialogs, public Failable {
 public:
  using Request = std::variant<OpenFilesDialog, FolderDialog, SaveDialog>;
  // Answers the panels give, in order; a panel with no answer waiting is cancelled.
  void push_files(std::vector<std::filesystem::path> files);
  void push_path(std::optional<std::filesystem::path> path);
  std::vector<Request> requests() const;

  velmo::Result<std::vector<std::filesystem::path>> pick_files(const OpenFilesDialog& dialog) override;
  velmo::Result<std::optional<std::filesystem::path>> pick_folder(const FolderDialog& dialog) override;
  velmo::Result<std::optional<std::filesystem::path>> save_file(const SaveDialog& dialog) override;

 private:
  std::vector<std::vector<std::filesystem::path>> m_files;
  std::vector<std::optional<std::filesystem::path>> m_paths;
  std::vector<Request> m_requests;
};

class FakeLaunchUrls : public LaunchUrls, public Failable {
 public:
  void set(std::vector<std::string> urls);
  velmo::Result<std::vector<std::string>> current() override;

 private:
  std::vector<std::string> m_urls;
};

// Menus as records. Items live as long as their handles; the menus keep theirs.
class RecordingMenus : public Menus, public Failable {
 public:
  velmo::Result<MenuItem> command_item(std::string id, std::string label,
                                       std::optional<Accelerator> accelerator) override;
  velmo::Result<MenuItem> check_item(std::string id, std::string label, bool checked) override;
  velmo::Status set_app_menu(std::vector<Submenu> menu) override;
  velmo::Status set_tray(TrayOptions tray) override;
  void set_handler(Handler handler) override;

  // The platform cannot use this accelerator: making or changing an item with it fails.
  void reject_accelerator(const Accelerator& accelerator);
  std::optional<std::vector<Submenu>> app_menu() const;
  std::optional<TrayOptions> tray() const;
  // Every item made with this id, oldest first.
  std::vector<MenuItem> items(std::string_view id) const;
  // Calls the handler (the caller is on the main thread; see HeadlessBackend::choose_menu_item).
  void fire(const std::string& id) const;

  // The accelerators the platform cannot use, shared with the items.
  struct Rejections {
    std::mutex mutex;
    std::vector<Accelerator> accelerators;
    velmo::Status check(const std::optional<Accelerator>& accelerator);
  };

 private:
  std::shared_ptr<Rejections> m_rejections = std::make_shared<Rejections>();
  std::vector<MenuItem> m_items;
  std::optional<std::vector<Submenu>> m_app_menu;
  std::optional<TrayOptions> m_tray;
  Handler m_handler;
};

} // namespace desktop::headless
