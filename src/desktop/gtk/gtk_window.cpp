// One window: a GtkWindow with an optional menu bar above a WebKit web view, the page channel
// of that web view, and the window operations of the shell.
#include "desktop/gtk/gtk_internal.hpp"
#include "desktop/schemes.hpp"

#include <fmt/format.h>

#include <sys/random.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace desktop::gtk {

namespace {

// How long a hidden window's first show waits at most for its page to load: only a page that
// hangs takes that long (a busy machine takes a few seconds).
constexpr guint first_load_limit_seconds = 10;

// Gives 16 random bytes as 32 hexadecimal digits. The token identifies a document on the page
// channel, so it must not be guessable by other pages.
std::string random_token() {
  unsigned char bytes[16] = {};
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    // getrandom may return fewer bytes than asked for, or -1 when a signal interrupts it; the loop
    // asks again for the remainder until the buffer is full.
    ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got > 0) filled += std::size_t(got);
  }
  std::string hex;
  // The two-digit form keeps leading zeros, so a byte of 10 becomes "0a" and the length stays
  // fixed.
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

// Answers a page's message: with the text, or with null for an empty one. The answer is made in
// the JavaScript context of the message's own value: a context of our own would start a second
// JavaScript engine in this process.
void answer_with(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
  JSCValue* value = text.empty() ? jsc_value_new_null(context) : jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

#ifdef GDK_WINDOWING_X11
// Whether the X input focus is on the window or inside it.
bool has_x11_focus(GdkWindow* window) {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(window));
  ::Window own = GDK_WINDOW_XID(window);
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  // Climbs from the focused window towards the root, since the focus may lie on a child of ours. 0
  // and PointerRoot stand for no particular window. The depth limit ends the walk even if the tree
  // changes meanwhile.
  for (int depth = 0; focus != 0 && focus != PointerRoot && depth < 64; ++depth) {
    if (focus == own) return true;
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, focus, &root, &parent, &children, &count)) return false;
    // Xlib allocates the list of children on each query, though only the parent is wanted here.
    if (children) XFree(children);
    // A direct child of the root has been reached without meeting our window, so the focus belongs
    // to another one.
    if (parent == root) return false;
    focus = parent;
  }
  return false;
}
#endif

bool is_on_some_monitor(int x, int y) {
  GdkDisplay* display = gdk_display_get_default();
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle area;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
    // The right and bottom edges are exclusive: a monitor at x 0 with width 1920 holds 1919 but
    // not 1920, which belongs to the neighbour.
    if (x >= area.x && y >= area.y && x < area.x + area.width && y < area.y + area.height) return true;
  }
  return false;
}

} // namespace

// Only stores its arguments; the widgets are made in start(). The host is not owned, and the
// pointer becomes null when the window is destroyed, so callbacks check it first.
GtkWindowImpl::GtkWindowImpl(std::shared_ptr<GtkBackend::Shared> shared, const WindowOptions& options, WindowHost& host)
    : m_shared(std::move(shared)), m_options(options), m_host(&host) {}

GtkWindowImpl::~GtkWindowImpl() {
  // The timeout holds a raw pointer to this object and must not fire after it is gone.
  if (m_first_load_limit) g_source_remove(m_first_load_limit);
  drop_pending_replies();
  if (!m_destroyed && m_window) {
    // With the host cleared, on_destroy still tidies up but reports no event for a window that is
    // merely being deleted.
    m_host = nullptr;
    gtk_widget_destroy(GTK_WIDGET(m_window));
  }
  // These two references are our own and outlive the widget tree, so they are released separately.
  if (m_accel_group) g_object_unref(m_accel_group);
  if (m_content) g_object_unref(m_content);
}

