// The desktop services of a GTK session.
#include "desktop/gtk/gtk_services.hpp"

#include "desktop/gtk/gtk_internal.hpp"

#include <fmt/format.h>
#include <keybinder.h>
#include <libnotify/notify.h>

#include <array>
#include <future>

namespace desktop::gtk {

// --- keys ---

std::optional<guint> key_value(const std::string& key) {
  // Names match exactly and with case, so "space" is not found. Some keys have two spellings: "-"
  // and "Minus" both give GDK_KEY_minus. The array size must follow the list: a size too large
  // leaves entries with an empty name, which an empty key would match.
  static constexpr std::array<std::pair<std::string_view, guint>, 31> named{{
      {"Space", GDK_KEY_space},     {"Tab", GDK_KEY_Tab},           {"Enter", GDK_KEY_Return},
      {"Escape", GDK_KEY_Escape},   {"Backspace", GDK_KEY_BackSpace}, {"Delete", GDK_KEY_Delete},
      {"Insert", GDK_KEY_Insert},   {"Home", GDK_KEY_Home},         {"End", GDK_KEY_End},
      {"PageUp", GDK_KEY_Page_Up},  {"PageDown", GDK_KEY_Page_Down}, {"Up", GDK_KEY_Up},
      {"Down", GDK_KEY_Down},       {"Left", GDK_KEY_Left},         {"Right", GDK_KEY_Right},
      {"Plus", GDK_KEY_plus},       {",", GDK_KEY_comma},           {".", GDK_KEY_period},
      {"/", GDK_KEY_slash},         {"\\", GDK_KEY_backslash},      {"[", GDK_KEY_bracketleft},
      {"]", GDK_KEY_bracketright},  {"=", GDK_KEY_equal},           {"-", GDK_KEY_minus},
      {";", GDK_KEY_semicolon},     {"'", GDK_KEY_apostrophe},      {"`", GDK_KEY_grave},
      {"Minus", GDK_KEY_minus},     {"Equal", GDK_KEY_equal},       {"Comma", GDK_KEY_comma},
      {"Period", GDK_KEY_period},
  }};
  for (const auto& [name, value] : named) {
    if (name == key) return value;
  }
  // Letters map to the lower-case key values, so "C" gives GDK_KEY_a + 2, which is GDK_KEY_c.
  // Shift is carried by the modifier mask alone, and a lower-case "c" as input gets no value.
  if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') return guint(GDK_KEY_a + (key[0] - 'A'));
  if (key.size() == 1 && key[0] >= '0' && key[0] <= '9') return guint(GDK_KEY_0 + (key[0] - '0'));
  // A lone "F" has already been taken as a letter above, so at least one character follows here.
  if (key.size() >= 2 && key[0] == 'F') {
    int number = 0;
    for (char c : key.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      number = number * 10 + (c - '0');
    }
    // "F12" reads as 1, then 1 * 10 + 2 = 12, and gives GDK_KEY_F1 + 11. "F0" and "F25" fall
    // outside the range and end as no key.
    if (number >= 1 && number <= 24) return guint(GDK_KEY_F1 + (number - 1));
  }
  return std::nullopt;
}

// Builds the GDK bits that gtk_accelerator_name turns into prefixes such as "<Alt>". Alt is the X
// modifier Mod1. An accelerator without modifiers gives 0, which is valid.
GdkModifierType modifier_mask(const Accelerator& accelerator) {
  int mask = 0;
  if (accelerator.has(Accelerator::ctrl)) mask |= GDK_CONTROL_MASK;
  if (accelerator.has(Accelerator::alt)) mask |= GDK_MOD1_MASK;
  if (accelerator.has(Accelerator::shift)) mask |= GDK_SHIFT_MASK;
  if (accelerator.has(Accelerator::super)) mask |= GDK_SUPER_MASK;
  return GdkModifierType(mask);
}

// The same text is used to bind, to unbind and as the key of m_registered, so accelerators that
// differ only in spelling count as one: Alt with "-" and Alt with "Minus" both give "<Alt>minus".
std::optional<std::string> keybinder_text(const Accelerator& accelerator) {
  auto key = key_value(accelerator.key);
  if (!key) return std::nullopt;
  char* text = gtk_accelerator_name(*key, modifier_mask(accelerator));
  std::string out = text ? text : "";
  g_free(text);
  if (out.empty()) return std::nullopt;
  return out;
}

// --- opener ---

namespace {

// Blocks until GIO has found and started the handler, or has failed to. An empty status means the
// launch succeeded, not that the program has finished opening the URI.
velmo::Status launch_default(const char* uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri, nullptr, &error)) return {};
  // The message belongs to the GError, so it is copied before g_clear_error frees it.
  std::string text = error ? error->message : fmt::format("nothing can open {}", uri);
  g_clear_error(&error);
  return velmo::fail(std::move(text));
}

