// Menus on GTK: menu bars, the application indicator and the items they share.
#include "desktop/gtk/menus_gtk.hpp"

#include "desktop/app_handle.hpp"
#include "desktop/gtk/gtk_internal.hpp"

#include <fmt/format.h>

// The indicator library marks its GTK 3 interface deprecated in favour of a newer one that
// Debian 12 does not ship.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>

namespace desktop::gtk {

namespace {

// No accelerator passes as valid. Otherwise the key needs a GDK value, and GTK must accept that
// value together with its modifiers. The setter and the factory run this before they store
// anything, so a refused shortcut leaves no half-changed item.
velmo::Status check_accelerator(const std::optional<Accelerator>& accelerator) {
  if (!accelerator) return {};
  auto key = key_value(accelerator->key);
  if (!key || !gtk_accelerator_valid(*key, modifier_mask(*accelerator))) {
    return velmo::fail(fmt::format("the accelerator {} cannot be used", accelerator->text()));
  }
  return {};
}

// One item's state; its widgets (one per menu that shows it) follow it on the main thread.
class GtkItem : public MenuItemImpl, public std::enable_shared_from_this<GtkItem> {
 public:
  // Does no checks of its own: command_item validates the accelerator before constructing. The
  // item has to be owned by a shared_ptr, because make_widget and refresh call shared_from_this.
  GtkItem(std::weak_ptr<GtkBackend> backend, std::string id, std::string text, bool is_check, bool checked,
          std::optional<Accelerator> accelerator)
      : m_backend(std::move(backend)), m_id(std::move(id)), m_text(std::move(text)), m_is_check(is_check),
        m_checked(checked), m_accelerator(std::move(accelerator)) {}

  const std::string& id() const override { return m_id; }
  std::string text() const override {
    std::lock_guard lock(m_mutex);
    return m_text;
  }
  velmo::Status set_text(std::string text) override {
    {
      // The inner scope releases the mutex before refresh. update_widget takes the same
      // non-recursive mutex, so holding it here would deadlock should the posted task run at once
      // on this thread.
      std::lock_guard lock(m_mutex);
      m_text = std::move(text);
    }
    refresh();
    return {};
  }
  bool is_check() const override { return m_is_check; }
  bool checked() const override {
    std::lock_guard lock(m_mutex);
    return m_checked;
  }
  velmo::Status set_checked(bool checked) override {
    // Refused before the state is touched, because update_widget applies the check mark only to
    // items created as check items.
    if (!m_is_check) return velmo::fail(fmt::format("menu item {} has no check mark", m_id));
    {
      std::lock_guard lock(m_mutex);
      m_checked = checked;
    }
    refresh();
    return {};
  }
  std::optional<Accelerator> accelerator() const override {
    std::lock_guard lock(m_mutex);
    return m_accelerator;
  }
  velmo::Status set_accelerator(std::optional<Accelerator> accelerator) override {
    TRY(check_accelerator(accelerator));
    {
      std::lock_guard lock(m_mutex);
      m_accelerator = std::move(accelerator);
    }
    refresh();
    return {};
  }
  bool enabled() const override {
    std::lock_guard lock(m_mutex);
    return m_enabled;
  }
  velmo::Status set_enabled(bool enabled) override {
    {
      std::lock_guard lock(m_mutex);
      m_enabled = enabled;
    }
    refresh();
    return {};
  }