velmo::Status GtkWindowImpl::start(const std::string& page_url) {
  // The context is needed before anything else is built, so a failure here leaves no half-made
  // window behind.
  WebKitWebContext* context = m_shared->ensure_web_context();
  if (!context) return velmo::fail("the web view cannot be made before the application is built");

  m_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(m_window, m_options.title.c_str());
  gtk_window_set_default_size(m_window, int(std::lround(m_options.inner_size.width)),
                              int(std::lround(m_options.inner_size.height)));
  if (m_options.min_inner_size) {
    GdkGeometry hints{};
    hints.min_width = int(std::lround(m_options.min_inner_size->width));
    hints.min_height = int(std::lround(m_options.min_inner_size->height));
    gtk_window_set_geometry_hints(m_window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(m_window, m_options.resizable);
  gtk_window_set_decorated(m_window, m_options.decorations);
  gtk_window_set_keep_above(m_window, m_options.always_on_top);
  if (m_options.all_workspaces) gtk_window_stick(m_window);
  gtk_window_set_focus_on_map(m_window, m_options.focused);
  if (m_options.centered) gtk_window_set_position(m_window, GTK_WIN_POS_CENTER);
  if (m_options.transparent) {
    GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(m_window)));
    // The visual must be chosen before the window is realized, which happens further down. Without
    // an RGBA visual the window keeps its default one.
    if (visual) gtk_widget_set_visual(GTK_WIDGET(m_window), visual);
    gtk_widget_set_app_paintable(GTK_WIDGET(m_window), TRUE);
  }
  auto host = m_shared->shell();
  if (const ShellConfig* config = host ? &host->config() : nullptr; config && !config->icon_rgba.empty()) {
    const auto& pixels = config->icon_rgba;
    // Four bytes per pixel: a 32x32 icon needs 4096 bytes. Data of any other length is ignored and
    // the window keeps its default icon.
    if (pixels.size() == std::size_t(config->icon_width) * config->icon_height * 4) {
      // g_bytes_new copies the pixels, so the icon does not depend on the configuration's
      // lifetime.
      GBytes* bytes = g_bytes_new(pixels.data(), pixels.size());
      GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(config->icon_width),
                                                  int(config->icon_height), int(config->icon_width) * 4);
      gtk_window_set_icon(m_window, icon);
      g_object_unref(icon);
      g_bytes_unref(bytes);
    }
  }

  m_content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(m_content, bridge_handler, nullptr);
  g_signal_connect(m_content, "script-message-with-reply-received", G_CALLBACK(on_message), this);
  // Set before the load begins, so that on_load_changed finds a document already waiting and does
  // not make a second token that the injected script would not know.
  m_loading = Document{random_token(), page_url, false};
  set_page_scripts(m_loading->token);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, m_shared->options.developer_extras);
  // A script's window.open reaches the window's new-window rule (which never makes a window)
  // instead of being dropped by the engine's pop-up blocker.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // The context and the content manager can be given only while the view is constructed, hence
  // g_object_new. The list is variadic: the flag needs its exact type and the null ends it.
  m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", m_content,
                                        "settings", settings, "is-controlled-by-automation",
                                        gboolean(m_shared->options.automation_window.has_value()), nullptr));
  g_object_unref(settings);
  if (m_options.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(m_view, &clear);
  }

  // A window the user cannot resize takes the size its content asks for: the view asks for the
  // window's inner size, so that the window can also become smaller than it was.
  if (!m_options.resizable) {
    gtk_widget_set_size_request(GTK_WIDGET(m_view), int(std::lround(m_options.inner_size.width)),
                                int(std::lround(m_options.inner_size.height)));
  }
  m_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // The view is packed from the end and the menu bar from the start, so the bar sits above the
  // view although it is added later.
  gtk_box_pack_end(GTK_BOX(m_box), GTK_WIDGET(m_view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(m_window), m_box);

  g_signal_connect(m_window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(m_window, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(m_window, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(m_window, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(m_window, "window-state-event", G_CALLBACK(on_state), this);
  g_signal_connect(m_window, "configure-event", G_CALLBACK(on_configure), this);
  // Window functions can be set only once the GdkWindow exists, which is from realize on. The
  // handler must be connected before the window is shown or realized below.
  g_signal_connect_swapped(m_window, "realize", G_CALLBACK(+[](GtkWindowImpl* self) { self->apply_functions(); }), this);
  g_signal_connect(m_view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(m_view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(m_view, "script-dialog", G_CALLBACK(on_script_dialog), this);
  g_signal_connect(m_view, "permission-request", G_CALLBACK(on_permission), this);
  g_signal_connect(m_view, "show-notification", G_CALLBACK(on_notification), this);
  // Keys go to the page first and reach the menus' accelerators only when the page leaves them:
  // a shortcut field records a combination that a menu item holds, and Esc or the arrows act in
  // the page. The web view hands back a key its page did not take as the same event again.
  g_signal_connect(m_window, "key-press-event", G_CALLBACK(+[](GtkWidget* widget, GdkEventKey* event, gpointer) -> gboolean {
                     GtkWindow* window = GTK_WINDOW(widget);
                     GtkWidget* focus = gtk_window_get_focus(window);
                     // When something other than the page has the focus, GTK's usual key handling
                     // applies.
                     if (!focus || !WEBKIT_IS_WEB_VIEW(focus)) return FALSE;
                     if (!gtk_window_propagate_key_event(window, event)) gtk_window_activate_key(window, event);
                     // TRUE stops GTK's own handler, which would try the accelerators before the
                     // focused widget and so reverse the order.
                     return TRUE;
                   }),
                   nullptr);
  // The engine's own context menu (back, forward, reload, inspect) never shows: a reload would
  // throw the page away. The pages show a menu of their own.
  g_signal_connect(m_view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) -> gboolean {
                     return TRUE;
                   }),
                   nullptr);

  // The saved state is applied before the window is first shown, so it does not appear at one
  // place and then jump to another.
  restore_geometry();
  // Shows the contents only; whether the window itself appears is decided next.
  gtk_widget_show_all(m_box);
  if (m_options.visible) {
    gtk_widget_show(GTK_WIDGET(m_window));
    m_shown_once = true;
  } else {
    // A hidden window is realized and given a size as well, so that its page can load and lay
    // itself out before the first show.
    gtk_widget_realize(GTK_WIDGET(m_window));
    allocate_while_hidden();
    // A page that never finishes loading does not keep its window hidden for good.
    m_first_load_limit = g_timeout_add_seconds(first_load_limit_seconds, +[](gpointer data) -> gboolean {
      auto* self = static_cast<GtkWindowImpl*>(data);
      // The source ends with this call. Clearing the id first keeps first_load_done from removing
      // a source that is already finishing.
      self->m_first_load_limit = 0;
      self->first_load_done();
      return G_SOURCE_REMOVE;
    }, this);
  }
  // Comes last, when the scripts, the message handler and the signals are all in place for the
  // first document.
  webkit_web_view_load_uri(m_view, page_url.c_str());
  return {};
}

void GtkWindowImpl::set_page_scripts(const std::string& token) {
  // WebKit matches documents against "scheme://host/*" patterns.
  std::vector<std::string> patterns;
  if (auto host = m_shared->shell()) {
    for (const auto& origin : host->config().own_origins) patterns.push_back(origin + "/*");
  }
  std::vector<const char*> allow;
  // These are pointers into the strings of `patterns`, so that list must be complete before they
  // are taken and must stay unchanged while scripts are added.
  for (const auto& pattern : patterns) allow.push_back(pattern.c_str());
  allow.push_back(nullptr);
  auto add = [&](const std::string& source, WebKitUserScriptInjectionTime when, const char* const* allow_list) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, when, allow_list, nullptr);
    webkit_user_content_manager_add_script(m_content, script);
    webkit_user_script_unref(script);
  };
  // Scripts stay with the content manager from one load to the next. The whole set is rebuilt so
  // that the bridge with the previous token is not injected again.
  webkit_user_content_manager_remove_all_scripts(m_content);
  // The bridge is added ahead of the window's own scripts, which run at the same point of the load
  // and may rely on it.
  add(bridge_script(token), WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data());
  for (const auto& source : m_options.page_scripts) add(source, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data());
  for (const auto& source : m_shared->options.extra_page_scripts) {
    // Without an allow list these run in the top frame of any page, not just those of our own
    // origins, and only after the document has been parsed.
    add(source, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr);
  }
}

void GtkWindowImpl::restore_geometry() {
  const auto& saved = m_options.restore;
  if (!saved) return;
  // A saved size of zero or less leaves the default size from the options in force.
  if (saved->width > 0 && saved->height > 0) gtk_window_set_default_size(m_window, saved->width, saved->height);
  // A position on a monitor that is no longer there is dropped, so the window does not open out of
  // reach. Only the top left corner is tested.
  if (saved->has_position && is_on_some_monitor(saved->x, saved->y)) {
    // Turns off a centring asked for in start(), which would override the saved position.
    gtk_window_set_position(m_window, GTK_WIN_POS_NONE);
    gtk_window_move(m_window, saved->x, saved->y);
  }
  gtk_window_set_decorated(m_window, saved->decorated);
  // The normal size was set first, so leaving the maximized or fullscreen state returns to it.
  if (saved->maximized) gtk_window_maximize(m_window);
  if (saved->fullscreen) gtk_window_fullscreen(m_window);
  // geometry() answers with the saved values until on_configure and on_state report newer ones.
  m_geometry = *saved;
}

void GtkWindowImpl::apply_functions() {
  // Nothing is to be removed, so the window manager's defaults stay untouched.
  if (m_options.minimizable && m_options.maximizable) return;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(m_window));
  if (!gdk) return;
  // GDK_FUNC_ALL with other bits means "everything except these".
  int removed = (m_options.minimizable ? 0 : GDK_FUNC_MINIMIZE) | (m_options.maximizable ? 0 : GDK_FUNC_MAXIMIZE);
  gdk_window_set_functions(gdk, GdkWMFunction(GDK_FUNC_ALL | removed));
}

// Replaces the menu bar together with its accelerators; null for both removes them. The box owns
// the bar, while the accelerator group is held by a reference of our own, released on the next
// change or in the destructor.
void GtkWindowImpl::set_menu_bar(GtkWidget* menu_bar, GtkAccelGroup* accel_group) {
  if (m_destroyed) return;
  if (m_menu_bar) gtk_widget_destroy(m_menu_bar);
  if (m_accel_group) {
    gtk_window_remove_accel_group(m_window, m_accel_group);
    g_object_unref(m_accel_group);
  }
  m_menu_bar = menu_bar;
  m_accel_group = accel_group;
  if (m_accel_group) {
    g_object_ref(m_accel_group);
    gtk_window_add_accel_group(m_window, m_accel_group);
  }
  if (m_menu_bar) {
    gtk_box_pack_start(GTK_BOX(m_box), m_menu_bar, FALSE, FALSE, 0);
    gtk_widget_show_all(m_menu_bar);
  }
  allocate_while_hidden();
}

void GtkWindowImpl::allocate_while_hidden() {
  // GTK sizes the contents of a visible window itself; this does it for one that is not shown yet,
  // so its page is laid out at the real size.
  if (m_destroyed || !m_window || gtk_widget_get_visible(GTK_WIDGET(m_window))) return;
  int width = 0, height = 0;
  gtk_window_get_size(m_window, &width, &height);  // of a hidden window: the size it will be shown with
  // The results are not needed, but GTK expects a widget's preferred size to have been asked for
  // before it is given an allocation.
  gtk_widget_get_preferred_size(m_box, nullptr, nullptr);
  GtkAllocation area{0, 0, std::max(width, 1), std::max(height, 1)};
  gtk_widget_size_allocate(m_box, &area);
}

// --- the page channel ---

gboolean GtkWindowImpl::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                   gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  JSCContext* context = jsc_value_get_context(value);
  // The bridge sends an array of token and text. Anything else, or a message after the window has
  // closed, is answered with null at once so that the page's promise does not stay open.
  if (!self->m_host || !jsc_value_is_array(value)) {
    answer_with(reply, context, "");
    return TRUE;
  }
  JSCValue* token = jsc_value_object_get_property_at_index(value, 0);
  JSCValue* text = jsc_value_object_get_property_at_index(value, 1);
  std::string token_text, message;
  // A missing element comes back as undefined, which is not a string, so a short array is refused
  // as well.
  bool well_formed = jsc_value_is_string(token) && jsc_value_is_string(text);
  if (well_formed) {
    char* t = jsc_value_to_string(token);
    char* m = jsc_value_to_string(text);
    token_text = t;
    message = m;
    g_free(t);
    g_free(m);
  }
  g_object_unref(token);
  g_object_unref(text);
  // Only the page channel of one of our own documents knows a token; anything else is not the
  // page speaking. The call belongs to the document whose token it carries.
  const Document* sender = nullptr;
  // m_document has an empty token before the first commit, so an empty token must not count as a
  // match.
  if (well_formed && !token_text.empty() && token_text == self->m_document.token) sender = &self->m_document;
  // The next document's scripts may already speak before its commit has been reported here, so the
  // token of the load under way counts too.
  if (well_formed && self->m_loading && token_text == self->m_loading->token) sender = &*self->m_loading;
  if (!sender) {
    answer_with(reply, context, "");
    return TRUE;
  }
  // Each message gets its own answer slot, whatever call id the page put into it.
  ReplyId id = self->m_next_reply++;
  // The slot is stored before the host sees the message, because the host may answer from within
  // the call. It holds its own references to the reply and its context, as both are used after
  // this handler returns.
  self->m_replies.emplace(id, PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context))});
  // The host gets the address of the document that owns the token, not whatever the view shows at
  // this moment.
  self->m_host->page_message(std::move(message), id, sender->url);
  return TRUE;
}