// The file URI of a path.
velmo::Result<std::string> file_uri(const std::filesystem::path& path) {
  GError* error = nullptr;
  char* uri = g_filename_to_uri(std::filesystem::absolute(path).c_str(), nullptr, &error);
  if (!uri) {
    std::string text = error ? error->message : fmt::format("{} cannot be opened", path.string());
    g_clear_error(&error);
    return velmo::fail(std::move(text));
  }
  std::string out = uri;
  g_free(uri);
  return out;
}

// Asks the session's file manager to show the item selected; false when none answers.
bool show_item(const std::string& uri) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  const char* uris[] = {uri.c_str(), nullptr};
  // The arguments are the list of URIs and a startup id, here empty. Without call flags the bus
  // may start a file manager that is not running yet. The calling thread waits up to 10000 ms for
  // the reply; the call takes over the floating argument variant.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  g_object_unref(bus);
  // A missing service, an error reply and a timeout all end here, and reveal_path then falls back
  // to opening the folder.
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

} // namespace

// A string_view need not end in a null character, so the URL is copied into a string that lives
// until the call returns.
velmo::Status GioOpener::open_url(std::string_view url) { return launch_default(std::string(url).c_str()); }

velmo::Status GioOpener::open_path(const std::filesystem::path& path) {
  std::string uri = TRY(file_uri(path));
  return launch_default(uri.c_str());
}

// Tries the file manager first, which can select the item. If none answers, the containing folder
// is opened without a selection: for /home/me/a.txt that is /home/me.
velmo::Status GioOpener::reveal_path(const std::filesystem::path& path) {
  if (show_item(TRY(file_uri(path)))) return {};
  // The path is made absolute before its parent is taken, because the parent of a bare "a.txt" is
  // empty.
  std::string folder = TRY(file_uri(std::filesystem::absolute(path).parent_path()));
  return launch_default(folder.c_str());
}

// --- notifications ---

velmo::Status LibnotifyNotifier::show(const Notification& notification) {
  // The lock is held to the end of the method, so notifications from several threads are
  // initialised and sent one after another.
  std::lock_guard lock(m_mutex);
  if (!m_initialised) {
    const char* name = g_get_application_name();
    // A failed start leaves m_initialised false, so the next notification tries again.
    if (!notify_init(name ? name : "velmo")) return velmo::fail("the notification service cannot be reached");
    m_initialised = true;
  }
  // A null body gives a notification that has only its title.
  NotifyNotification* shown = notify_notification_new(
      notification.title.c_str(), notification.body ? notification.body->c_str() : nullptr, nullptr);
  if (notification.sound) {
    notify_notification_set_hint_string(shown, "sound-name", notification.sound->c_str());
  } else {
    // Without this hint the service could play its own default sound for a notification that asked
    // for none. The notification takes over the floating variant.
    notify_notification_set_hint(shown, "suppress-sound", g_variant_new_boolean(TRUE));
  }
  GError* error = nullptr;
  bool ok = notify_notification_show(shown, &error);
  // The service keeps showing the notification by itself; our object is needed only for the call.
  // The error is a separate allocation and stays valid below.
  g_object_unref(shown);
  if (ok) return {};
  std::string text = error ? error->message : "the notification service refused the notification";
  g_clear_error(&error);
  return velmo::fail(std::move(text));
}

// --- global shortcut ---