  // Main thread: a widget for one menu. The widget keeps the item alive.
  GtkWidget* make_widget(GtkMenus& menus, GtkAccelGroup* accel_group) {
    // The label starts empty since update_widget fills in the text, check mark, sensitivity and
    // accelerator at the end, through the same path that later changes take.
    GtkWidget* widget = m_is_check ? gtk_check_menu_item_new_with_label("") : gtk_menu_item_new_with_label("");
    // The widget owns a heap-allocated shared_ptr, deleted when its object data is cleared. That
    // keeps the raw pointer given to the destroy handler valid, since GTK emits destroy before the
    // data goes.
    g_object_set_data_full(G_OBJECT(widget), "velmo-item", new std::shared_ptr<GtkItem>(shared_from_this()),
                           [](gpointer data) { delete static_cast<std::shared_ptr<GtkItem>*>(data); });
    // Stored as a plain pointer with no reference taken, so something else must keep the group
    // alive while the widget can still be updated. It is null for tray menus.
    g_object_set_data(G_OBJECT(widget), "velmo-accel-group", accel_group);
    m_widgets.push_back(widget);
    // Drops the destroyed widget from the list, so that a later refresh doesn't touch a dead
    // pointer. Rebuilding a menu thus cleans up after itself.
    g_signal_connect(widget, "destroy", G_CALLBACK(+[](GtkWidget* gone, gpointer data) {
                       std::erase(static_cast<GtkItem*>(data)->m_widgets, gone);
                     }),
                     this);
    // Looks up the item through the widget and hands its id to GtkMenus::activate. The menus
    // object is passed as a raw pointer, so it has to outlive the widget.
    g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer data) {
                       // gtk_check_menu_item_set_active emits activate when it changes the state.
                       // Without this test, a set_checked call from the program would reach the
                       // handler as if the user had clicked.
                       if (g_object_get_data(G_OBJECT(item), "velmo-updating")) return;
                       static_cast<GtkMenus*>(data)->activate(
                           (*static_cast<std::shared_ptr<GtkItem>*>(g_object_get_data(G_OBJECT(item), "velmo-item")))->id());
                     }),
                     &menus);
    update_widget(widget);
    return widget;
  }

 private:
  // Can be called from any thread, as only the posted task touches widgets. The task reads the
  // state when it runs: after set_text with "A" and then "B", both tasks may write "B", and the
  // result is still right. If the backend has gone, the new state is merely stored.
  void refresh() {
    auto backend = m_backend.lock();
    if (!backend) return;
    // The task holds a shared_ptr to the item, so the item survives until the task has run even if
    // every other owner lets go.
    backend->post([self = shared_from_this()] {
      for (GtkWidget* widget : self->m_widgets) self->update_widget(widget);
    });
  }

  void update_widget(GtkWidget* widget) {
    std::string text;
    bool checked, enabled;
    std::optional<Accelerator> accelerator;
    {
      // Copies all four values under one lock to get a consistent set, then works on GTK without
      // the mutex, since GTK calls can emit signals whose handlers may read this item.
      std::lock_guard lock(m_mutex);
      text = m_text;
      checked = m_checked;
      enabled = m_enabled;
      accelerator = m_accelerator;
    }
    // Stays set until the end of the function, so that activate signals caused by the calls in
    // between are ignored.
    g_object_set_data(G_OBJECT(widget), "velmo-updating", GINT_TO_POINTER(1));
    gtk_menu_item_set_label(GTK_MENU_ITEM(widget), text.c_str());
    if (m_is_check) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), checked);
    gtk_widget_set_sensitive(widget, enabled);
    auto* group = static_cast<GtkAccelGroup*>(g_object_get_data(G_OBJECT(widget), "velmo-accel-group"));
    if (group) {
      // The accelerator in force is remembered on the widget, because m_accelerator already holds
      // the new one. Going from Ctrl+S to Ctrl+D removes the stored S, adds D and stores D. Going
      // to no accelerator removes S and stores key 0, which means there is nothing to remove next
      // time.
      guint old_key = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(widget), "velmo-key"));
      guint old_mods = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(widget), "velmo-mods"));
      if (old_key) gtk_widget_remove_accelerator(widget, group, old_key, GdkModifierType(old_mods));
      guint key = 0, mods = 0;
      if (accelerator) {
        key = key_value(accelerator->key).value_or(0);
        mods = modifier_mask(*accelerator);
      }
      if (key) gtk_widget_add_accelerator(widget, "activate", group, key, GdkModifierType(mods), GTK_ACCEL_VISIBLE);
      g_object_set_data(G_OBJECT(widget), "velmo-key", GUINT_TO_POINTER(key));
      g_object_set_data(G_OBJECT(widget), "velmo-mods", GUINT_TO_POINTER(mods));
    }
    g_object_set_data(G_OBJECT(widget), "velmo-updating", nullptr);
  }

  // Weak, so an item that the program still holds doesn't keep the backend alive.
  std::weak_ptr<GtkBackend> m_backend;
  const std::string m_id;
  // Guards the text, check mark, accelerator and enabled state, which callers may read and write
  // on other threads. The id and the kind are const and need no lock, which is why id can return a
  // reference. Mutable so that const getters can lock it.
  mutable std::mutex m_mutex;
  std::string m_text;
  const bool m_is_check;
  bool m_checked;
  std::optional<Accelerator> m_accelerator;
  bool m_enabled = true;
  std::vector<GtkWidget*> m_widgets;  // main thread
};