void GtkWindowImpl::answer(ReplyId reply, std::string text) {
  auto found = m_replies.find(reply);
  if (found == m_replies.end()) return;  // the page that asked is gone
  PendingReply slot = found->second;
  // The slot is taken out first, so that an id is answered at most once; a second answer finds
  // nothing.
  m_replies.erase(found);
  answer_with(slot.reply, slot.context, text);
  slot.release();
}

void GtkWindowImpl::push(std::string text) {
  // Events and channel messages are for the program's own documents only.
  if (m_destroyed || !m_document.own) return;
  GVariantBuilder arguments;
  // The dictionary's entries become variables inside the called function. The text arrives as a
  // value and not as source code, so it needs no escaping.
  g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&arguments, "{sv}", "message", g_variant_new_string(text.c_str()));
  // Pushes reach the page in the order made; a page without the bridge ignores them.
  webkit_web_view_call_async_javascript_function(m_view, "window.__velmoIpcPush(message);", -1,
                                                 g_variant_builder_end(&arguments), nullptr, nullptr, nullptr, nullptr,
                                                 nullptr);
}

// Called when the page that asked has been replaced and when the window goes away. Later calls of
// answer() with these ids do nothing.
void GtkWindowImpl::drop_pending_replies() {
  for (auto& [id, reply] : m_replies) reply.release();
  m_replies.clear();
}

