// Inside of the GTK back end, shared by its windows, schemes, menus and services. Main thread
// only unless a member says otherwise.
#pragma once

#include "desktop/gtk/gtk_backend.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
// Xlib names its status type by a macro, which would hide velmo::Status.
#undef Status

#include <map>
#include <string>

namespace desktop::gtk {

class GtkWindowImpl;

struct GtkBackend::Shared : std::enable_shared_from_this<GtkBackend::Shared> {
  GtkBackendOptions options;
  std::shared_ptr<AssetScope> assets;

  // Set once when the application is built (any thread reads it afterwards, under `mutex`).
  std::mutex mutex;
  std::weak_ptr<BackendHost> host;

  // Main thread.
  WebKitWebContext* web_context = nullptr;
  std::map<std::string, GtkWindowImpl*, std::less<>> windows;
  std::shared_ptr<GtkMenus> menus;
  gboolean system_prefers_dark = FALSE;
  // The time of the user's input being handled now (a global shortcut's key), or 0.
  guint32 user_time = 0;

  // The shell, while the application lives; its configuration lives as long.
  std::shared_ptr<BackendHost> shell() {
    std::lock_guard lock(mutex);
    return host.lock();
  }
  // Asks the shell to end the application, or ends the loop when nobody listens.
  void request_exit(int code);
  // The web context of every web view, made on first use.
  WebKitWebContext* ensure_web_context();
  // Lets a WebDriver server drive the web views (options.automation_window is set).
  void allow_automation();
  GtkWindowImpl* find_window(std::string_view label) const;
};

// The native window: a GtkWindow holding an optional menu bar above a WebKitWebView.
class GtkWindowImpl : public NativeWindow {
 public:
  GtkWindowImpl(std::shared_ptr<GtkBackend::Shared> shared, const WindowOptions& options, WindowHost& host);
  ~GtkWindowImpl() override;

  // Loads the first page; fails when the web view cannot be made.
  velmo::Status start(const std::string& page_url);

  const std::string& label() const { return m_options.label; }
  GtkWindow* window() const { return m_window; }
  WebKitWebView* web_view() const { return m_view; }
  // Puts (or replaces) the menu bar above the web view; null removes it.
  void set_menu_bar(GtkWidget* menu_bar, GtkAccelGroup* accel_group);
  const std::function<bool(DownloadEvent&)>& download_handler() const { return m_options.on_download; }
  // Whether the document the web view shows now is one of the program's own pages.
  bool shows_own_page() const { return m_document.own; }

  // NativeWindow
  void answer(ReplyId reply, std::string text) override;
  void push(std::string text) override;
  void destroy() override;
  velmo::Status show() override;
  velmo::Status hide() override;
  velmo::Status set_focus() override;
  velmo::Status minimize() override;
  velmo::Status unminimize() override;
  velmo::Status toggle_maximize() override;
  velmo::Status request_close() override;
  velmo::Result<bool> is_visible() override;
  velmo::Result<bool> is_focused() override;
  velmo::Result<bool> is_minimized() override;
  velmo::Result<bool> is_maximized() override;
  velmo::Result<bool> is_fullscreen() override;
  velmo::Result<PhysicalSize> inner_size() override;
  velmo::Result<PhysicalSize> outer_size() override;
  velmo::Result<PhysicalPosition> outer_position() override;
  velmo::Result<double> scale_factor() override;
  velmo::Result<std::optional<Monitor>> current_monitor() override;
  velmo::Result<WindowGeometry> geometry() override;
  velmo::Status set_inner_size(Size size) override;
  velmo::Status set_min_inner_size(std::optional<Size> size) override;
  velmo::Status set_position(Position position) override;
  velmo::Status set_zoom(double factor) override;
  velmo::Status start_dragging() override;
  velmo::Status set_badge_count(std::optional<std::int64_t> count) override;
  velmo::Status set_theme(std::optional<Theme> theme) override;

 private:
  velmo::Status check_open() const;
  void restore_geometry();
  void apply_functions();
  // Puts the page channel with `token` and the page scripts into the documents made from now on:
  // the channel and the add-ons' scripts into the program's own pages only.
  void set_page_scripts(const std::string& token);
  void drop_pending_replies();
  // A window is mapped only once its first page has loaded, so that it never shows the empty
  // view (a black rectangle where the window is transparent): a show or focus asked for before
  // waits for the load to finish, or for the wait's limit.
  bool holds_first_show() const { return !m_first_load_done && !m_shown_once; }
  void first_load_done();
  // GTK sizes the content of a hidden window only when it is shown: the page would lay out at a
  // stale size and jump in its first frames. While hidden, the content gets the size the window
  // will be shown with.
  void allocate_while_hidden();

  // Signal handlers.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer self);
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest*, gpointer self);
  static gboolean on_notification(WebKitWebView*, WebKitNotification*, gpointer self);

  std::shared_ptr<GtkBackend::Shared> m_shared;
  WindowOptions m_options;
  WindowHost* m_host;  // null once destroyed
  GtkWindow* m_window = nullptr;
  GtkWidget* m_box = nullptr;
  GtkWidget* m_menu_bar = nullptr;
  GtkAccelGroup* m_accel_group = nullptr;
  WebKitWebView* m_view = nullptr;
  WebKitUserContentManager* m_content = nullptr;
  // The document shown now and the one being loaded: the token that only its copy of the page
  // channel knows (a new one for each document), its address, and whether it is one of ours.
  struct Document {
    std::string token;
    std::string url;
    bool own = false;
  };
  Document m_document;
  std::optional<Document> m_loading;
  // The answer slot of a page's message with the JavaScript context its answer is made in.
  struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    void release() {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    }
  };
  // The answer slots of the page's messages, by the number handed to the host with each.
  std::map<ReplyId, PendingReply> m_replies;
  ReplyId m_next_reply = 1;
  WindowGeometry m_geometry;
  bool m_focused = false;
  bool m_minimized = false;
  bool m_shown_once = false;
  bool m_destroyed = false;
  bool m_first_load_done = false;
  bool m_show_held = false;   // a show asked for while the first page loads
  bool m_focus_held = false;  // and the focus with it
  guint m_first_load_limit = 0;
};

// GDK's key and modifiers of an accelerator; none when GDK has no such key.
std::optional<guint> key_value(const std::string& key);
GdkModifierType modifier_mask(const Accelerator& accelerator);

// Reports a download of a window's page to the window's download handler.
void watch_download(WebKitDownload* download, const std::function<bool(DownloadEvent&)>& handler);

// The URI schemes: the embedded interface and the attachments.
void register_schemes(const std::shared_ptr<GtkBackend::Shared>& shared, WebKitWebContext* context);
// The content policy of every asset response.
inline constexpr const char* asset_policy =
    "default-src 'none'; img-src 'self' data:; media-src 'self'; style-src 'unsafe-inline'; "
    "font-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The raw page channel put into every page: window.__velmoIpc with post and listen.
std::string bridge_script(const std::string& token);
inline constexpr const char* bridge_handler = "velmoIpc";

// A monitor as the desktop layer describes it: frame and work area in physical pixels.
Monitor monitor_record(GdkMonitor* monitor);

} // namespace desktop::gtk