// What a standard entry does here; none for the entries that only macOS has.
struct StandardAction {
  // Zero means the entry has no shortcut; standard_widget then adds no accelerator.
  guint key = 0;
  int mods = 0;
  void (*run)(GtkBackend& backend, const StandardEntry& entry) = nullptr;
};

// Picks the web view of the active window. If no window of the application is active, it falls
// back to the main window, and gives null if that doesn't exist either, so callers must test the
// result.
WebKitWebView* focused_view(GtkBackend& backend) {
  for (const auto& [label, window] : backend.shared()->windows) {
    if (gtk_window_is_active(window->window())) return window->web_view();
  }
  GtkWindowImpl* main = backend.shared()->find_window(main_window_label);
  return main ? main->web_view() : nullptr;
}

GtkWindowImpl* focused_window(GtkBackend& backend) {
  for (const auto& [label, window] : backend.shared()->windows) {
    if (gtk_window_is_active(window->window())) return window;
  }
  return backend.shared()->find_window(main_window_label);
}

// Runs the command in the page of the focused view, and does nothing when there is no view.
void edit(GtkBackend& backend, const char* command) {
  if (WebKitWebView* view = focused_view(backend)) webkit_web_view_execute_editing_command(view, command);
}

void show_about(GtkBackend&, const StandardEntry& entry) {
  GtkWidget* dialog = gtk_about_dialog_new();
  auto* about = GTK_ABOUT_DIALOG(dialog);
  if (entry.about) {
    gtk_about_dialog_set_program_name(about, entry.about->name.c_str());
    gtk_about_dialog_set_version(about, entry.about->version.c_str());
    if (!entry.about->legal_notice.empty()) gtk_about_dialog_set_copyright(about, entry.about->legal_notice.c_str());
    if (!entry.about->website.empty()) gtk_about_dialog_set_website(about, entry.about->website.c_str());
    if (!entry.about->website_label.empty()) {
      gtk_about_dialog_set_website_label(about, entry.about->website_label.c_str());
    }
  }
  // The dialog is shown without blocking, so nothing waits for it here. Any response, including
  // closing it, destroys the dialog through this handler.
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

// Maps a role to its shortcut and action. An empty result makes standard_widget return null, and
// fill_menu then leaves the entry out. The lambdas capture nothing, as they have to convert to the
// plain function pointer in StandardAction.
std::optional<StandardAction> standard_action(StandardItem role) {
  switch (role) {
    case StandardItem::about:
      return StandardAction{0, 0, show_about};
    case StandardItem::hide:
      return StandardAction{0, 0, [](GtkBackend& b, const StandardEntry&) { b.hide_application(); }};
    case StandardItem::quit:
      return StandardAction{GDK_KEY_q, GDK_CONTROL_MASK,
                            [](GtkBackend& b, const StandardEntry&) { b.shared()->request_exit(0); }};
    case StandardItem::close_window:
      return StandardAction{GDK_KEY_w, GDK_CONTROL_MASK, [](GtkBackend& b, const StandardEntry&) {
                              if (auto* window = focused_window(b)) (void)window->request_close();
                            }};
    case StandardItem::undo:
      return StandardAction{GDK_KEY_z, GDK_CONTROL_MASK,
                            [](GtkBackend& b, const StandardEntry&) { edit(b, WEBKIT_EDITING_COMMAND_UNDO); }};
    case StandardItem::redo:
      // Shares its key with undo; only the added Shift tells the two apart.
      return StandardAction{GDK_KEY_z, GDK_CONTROL_MASK | GDK_SHIFT_MASK,
                            [](GtkBackend& b, const StandardEntry&) { edit(b, WEBKIT_EDITING_COMMAND_REDO); }};
    case StandardItem::cut:
      return StandardAction{GDK_KEY_x, GDK_CONTROL_MASK,
                            [](GtkBackend& b, const StandardEntry&) { edit(b, WEBKIT_EDITING_COMMAND_CUT); }};
    case StandardItem::copy:
      return StandardAction{GDK_KEY_c, GDK_CONTROL_MASK,
                            [](GtkBackend& b, const StandardEntry&) { edit(b, WEBKIT_EDITING_COMMAND_COPY); }};
    case StandardItem::paste:
      return StandardAction{GDK_KEY_v, GDK_CONTROL_MASK,
                            [](GtkBackend& b, const StandardEntry&) { edit(b, WEBKIT_EDITING_COMMAND_PASTE); }};
    case StandardItem::select_all:
      return StandardAction{GDK_KEY_a, GDK_CONTROL_MASK,
                            [](GtkBackend& b, const StandardEntry&) { edit(b, WEBKIT_EDITING_COMMAND_SELECT_ALL); }};
    case StandardItem::fullscreen:
      return StandardAction{GDK_KEY_F11, 0, [](GtkBackend& b, const StandardEntry&) {
                              auto* window = focused_window(b);
                              if (!window) return;
                              // If the state cannot be read, the window counts as not fullscreen,
                              // so the action asks for fullscreen.
                              if (window->is_fullscreen().value_or(false)) {
                                gtk_window_unfullscreen(window->window());
                              } else {
                                gtk_window_fullscreen(window->window());
                              }
                            }};
    case StandardItem::minimize:
      return StandardAction{0, 0, [](GtkBackend& b, const StandardEntry&) {
                              if (auto* window = focused_window(b)) (void)window->minimize();
                            }};
    case StandardItem::zoom:
      return StandardAction{0, 0, [](GtkBackend& b, const StandardEntry&) {
                              if (auto* window = focused_window(b)) (void)window->toggle_maximize();
                            }};
    case StandardItem::services:
    case StandardItem::hide_others:
    case StandardItem::show_all:
      return std::nullopt;  // macOS application-menu entries with nothing to act on here
  }
  // Reached only by a value outside the listed roles. The switch has no default, so a compiler
  // that warns about unhandled enumerators can point out a new role.
  return std::nullopt;
}

// Holds a copy of the entry, because the list a menu is built from may be gone long before the
// user clicks.
struct StandardData {
  std::weak_ptr<GtkBackend> backend;
  StandardEntry entry;
  void (*run)(GtkBackend&, const StandardEntry&);
};

GtkWidget* standard_widget(const std::weak_ptr<GtkBackend>& backend, const StandardEntry& entry,
                           GtkAccelGroup* accel_group) {
  auto action = standard_action(entry.role);
  if (!action) return nullptr;
  GtkWidget* widget = gtk_menu_item_new_with_label(entry.label.c_str());
  if (accel_group && action->key) {
    gtk_widget_add_accelerator(widget, "activate", accel_group, action->key, GdkModifierType(action->mods),
                               GTK_ACCEL_VISIBLE);
  }
  // The signal connection owns the data and deletes it when the handler is disconnected, at the
  // latest when the widget goes. A click after the backend has ended does nothing, since the weak
  // pointer no longer locks.
  g_signal_connect_data(widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                          auto* standard = static_cast<StandardData*>(data);
                          if (auto backend = standard->backend.lock()) standard->run(*backend, standard->entry);
                        }),
                        new StandardData{backend, entry, action->run},
                        [](gpointer data, GClosure*) { delete static_cast<StandardData*>(data); }, GConnectFlags(0));
  return widget;
}