// Reached when a load finishes or the time limit runs out, whichever is first; later calls return
// at once. It then carries out the show or focus request that was held back.
void GtkWindowImpl::first_load_done() {
  if (m_first_load_done) return;
  m_first_load_done = true;
  // The id is zero when the timeout itself made this call, and then there is nothing to remove.
  if (m_first_load_limit) g_source_remove(std::exchange(m_first_load_limit, 0));
  if (m_destroyed || !std::exchange(m_show_held, false)) return;
  // set_focus also shows the window, so one of the two calls is enough.
  if (std::exchange(m_focus_held, false)) (void)set_focus();
  else (void)show();
}

void GtkWindowImpl::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  // Stands before the host check on purpose. WebKit reports FINISHED after a failed load too, so a
  // page that cannot be loaded also releases a held window.
  if (event == WEBKIT_LOAD_FINISHED) self->first_load_done();
  if (!self->m_host) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (event == WEBKIT_LOAD_STARTED) {
    // The next document gets a page channel of its own; the one shown now keeps its token until
    // the next one replaces it.
    if (!self->m_loading) {
      self->m_loading = Document{random_token(), uri ? uri : "", false};
      self->set_page_scripts(self->m_loading->token);
    }
    return;
  }
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // The page before is gone with its calls; their answers have nowhere to go.
  self->drop_pending_replies();
  std::string url = uri ? uri : "";
  auto host = self->m_shared->shell();
  // Judged by the committed address, so after a redirect the final page counts and not the one
  // first asked for.
  bool own = host && is_under_origin(url, host->config().own_origins);
  // The token handed to the scripts at the start of the load now becomes that of the shown
  // document. A commit without a preceding start gets an empty token, which on_message refuses.
  self->m_document = Document{self->m_loading ? self->m_loading->token : std::string(), url, own};
  self->m_loading.reset();
  // Comes after m_document has been replaced, so that anything the host pushes from here goes to
  // the new page.
  self->m_host->page_loaded(url);
}

