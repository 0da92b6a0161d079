// The application menu as the main window's menu bar, and the menu-bar item as an application
// indicator (StatusNotifierItem) with its menu. Items are plain records shared by every menu that
// shows them; a change reaches their widgets on the main thread.
#pragma once

#include "desktop/menu.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

typedef struct _AppIndicator AppIndicator;

namespace desktop::gtk {

class GtkBackend;
class GtkWindowImpl;

class GtkMenus : public Menus {
 public:
  explicit GtkMenus(std::weak_ptr<GtkBackend> backend) : m_backend(std::move(backend)) {}
  ~GtkMenus() override;

  velmo::Result<MenuItem> command_item(std::string id, std::string label,
                                       std::optional<Accelerator> accelerator) override;
  velmo::Result<MenuItem> check_item(std::string id, std::string label, bool checked) override;
  velmo::Status set_app_menu(std::vector<Submenu> menu) override;
  velmo::Status set_tray(TrayOptions tray) override;
  void set_handler(Handler handler) override;

  // Main thread: a new window gets the menu bar when it is the main window.
  void window_created(GtkWindowImpl& window);
  // Main thread: an item with an id was chosen.
  void activate(const std::string& id);
  // Whether the menu-bar item exists (tests).
  bool has_tray() const;

 private:
  void attach_app_menu(GtkWindowImpl& window);  // main thread

  std::weak_ptr<GtkBackend> m_backend;
  mutable std::mutex m_mutex;
  Handler m_handler;
  std::optional<std::vector<Submenu>> m_app_menu;
  AppIndicator* m_indicator = nullptr;  // main thread
};

} // namespace desktop::gtk