// Declared ahead because fill_menu and submenu_widget call each other, one round for each level of
// nesting.
void fill_menu(GtkMenuShell* shell, const std::vector<MenuEntry>& entries, GtkMenus& menus,
               const std::weak_ptr<GtkBackend>& backend, GtkAccelGroup* accel_group);

GtkWidget* submenu_widget(const Submenu& submenu, GtkMenus& menus, const std::weak_ptr<GtkBackend>& backend,
                          GtkAccelGroup* accel_group) {
  GtkWidget* item = gtk_menu_item_new_with_label(submenu.title.c_str());
  GtkWidget* menu = gtk_menu_new();
  // The menu takes its own reference to the group, which lets attach_app_menu drop the one it
  // created.
  if (accel_group) gtk_menu_set_accel_group(GTK_MENU(menu), accel_group);
  fill_menu(GTK_MENU_SHELL(menu), submenu.entries, menus, backend, accel_group);
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
  gtk_widget_set_sensitive(item, submenu.enabled);
  return item;
}

// A separator is only noted and is written just before the next entry that gets a widget.
// Separator, Copy, Separator, Services, Separator, Paste, Separator becomes Copy, one line, Paste:
// the first comes before any entry, Services has no widget here, and the last has nothing after
// it.
void fill_menu(GtkMenuShell* shell, const std::vector<MenuEntry>& entries, GtkMenus& menus,
               const std::weak_ptr<GtkBackend>& backend, GtkAccelGroup* accel_group) {
  bool separator_due = false;
  bool any = false;
  for (const auto& entry : entries) {
    GtkWidget* widget = nullptr;
    if (const auto* item = std::get_if<MenuItem>(&entry.value)) {
      auto impl = std::dynamic_pointer_cast<GtkItem>(item->impl());
      // Each call makes a new widget, so one item can appear in the menu bar and in the tray, and
      // both follow its state.
      if (impl) widget = impl->make_widget(menus, accel_group);
    } else if (const auto* standard = std::get_if<StandardEntry>(&entry.value)) {
      widget = standard_widget(backend, *standard, accel_group);
    } else if (std::holds_alternative<Separator>(entry.value)) {
      separator_due = any;
      continue;
    } else if (const auto* submenu = std::get_if<Submenu>(&entry.value)) {
      widget = submenu_widget(*submenu, menus, backend, accel_group);
    }
    if (!widget) continue;
    // Separators only between shown entries, so that skipped macOS entries leave no gaps.
    if (separator_due) gtk_menu_shell_append(shell, gtk_separator_menu_item_new());
    separator_due = false;
    any = true;
    gtk_menu_shell_append(shell, widget);
  }
}

