// The application menu and the menu-bar item (tray) with its menu. Items are made one by one,
// so that a caller keeps handles of the ones it changes later (labels, check marks,
// accelerators); choosing an item sends its id to the application's menu handler.
#pragma once

#include "common/result.hpp"
#include "desktop/accelerator.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace desktop {

// What a back end keeps for one live item. Callable from any thread.
class MenuItemImpl {
 public:
  virtual ~MenuItemImpl() = default;
  virtual const std::string& id() const = 0;
  virtual std::string text() const = 0;
  [[nodiscard]] virtual velmo::Status set_text(std::string text) = 0;
  virtual bool is_check() const = 0;
  virtual bool checked() const = 0;
  [[nodiscard]] virtual velmo::Status set_checked(bool checked) = 0;
  virtual std::optional<Accelerator> accelerator() const = 0;
  // Fails when the platform cannot use the accelerator; the item keeps its old one then.
  [[nodiscard]] virtual velmo::Status set_accelerator(std::optional<Accelerator> accelerator) = 0;
  virtual bool enabled() const = 0;
  [[nodiscard]] virtual velmo::Status set_enabled(bool enabled) = 0;
};

// A copyable handle of a command item or a check item.
class MenuItem {
 public:
  explicit MenuItem(std::shared_ptr<MenuItemImpl> impl) : m_impl(std::move(impl)) {}
  const std::string& id() const { return m_impl->id(); }
  std::string text() const { return m_impl->text(); }
  velmo::Status set_text(std::string text) const { return m_impl->set_text(std::move(text)); }
  bool is_check() const { return m_impl->is_check(); }
  bool checked() const { return m_impl->checked(); }
  velmo::Status set_checked(bool checked) const { return m_impl->set_checked(checked); }
  std::optional<Accelerator> accelerator() const { return m_impl->accelerator(); }
  velmo::Status set_accelerator(std::optional<Accelerator> accelerator) const {
    return m_impl->set_accelerator(std::move(accelerator));
  }
  bool enabled() const { return m_impl->enabled(); }
  velmo::Status set_enabled(bool enabled) const { return m_impl->set_enabled(enabled); }
  const std::shared_ptr<MenuItemImpl>& impl() const { return m_impl; }

 private:
  std::shared_ptr<MenuItemImpl> m_impl;
};

// System entries with a fixed role; they act by themselves and send no id.
enum class StandardItem {
  about, services, hide, hide_others, show_all, quit, close_window, undo, redo, cut, copy, paste,
  select_all, fullscreen, minimize, zoom
};

struct AboutData {
  std::string name;
  std::string version;
  std::string legal_notice;
  std::string website;
  std::string website_label;
  bool operator==(const AboutData&) const = default;
};

struct StandardEntry {
  StandardItem role;
  std::string label{};
  std::optional<AboutData> about{};  // for StandardItem::about
};

struct Separator {};

struct MenuEntry;

struct Submenu {
  std::string title{};
  std::vector<MenuEntry> entries{};
  bool enabled = true;
};

struct MenuEntry {
  std::variant<MenuItem, StandardEntry, Separator, Submenu> value;
  MenuEntry(MenuItem item) : value(std::move(item)) {}
  MenuEntry(StandardEntry entry) : value(std::move(entry)) {}
  MenuEntry(Separator separator) : value(separator) {}
  MenuEntry(Submenu submenu) : value(std::move(submenu)) {}
};

struct TrayOptions {
  std::string id{};
  std::vector<std::uint8_t> icon_png{};
  bool icon_as_template = false;
  std::string tooltip{};
  std::vector<MenuEntry> menu{};
  bool menu_on_left_click = true;
};

class Menus {
 public:
  using Handler = std::function<void(const std::string& id)>;

  virtual ~Menus() = default;
  // Fails when the platform cannot make the item, for instance with an accelerator it cannot use.
  [[nodiscard]] virtual velmo::Result<MenuItem> command_item(std::string id, std::string label,
                                                             std::optional<Accelerator> accelerator) = 0;
  [[nodiscard]] virtual velmo::Result<MenuItem> check_item(std::string id, std::string label, bool checked) = 0;
  // Makes the submenus, in order, the application's menu.
  [[nodiscard]] virtual velmo::Status set_app_menu(std::vector<Submenu> menu) = 0;
  // Builds the menu-bar item; a PNG icon that cannot be decoded is an error.
  [[nodiscard]] virtual velmo::Status set_tray(TrayOptions tray) = 0;
  // The one handler of both menus, called on the main thread with the chosen item's id.
  virtual void set_handler(Handler handler) = 0;
};

} // namespace desktop