gboolean GtkWindowImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                         gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // The address goes to the window's rule, and the request itself is then ignored. TRUE tells
    // WebKit that the decision has been made.
    if (self->m_options.on_new_window) self->m_options.on_new_window(uri ? uri : "");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    if (self->m_options.on_navigation) {
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // The rule returns false to refuse a navigation. Without a rule, or when it agrees, FALSE
      // below leaves WebKit to go on as usual.
      if (!self->m_options.on_navigation(uri ? uri : "")) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // Only the page itself is concerned: a main document of a type the view cannot show is
    // downloaded instead. Images and other parts keep WebKit's default.
    if (webkit_response_policy_decision_is_main_frame_main_resource(response) &&
        !webkit_response_policy_decision_is_mime_type_supported(response)) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
  }
  return FALSE;
}

GtkWidget* GtkWindowImpl::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The request reaches the same rule as a new-window decision does in on_decide_policy.
  if (self->m_options.on_new_window) self->m_options.on_new_window(uri ? uri : "");
  return nullptr;  // a page never gets a second window
}

gboolean GtkWindowImpl::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  // The pages' alert and confirm belong to the dialogs add-on's page script; a dialog that still
  // reaches the web view shows nothing, and a confirmation counts as refused.
  if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM ||
      webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
  }
  // TRUE marks the dialog as handled, so WebKit does not put up one of its own.
  return TRUE;
}