// $XDG_RUNTIME_DIR, which only this user reaches; else a folder of this process with a fresh
// name (mode 0700), since another user could take any fixed name in the shared temporary folder.
velmo::Result<std::filesystem::path> private_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An unset, empty or relative value is passed over in favour of the temporary folder.
  if (runtime && *runtime == '/') return std::filesystem::path(runtime);
  static std::mutex mutex;
  static std::optional<std::filesystem::path> made;
  std::lock_guard lock(mutex);
  // The folder is made once per process and reused. A failure isn't remembered, so the next call
  // tries again.
  if (made) return *made;
  GError* error = nullptr;
  gchar* folder = g_dir_make_tmp("velmo-tray-XXXXXX", &error);
  if (!folder) {
    std::string text = error ? error->message : "cannot be made";
    g_clear_error(&error);
    return velmo::fail(fmt::format("the menu-bar icon's folder: {}", text));
  }
  made = std::filesystem::path(folder);
  g_free(folder);
  return *made;
}

// On success the caller owns one reference to the picture and must release it.
velmo::Result<GdkPixbuf*> decode_png(const std::vector<std::uint8_t>& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GError* error = nullptr;
  // Closing is part of the test, since the loader reports incomplete data only when told that no
  // more will come.
  bool ok = loader && gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error) &&
            gdk_pixbuf_loader_close(loader, &error);
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // The loader owns the picture it returns, so a reference is taken before the loader is released
  // below.
  if (pixbuf) g_object_ref(pixbuf);
  std::string text = error ? error->message : "not a PNG image";
  g_clear_error(&error);
  if (loader) {
    // After a failed write the loader must still be closed before its last reference goes. If it
    // is closed already, this does nothing.
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
  }
  if (!pixbuf) return velmo::fail(fmt::format("the menu-bar icon cannot be decoded: {}", text));
  return pixbuf;
}

} // namespace

GtkMenus::~GtkMenus() {
  if (m_indicator) g_object_unref(m_indicator);
}

velmo::Result<MenuItem> GtkMenus::command_item(std::string id, std::string label,
                                               std::optional<Accelerator> accelerator) {
  TRY(check_accelerator(accelerator));
  return MenuItem(std::make_shared<GtkItem>(m_backend, std::move(id), std::move(label), false, false,
                                            std::move(accelerator)));
}

// Starts without an accelerator; set_accelerator can add one later.
velmo::Result<MenuItem> GtkMenus::check_item(std::string id, std::string label, bool checked) {
  return MenuItem(std::make_shared<GtkItem>(m_backend, std::move(id), std::move(label), true, checked, std::nullopt));
}