void KeybinderShortcut::on_key(const char* keystring, void* data) {
  auto* self = static_cast<KeybinderShortcut*>(data);
  Handler handler;
  std::optional<Accelerator> accelerator;
  {
    // The accelerator and the handler are copied under the lock and the handler is called after
    // its release. The mutex is not recursive, so a handler that registers, unregisters or
    // replaces the handler would otherwise deadlock.
    std::lock_guard lock(self->m_mutex);
    auto found = self->m_registered.find(keystring);
    // unregister_shortcut erases the entry before it unbinds the key, so a press that still
    // arrives in between is dropped here.
    if (found == self->m_registered.end()) return;
    accelerator = found->second;
    handler = self->m_handler;
  }
  // A window the handler brings up takes the focus with the key's own time, as if the user had
  // clicked it; a later time of the server's would count as focus stealing.
  auto backend = self->m_backend.lock();
  // GtkWindowImpl::set_focus reads this time, so it must be set before the handler runs and cover
  // the whole call.
  if (backend) backend->shared()->user_time = keybinder_get_current_event_time();
  if (handler) handler(*accelerator, ShortcutState::pressed);
  // Zero means "no key press under way"; set_focus then takes the time from elsewhere instead of
  // using an outdated one.
  if (backend) backend->shared()->user_time = 0;
}

velmo::Status KeybinderShortcut::register_shortcut(const Accelerator& shortcut) {
  auto backend = m_backend.lock();
  if (!backend) return velmo::fail("the application has ended");
  auto text = keybinder_text(shortcut);
  if (!text) return velmo::fail(fmt::format("{} cannot be used as a global shortcut", shortcut.text()));
  // This failure stands if the job below does not run; each path through the job replaces it.
  velmo::Status result = velmo::fail("the application has ended");
  backend->run_sync([&] {
    if (!m_initialised) {
      // keybinder must be initialised before the first bind. It is done here, on the main thread,
      // and only once somebody wants a shortcut.
      keybinder_init();
      m_initialised = true;
    }
    {
      // The lock covers only the lookup and is taken again for the insert, so it is not held while
      // keybinder talks to the X server.
      std::lock_guard lock(m_mutex);
      if (m_registered.contains(*text)) {
        result = velmo::fail(fmt::format("{} is already registered", shortcut.text()));
        return;
      }
    }
    if (!keybinder_bind(text->c_str(), on_key, this)) {
      result = velmo::fail(fmt::format("the X server refused to grab {}: another program holds it", shortcut.text()));
      return;
    }
    std::lock_guard lock(m_mutex);
    // The entry is added only after the grab succeeded, so a refused combination is not reported
    // as registered and can be tried again.
    m_registered.emplace(*text, shortcut);
    result = {};
  });
  return result;
}

velmo::Status KeybinderShortcut::unregister_shortcut(const Accelerator& shortcut) {
  auto backend = m_backend.lock();
  if (!backend) return velmo::fail("the application has ended");
  auto text = keybinder_text(shortcut);
  // A key without a keybinder text cannot have been registered, so there is nothing to undo.
  // Unregistering an unknown shortcut likewise succeeds.
  if (!text) return {};
  backend->run_sync([&] {
    bool bound = false;
    {
      std::lock_guard lock(m_mutex);
      bound = m_registered.erase(*text) > 0;
    }
    if (bound) keybinder_unbind(text->c_str(), on_key);
  });
  return {};
}

bool KeybinderShortcut::is_registered(const Accelerator& shortcut) const {
  auto text = keybinder_text(shortcut);
  std::lock_guard lock(m_mutex);
  return text && m_registered.contains(*text);
}

// Takes effect with the next press; a call already under way goes on with the copy that on_key
// made.
void KeybinderShortcut::set_handler(Handler handler) {
  std::lock_guard lock(m_mutex);
  m_handler = std::move(handler);
}

// --- monitors ---