gboolean GtkWindowImpl::on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  // Every request is refused without asking the user, whatever kind it is.
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean GtkWindowImpl::on_notification(WebKitWebView*, WebKitNotification*, gpointer) {
  return TRUE;  // a page's own notification shows nothing
}

// --- window events ---

gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (self->m_host) {
    WindowEvent event(WindowEvent::Kind::close_requested);
    self->m_host->window_event(event);
  }
  return TRUE;  // the shell destroys the window itself unless the handler keeps it
}

void GtkWindowImpl::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  // GTK may emit "destroy" more than once for a widget; only the first counts.
  if (self->m_destroyed) return;
  self->m_destroyed = true;
  self->drop_pending_replies();
  auto found = self->m_shared->windows.find(self->m_options.label);
  // The entry is removed only if it still points to this window, so that another window registered
  // under the same label is not lost.
  if (found != self->m_shared->windows.end() && found->second == self) self->m_shared->windows.erase(found);
  WindowHost* host = self->m_host;
  // The host is cleared before the event is sent, and `self` is not used after it, since the
  // handler may delete this object.
  self->m_host = nullptr;
  if (host) {
    WindowEvent event(WindowEvent::Kind::destroyed);
    host->window_event(event);
  }
}

gboolean GtkWindowImpl::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  // m_focused filters out repeated signals, so the host sees strictly alternating gains and
  // losses. FALSE lets GTK do its own focus handling.
  if (self->m_focused || !self->m_host) return FALSE;
  self->m_focused = true;
  WindowEvent event(WindowEvent::Kind::focus_changed, true);
  self->m_host->window_event(event);
  return FALSE;
}

gboolean GtkWindowImpl::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (!self->m_focused || !self->m_host) return FALSE;
  self->m_focused = false;
  WindowEvent event(WindowEvent::Kind::focus_changed, false);
  self->m_host->window_event(event);
  return FALSE;
}

gboolean GtkWindowImpl::on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  auto state = event->new_window_state;
  // These flags follow what the window manager reports, not what was asked of it. on_configure
  // relies on them to tell the normal geometry from the others.
  self->m_minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  self->m_geometry.maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  self->m_geometry.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

gboolean GtkWindowImpl::on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  // Only the normal geometry is kept, so that a restored window unmaximizes to its own size.
  if (self->m_geometry.maximized || self->m_geometry.fullscreen || self->m_minimized) return FALSE;
  // Kept in application pixels, the unit in which restore_geometry applies them again.
  gtk_window_get_size(self->m_window, &self->m_geometry.width, &self->m_geometry.height);
  gtk_window_get_position(self->m_window, &self->m_geometry.x, &self->m_geometry.y);
  self->m_geometry.has_position = true;
  return FALSE;
}

// --- operations ---

velmo::Status GtkWindowImpl::check_open() const {
  if (m_destroyed || !m_window) return velmo::fail(fmt::format("window {} is closed", m_options.label));
  return {};
}

void GtkWindowImpl::destroy() {
  if (m_destroyed || !m_window) return;
  gtk_widget_destroy(GTK_WIDGET(m_window));  // reports `destroyed` through on_destroy
}

velmo::Status GtkWindowImpl::show() {
  TRY(check_open());
  // Until the first page is ready the request is only noted; first_load_done carries it out. The
  // caller gets success at once.
  if (holds_first_show()) {
    m_show_held = true;
    return {};
  }
  gtk_widget_show(GTK_WIDGET(m_window));
  m_shown_once = true;
  return {};
}

velmo::Status GtkWindowImpl::hide() {
  TRY(check_open());
  // Cancels a held request, or the window would appear after all once its page had loaded.
  m_show_held = m_focus_held = false;
  gtk_widget_hide(GTK_WIDGET(m_window));
  return {};
}