velmo::Status GtkMenus::set_app_menu(std::vector<Submenu> menu) {
  {
    std::lock_guard lock(m_mutex);
    // Stored before the window is looked up, so a menu set before the main window exists is
    // attached by window_created. The lock ends before run_sync because attach_app_menu takes the
    // same mutex.
    m_app_menu = std::move(menu);
  }
  auto backend = m_backend.lock();
  if (!backend) return velmo::fail("the application has ended");
  backend->run_sync([&] {
    if (GtkWindowImpl* main = backend->shared()->find_window(main_window_label)) attach_app_menu(*main);
  });
  return {};
}

void GtkMenus::window_created(GtkWindowImpl& window) {
  if (window.label() == main_window_label) attach_app_menu(window);
}

// Builds new widgets from a copy of the stored menu, and does nothing if no menu has been set. The
// items themselves are shared with the copy, so their later changes reach these widgets.
void GtkMenus::attach_app_menu(GtkWindowImpl& window) {
  std::optional<std::vector<Submenu>> menu;
  {
    std::lock_guard lock(m_mutex);
    menu = m_app_menu;
  }
  if (!menu) return;
  GtkAccelGroup* accel_group = gtk_accel_group_new();
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& submenu : *menu) {
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), submenu_widget(submenu, *this, m_backend, accel_group));
  }
  window.set_menu_bar(bar, accel_group);
  g_object_unref(accel_group);
}

velmo::Status GtkMenus::set_tray(TrayOptions tray) {
  // Decoding comes first, so a bad picture leaves an existing tray as it was. From here on, each
  // return has to release the icon.
  GdkPixbuf* icon = TRY(decode_png(tray.icon_png));
  auto backend = m_backend.lock();
  if (!backend) {
    g_object_unref(icon);
    return velmo::fail("the application has ended");
  }
  // The indicator names its icon by file: the picture goes to a private folder of this session.
  std::string name = tray.id.empty() ? std::string("tray") : tray.id;
  auto folder = private_folder();
  if (!folder) {
    g_object_unref(icon);
    return velmo::fail(folder.error());
  }
  // The process id keeps two running instances apart in a shared folder: with an empty tray id and
  // process 4242, the file is velmo-tray-4242.png.
  auto file = *folder / fmt::format("velmo-{}-{}.png", name, ::getpid());
  GError* error = nullptr;
  bool saved = gdk_pixbuf_save(icon, file.c_str(), "png", &error, nullptr);
  g_object_unref(icon);
  if (!saved) {
    std::string text = error ? error->message : "cannot be written";
    g_clear_error(&error);
    return velmo::fail(fmt::format("the menu-bar icon {}: {}", file.string(), text));
  }
  // The lambda captures locals by reference, which works because run_sync returns only once the
  // task is done or refused. A false result means that it didn't run.
  bool ran = backend->run_sync([&] {
    // The first call creates the indicator; later calls reuse it with a new picture, title and
    // menu.
    if (!m_indicator) {
      m_indicator = app_indicator_new(name.c_str(), file.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    } else {
      app_indicator_set_icon_full(m_indicator, file.c_str(), tray.tooltip.c_str());
    }
    app_indicator_set_title(m_indicator, tray.tooltip.c_str());
    GtkWidget* menu = gtk_menu_new();
    // No accelerator group is passed, so tray entries show and react to no shortcuts, even where
    // their items have one.
    fill_menu(GTK_MENU_SHELL(menu), tray.menu, *this, m_backend, nullptr);
    gtk_widget_show_all(menu);
    app_indicator_set_menu(m_indicator, GTK_MENU(menu));
    // A new indicator starts out passive and stays hidden until it is set active, which is done
    // last, once the menu is in place.
    app_indicator_set_status(m_indicator, APP_INDICATOR_STATUS_ACTIVE);
  });
  if (!ran) return velmo::fail("the application has ended");
  return {};
}

void GtkMenus::set_handler(Handler handler) {
  std::lock_guard lock(m_mutex);
  m_handler = std::move(handler);
}

void GtkMenus::activate(const std::string& id) {
  Handler handler;
  {
    std::lock_guard lock(m_mutex);
    // The handler is copied under the lock and called outside it, so it can call set_handler or
    // set_app_menu without deadlocking. With no handler set, the click is dropped.
    handler = m_handler;
  }
  if (handler) handler(id);
}

// Null until set_tray has created the indicator, so a call that failed on the picture or its
// folder doesn't count as a tray.
bool GtkMenus::has_tray() const { return m_indicator != nullptr; }

} // namespace desktop::gtk

#pragma GCC diagnostic pop