Monitor monitor_record(GdkMonitor* monitor) {
  GdkRectangle frame, work;
  gdk_monitor_get_geometry(monitor, &frame);
  gdk_monitor_get_workarea(monitor, &work);
  int scale = gdk_monitor_get_scale_factor(monitor);
  // GDK gives monitor rectangles in application pixels, and the record holds physical ones. At
  // scale 2 a frame at x 1920 of 1920x1080 becomes one at x 3840 of 3840x2160.
  auto rect = [scale](const GdkRectangle& r) {
    return Rect{{r.x * scale, r.y * scale}, {std::uint32_t(r.width * scale), std::uint32_t(r.height * scale)}};
  };
  const char* model = gdk_monitor_get_model(monitor);
  return Monitor{.name = model ? model : "", .frame = rect(frame), .work_area = rect(work), .scale_factor = double(scale)};
}

namespace {

// Runs fn on the main thread and blocks the caller until its result is there. T is named by the
// caller, while F is deduced. An ended application gives a failure instead of a wait.
template <class T, class F>
velmo::Result<T> on_main(const std::weak_ptr<GtkBackend>& weak, F&& fn) {
  auto backend = weak.lock();
  if (!backend) return velmo::fail("the application has ended");
  // The optional tells a job that ran from one that did not, as fn's own result may itself be a
  // failure.
  std::optional<velmo::Result<T>> result;
  if (!backend->run_sync([&] { result.emplace(fn()); }) || !result) return velmo::fail("the application has ended");
  return std::move(*result);
}

} // namespace

velmo::Result<std::vector<Monitor>> GdkMonitors::available() {
  return on_main<std::vector<Monitor>>(m_backend, []() -> velmo::Result<std::vector<Monitor>> {
    GdkDisplay* display = gdk_display_get_default();
    std::vector<Monitor> out;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) out.push_back(monitor_record(gdk_display_get_monitor(display, i)));
    return out;
  });
}

velmo::Result<std::optional<Monitor>> GdkMonitors::primary() {
  return on_main<std::optional<Monitor>>(m_backend, []() -> velmo::Result<std::optional<Monitor>> {
    GdkMonitor* monitor = gdk_display_get_primary_monitor(gdk_display_get_default());
    // Having no primary monitor is a valid answer and not a failure.
    if (!monitor) return std::nullopt;
    return monitor_record(monitor);
  });
}

velmo::Result<std::optional<Monitor>> GdkMonitors::at_point(PhysicalPosition point) {
  auto monitors = TRY(available());
  // Where frames overlap, as with mirrored screens, the first monitor in GDK's order wins. A point
  // in a gap between monitors gives none.
  for (const auto& monitor : monitors) {
    if (monitor.frame.contains(point.x, point.y)) return monitor;
  }
  return std::nullopt;
}

velmo::Result<PhysicalPosition> GdkMonitors::cursor_position() {
  return on_main<PhysicalPosition>(m_backend, []() -> velmo::Result<PhysicalPosition> {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return velmo::fail("there is no pointer");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // The pointer's position comes in application pixels and is scaled by the monitor it is on:
    // (500, 300) at scale 2 gives (1000, 600). Without a monitor it is returned unscaled.
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
    int scale = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
    return PhysicalPosition{x * scale, y * scale};
  });
}

// --- file panels ---

namespace {

// What one panel needs. Callers name just the members they set and leave the rest at these
// defaults; designated initialisers must keep the order of declaration.
struct PanelRequest {
  std::string title{};
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  bool multiple = false;
  std::optional<std::filesystem::path> start_folder{};
  std::string file_name{};
  std::vector<FileFilter> filters{};
};

// Shared by the waiting thread, the posted job and the response handler.
struct PanelState {
  std::promise<std::vector<std::filesystem::path>> answer;
  GtkFileChooserNative* chooser = nullptr;
};

// Finds the parent for a panel. With none of our windows active the result is null and the panel
// opens without a parent. Must run on the main thread, as it reads GTK state.
GtkWindow* active_window(GtkBackend& backend) {
  for (const auto& [label, window] : backend.shared()->windows) {
    if (gtk_window_is_active(window->window())) return window->window();
  }
  return nullptr;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // The signal's data is a shared_ptr made with new in run_panel. Taking it over here frees it on
  // return and keeps the state alive until then.
  std::unique_ptr<std::shared_ptr<PanelState>> held(static_cast<std::shared_ptr<PanelState>*>(data));
  auto& state = *held;
  std::vector<std::filesystem::path> chosen;
  // Cancelling and closing the panel give other responses, and the answer stays an empty list.
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* item = names; item; item = item->next) chosen.emplace_back(static_cast<char*>(item->data));
    g_slist_free_full(names, g_free);
  }
  // This wakes the thread that waits in run_panel.
  state->answer.set_value(std::move(chosen));
  // Drops the reference that came with the chooser's creation; a native dialog belongs to nobody
  // else.
  g_object_unref(state->chooser);
}