velmo::Status GtkWindowImpl::set_focus() {
  TRY(check_open());
  if (holds_first_show()) {
    // Both flags are set: the focus request includes the show, and first_load_done looks at
    // m_focus_held only if m_show_held is set.
    m_show_held = m_focus_held = true;
    return {};
  }
  gtk_widget_show(GTK_WIDGET(m_window));
  m_shown_once = true;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(m_window));
  // Nonzero only while a global shortcut's handler runs. Otherwise the X server's present time is
  // used, and where there is none GTK's "current time" value.
  guint32 time = m_shared->user_time;
#ifdef GDK_WINDOWING_X11
  if (!time && gdk && GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
#endif
  gtk_window_present_with_time(m_window, time ? time : GDK_CURRENT_TIME);
  return {};
}

velmo::Status GtkWindowImpl::minimize() {
  TRY(check_open());
  gtk_window_iconify(m_window);
  return {};
}

velmo::Status GtkWindowImpl::unminimize() {
  TRY(check_open());
  gtk_window_deiconify(m_window);
  return {};
}

velmo::Status GtkWindowImpl::toggle_maximize() {
  TRY(check_open());
  // A window that may not be maximized is left as it is, and that counts as success.
  if (!m_options.resizable || !m_options.maximizable) return {};
  if (gtk_window_is_maximized(m_window)) {
    gtk_window_unmaximize(m_window);
  } else {
    gtk_window_maximize(m_window);
  }
  return {};
}

velmo::Status GtkWindowImpl::request_close() {
  TRY(check_open());
  if (m_host) {
    // Sends the same event as the window's close button. Nothing is closed here; the host decides
    // what follows.
    WindowEvent event(WindowEvent::Kind::close_requested);
    m_host->window_event(event);
  }
  return {};
}

velmo::Result<bool> GtkWindowImpl::is_visible() {
  TRY(check_open());
  // A held show already counts as visible, so a caller that has just called show() does not read
  // false while the page loads.
  return m_show_held || bool(gtk_widget_get_visible(GTK_WIDGET(m_window)));
}

velmo::Result<bool> GtkWindowImpl::is_focused() {
  TRY(check_open());
#ifdef GDK_WINDOWING_X11
  // A global shortcut's key press grabs the keyboard, and GTK counts the window as inactive for
  // the grab's length; the X server's input focus tells who really has it.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(m_window));
  if (gdk && GDK_IS_X11_WINDOW(gdk)) return has_x11_focus(gdk);
#endif
  return bool(gtk_window_is_active(m_window));
}

velmo::Result<bool> GtkWindowImpl::is_minimized() {
  TRY(check_open());
  // Updated by on_state, so the value changes only when the window manager has acted, not directly
  // after minimize().
  return m_minimized;
}

velmo::Result<bool> GtkWindowImpl::is_maximized() {
  TRY(check_open());
  return bool(gtk_window_is_maximized(m_window));
}

velmo::Result<bool> GtkWindowImpl::is_fullscreen() {
  TRY(check_open());
  return m_geometry.fullscreen;
}

velmo::Result<PhysicalSize> GtkWindowImpl::inner_size() {
  TRY(check_open());
  int width = 0, height = 0;
  gtk_window_get_size(m_window, &width, &height);
  // GTK sizes are application pixels: 800x600 at scale 2 is returned as 1600x1200.
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(m_window));
  return PhysicalSize{std::uint32_t(width * scale), std::uint32_t(height * scale)};
}

velmo::Result<PhysicalSize> GtkWindowImpl::outer_size() {
  TRY(check_open());
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(m_window));
  // Before the window is realized there is no frame to measure, so the inner size stands in for
  // it.
  if (!gdk) return inner_size();
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk, &frame);
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(m_window));
  return PhysicalSize{std::uint32_t(frame.width * scale), std::uint32_t(frame.height * scale)};
}

velmo::Result<PhysicalPosition> GtkWindowImpl::outer_position() {
  TRY(check_open());
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(m_window));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(m_window));
  // A hidden window has no dependable place on the screen; the last normal position kept in
  // m_geometry is used instead.
  if (!gdk || !gtk_widget_get_visible(GTK_WIDGET(m_window))) {
    return PhysicalPosition{m_geometry.x * scale, m_geometry.y * scale};
  }
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk, &frame);
  return PhysicalPosition{frame.x * scale, frame.y * scale};
}

