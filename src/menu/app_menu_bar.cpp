// The application menu's tables.
#include "menu/app_menu_bar.hpp"

#include "desktop/app.hpp"
#include "desktop/app_handle.hpp"
#include "menu/app_menu.hpp"
#include "shell/shell_state.hpp"
#include "shell/shortcut.hpp"
#include "site/site.hpp"

#include <fmt/format.h>

namespace velmo {
namespace {

using desktop::MenuEntry;
using desktop::Separator;
using desktop::StandardEntry;
using desktop::StandardItem;
using desktop::Submenu;

constexpr std::string_view kAppName = "Вельмо";
constexpr std::string_view kLegalNotice = "© Вельмо. Все права защищены.";

// A command item whose accelerator comes from the key bindings or the table's default.
Result<MenuEntry> item(const desktop::AppHandle& app, std::string id, std::string label) {
  // Passes no accelerator, so an id without a default one gets an item with no key.
  return MenuEntry(TRY(app_menu_item(app, std::move(id), std::move(label))));
}

// A standard entry carries a role instead of an id and its making cannot fail, so callers can use
// it inside a braced list without TRY.
MenuEntry standard(StandardItem role, std::string label) { return StandardEntry{role, std::move(label)}; }

// Empty when no site is configured or the configured one has no host; the About panel and the
// label of the "site" item both use it.
std::string site_host() {
  auto site = configured_site();
  return site && site->host ? *site->host : std::string();
}

// The two command items are made before the return because each can fail and end the function;
// what remains in the list cannot fail.
Result<Submenu> app_submenu(const desktop::AppHandle& app) {
  desktop::MenuItem update = TRY(app_menu_item(app, "update", "Проверить обновления…"));
  // Comes after TRY, so an item that could not be made never enters the list.
  app.state<Shell>().update_items.lock()->push_back(update);
  // The panel's data is gathered now, while the menu is being built, and not when the entry is
  // chosen.
  StandardEntry about{StandardItem::about, "О программе «Вельмо»", about_panel(app)};
  MenuEntry settings = TRY(item(app, "settings", "Настройки…"));
  return Submenu{std::string(kAppName),
                 {about, update, Separator{}, settings, Separator{}, standard(StandardItem::quit, "Завершить «Вельмо»")}};
}

Result<Submenu> file_submenu(const desktop::AppHandle& app) {
  std::vector<MenuEntry> entries;
  entries.push_back(TRY(item(app, "new-chat", "Новый чат")));
  // The key in brackets is part of the label text, fixed when the menu is built; the item's own
  // accelerator is settled separately in app_menu_item.
  entries.push_back(TRY(item(app, "quick", fmt::format("Быстрый вопрос ({})", quick_shortcut_label))));
  entries.push_back(TRY(item(app, "attach", "Прикрепить файл…")));
  entries.push_back(TRY(item(app, "screenshot", "Снимок области экрана")));
  entries.push_back(Separator{});
  entries.push_back(standard(StandardItem::close_window, "Закрыть окно"));
  return Submenu{"Файл", std::move(entries)};
}

Result<Submenu> edit_submenu(const desktop::AppHandle& app) {
  std::vector<MenuEntry> entries{standard(StandardItem::undo, "Отменить"),
                                 standard(StandardItem::redo, "Повторить"),
                                 Separator{},
                                 standard(StandardItem::cut, "Вырезать"),
                                 standard(StandardItem::copy, "Скопировать"),
                                 standard(StandardItem::paste, "Вставить"),
                                 standard(StandardItem::select_all, "Выбрать всё"),
                                 Separator{}};
  // Added after the braced list because it is the one entry here that can fail.
  entries.push_back(TRY(item(app, "find", "Найти в чате")));
  return Submenu{"Правка", std::move(entries)};
}

// These ids are the only link to handle_menu_event: the zoom ids are matched in its chain, the
// other six in ui_actions. A misspelt id would still give a visible item, but choosing it would do
// nothing.
Result<Submenu> view_submenu(const desktop::AppHandle& app) {
  std::vector<MenuEntry> entries;
  entries.push_back(TRY(item(app, "search", "Командный центр")));
  entries.push_back(TRY(item(app, "sidebar", "Боковая панель")));
  entries.push_back(TRY(item(app, "terminal", "Терминал")));
  entries.push_back(TRY(item(app, "changes", "Изменения файлов")));
  entries.push_back(Separator{});
  entries.push_back(TRY(item(app, "back", "Назад")));
  entries.push_back(TRY(item(app, "forward", "Вперёд")));
  entries.push_back(Separator{});
  entries.push_back(TRY(item(app, "zoom-in", "Увеличить")));
  entries.push_back(TRY(item(app, "zoom-out", "Уменьшить")));
  entries.push_back(TRY(item(app, "zoom-reset", "Обычный размер")));
  entries.push_back(Separator{});
  entries.push_back(standard(StandardItem::fullscreen, "Во весь экран"));
  return Submenu{"Вид", std::move(entries)};
}

Result<Submenu> window_submenu(const desktop::AppHandle& app) {
  // The accelerator given here counts only while "show" has no default one; with a default,
  // app_menu_item would ignore this argument and use the key bindings.
  desktop::MenuItem show = TRY(app_menu_item(app, "show", "Главное окно", desktop::parse_accelerator("CmdOrCtrl+1")));
  return Submenu{"Окно",
                 {standard(StandardItem::minimize, "Свернуть"), standard(StandardItem::zoom, "Изменить масштаб окна"),
                  Separator{}, show}};
}

Result<Submenu> help_submenu(const desktop::AppHandle& app) {
  std::vector<MenuEntry> entries;
  entries.push_back(TRY(item(app, "support", "Поддержка")));
  entries.push_back(TRY(item(app, "site", fmt::format("Открыть {}", site_host()))));
  return Submenu{"Справка", std::move(entries)};
}

}  // namespace

// Without a configured site the panel still gets its name, version and legal notice, with the
// site's text and host left empty.
desktop::AboutData about_panel(const desktop::AppHandle& app) {
  auto site = configured_site();
  return desktop::AboutData{std::string(kAppName), app.config().version, std::string(kLegalNotice),
                            site ? site->text : std::string(), site_host()};
}

// A failure part way returns no menu, but the items made before it stay in the Shell's map and
// update list, since each is recorded as soon as it is made.
Result<std::vector<Submenu>> build_app_menu(const desktop::AppHandle& app) {
  std::vector<Submenu> menu;
  menu.push_back(TRY(app_submenu(app)));
  menu.push_back(TRY(file_submenu(app)));
  menu.push_back(TRY(edit_submenu(app)));
  menu.push_back(TRY(view_submenu(app)));
  menu.push_back(TRY(window_submenu(app)));
  menu.push_back(TRY(help_submenu(app)));
  return menu;
}

}  // namespace velmo