// Shows the panel on the main thread and waits for the user on the calling thread. An empty
// answer means the panel was cancelled (or the application ended while it was open).
velmo::Result<std::vector<std::filesystem::path>> run_panel(const std::weak_ptr<GtkBackend>& weak, PanelRequest request) {
  auto backend = weak.lock();
  if (!backend) return velmo::fail("the application has ended");
  // The user's response is delivered by the main loop, so waiting on that thread would stop the
  // very loop that has to bring the answer.
  if (backend->on_main_thread()) return velmo::fail("a file panel cannot wait on the main thread");
  // A job dropped by an ending loop breaks the promise, which wakes the waiter.
  auto state = std::make_shared<PanelState>();
  auto answer = state->answer.get_future();
  bool posted = backend->post([backend, state, request = std::move(request)] {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(request.title.c_str(), active_window(*backend),
                                                                request.action, nullptr, nullptr);
    state->chooser = chooser;
    GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_local_only(files, TRUE);
    gtk_file_chooser_set_select_multiple(files, request.multiple);
    if (request.start_folder) gtk_file_chooser_set_current_folder(files, request.start_folder->c_str());
    if (request.action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      // The chooser itself asks before an existing file is picked, so the caller receives a path
      // whose overwriting the user has already agreed to.
      gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
      if (!request.file_name.empty()) gtk_file_chooser_set_current_name(files, request.file_name.c_str());
    }
    for (const auto& filter : request.filters) {
      GtkFileFilter* gtk_filter = gtk_file_filter_new();
      gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
      // Extensions come without a dot: "png" becomes the pattern "*.png".
      for (const auto& extension : filter.extensions) gtk_file_filter_add_pattern(gtk_filter, ("*." + extension).c_str());
      // The chooser takes over the new filter's floating reference, so there is no unref here.
      gtk_file_chooser_add_filter(files, gtk_filter);
    }
    g_signal_connect(chooser, "response", G_CALLBACK(on_response), new std::shared_ptr<PanelState>(state));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  if (!posted) return velmo::fail("the application has ended");
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return velmo::fail("the application has ended");
  }
}

} // namespace

velmo::Result<std::vector<std::filesystem::path>> GtkFileDialogs::pick_files(const OpenFilesDialog& dialog) {
  return run_panel(m_backend, {.title = dialog.title,
                               .action = GTK_FILE_CHOOSER_ACTION_OPEN,
                               .multiple = dialog.multiple,
                               .start_folder = dialog.start_folder});
}

velmo::Result<std::optional<std::filesystem::path>> GtkFileDialogs::pick_folder(const FolderDialog& dialog) {
  auto chosen = TRY(run_panel(m_backend, {.title = dialog.title,
                                          .action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                          .start_folder = dialog.start_folder}));
  // An empty list means the user cancelled, which is reported as success without a path.
  if (chosen.empty()) return std::nullopt;
  return chosen.front();
}

velmo::Result<std::optional<std::filesystem::path>> GtkFileDialogs::save_file(const SaveDialog& dialog) {
  auto chosen = TRY(run_panel(m_backend, {.title = dialog.title,
                                          .action = GTK_FILE_CHOOSER_ACTION_SAVE,
                                          .start_folder = dialog.start_folder,
                                          .file_name = dialog.file_name,
                                          .filters = dialog.filters}));
  if (chosen.empty()) return std::nullopt;
  return chosen.front();
}

} // namespace desktop::gtk