velmo::Result<double> GtkWindowImpl::scale_factor() {
  TRY(check_open());
  return double(gtk_widget_get_scale_factor(GTK_WIDGET(m_window)));
}

velmo::Result<WindowGeometry> GtkWindowImpl::geometry() {
  TRY(check_open());
  WindowGeometry geometry = m_geometry;
  // The decoration is read from the window here, as no event handler keeps that field up to date.
  geometry.decorated = gtk_window_get_decorated(m_window);
  return geometry;
}

velmo::Result<std::optional<Monitor>> GtkWindowImpl::current_monitor() {
  TRY(check_open());
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(m_window));
  GdkDisplay* display = gdk_display_get_default();
  // A window not yet realized is on no monitor, so the primary one is taken; if there is none
  // either, the answer is empty.
  GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : gdk_display_get_primary_monitor(display);
  if (!monitor) return std::nullopt;
  return monitor_record(monitor);
}

velmo::Status GtkWindowImpl::set_inner_size(Size size) {
  TRY(check_open());
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(m_window));
  PhysicalSize physical = to_physical(size, scale);
  // Back from physical to application pixels by whole division: 801 at scale 2 gives 400. GTK
  // accepts only sizes above zero, hence the lower limit of 1.
  int width = std::max(1, int(physical.width) / scale), height = std::max(1, int(physical.height) / scale);
  // A window that is not resizable takes its size from its contents, as set up in start(), so
  // resizing the window alone would have no effect.
  if (!gtk_window_get_resizable(m_window)) gtk_widget_set_size_request(GTK_WIDGET(m_view), width, height);
  gtk_window_resize(m_window, width, height);
  // A window still hidden gets no layout pass from GTK, so its page would otherwise keep the old
  // size until the first show.
  allocate_while_hidden();
  return {};
}

velmo::Status GtkWindowImpl::set_min_inner_size(std::optional<Size> size) {
  TRY(check_open());
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(m_window));
  GdkGeometry hints{};
  if (size) {
    PhysicalSize physical = to_physical(*size, scale);
    hints.min_width = int(physical.width) / scale;
    hints.min_height = int(physical.height) / scale;
  }
  // Without a size the mask is empty, which withdraws the earlier minimum; the zeroed fields are
  // then ignored.
  gtk_window_set_geometry_hints(m_window, nullptr, &hints, size ? GDK_HINT_MIN_SIZE : GdkWindowHints(0));
  return {};
}

velmo::Status GtkWindowImpl::set_position(Position position) {
  TRY(check_open());
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(m_window));
  PhysicalPosition physical = to_physical(position, scale);
  // The division drops the fraction towards zero: 101 at scale 2 moves the window to 50.
  gtk_window_move(m_window, physical.x / scale, physical.y / scale);
  return {};
}

velmo::Status GtkWindowImpl::set_zoom(double factor) {
  TRY(check_open());
  // Written as a negation so that NaN, which compares false with everything, is refused along with
  // zero and negative factors.
  if (!(factor > 0)) return velmo::fail(fmt::format("zoom factor {} is not positive", factor));
  webkit_web_view_set_zoom_level(m_view, factor);
  return {};
}

velmo::Status GtkWindowImpl::start_dragging() {
  TRY(check_open());
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return velmo::fail("no pointer to drag the window with");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // Hands the move over to the window manager as a drag with button 1 from the pointer's present
  // place on the screen. The call returns at once, while the drag goes on until the button is
  // released.
  gtk_window_begin_move_drag(m_window, 1, x, y, GDK_CURRENT_TIME);
  return {};
}

velmo::Status GtkWindowImpl::set_badge_count(std::optional<std::int64_t> count) {
  TRY(check_open());
  // Linux has no badge on a window's icon; the urgency hint asks the desktop for attention.
  gtk_window_set_urgency_hint(m_window, count && *count > 0);
  return {};
}

velmo::Status GtkWindowImpl::set_theme(std::optional<Theme> theme) {
  TRY(check_open());
  // GTK keeps the dark-theme preference per screen, so every window follows the last choice.
  GtkSettings* settings = gtk_settings_get_default();
  // Without a chosen theme the preference recorded for the system is put back, which undoes an
  // earlier choice.
  gboolean dark = theme ? *theme == Theme::dark : m_shared->system_prefers_dark;
  g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
  return {};
}

} // namespace desktop::gtk
