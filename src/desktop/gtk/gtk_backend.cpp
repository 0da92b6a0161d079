// The GTK back end: the GLib main loop with the shell's job queue, the web context with the two
// schemes, and window creation.
#include "desktop/gtk/gtk_backend.hpp"

#include "desktop/gtk/gtk_internal.hpp"
#include "desktop/gtk/gtk_services.hpp"
#include "desktop/gtk/menus_gtk.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>

namespace desktop::gtk {

void GtkBackend::Shared::request_exit(int code) {
  if (auto host = shell()) {
    host->request_exit(code);
  } else if (gtk_main_level() > 0) {
    gtk_main_quit();
  }
}

WebKitWebContext* GtkBackend::Shared::ensure_web_context() {
  if (web_context) return web_context;
  if (!shell()) return nullptr;
  // The pages' storage lives in the folders the program chose, apart from other WebKit programs;
  // without them it is kept in memory only.
  WebKitWebsiteDataManager* manager = nullptr;
  if (options.web_data_dir && options.web_cache_dir) {
    manager = webkit_website_data_manager_new("base-data-directory", options.web_data_dir->c_str(),
                                              "base-cache-directory", options.web_cache_dir->c_str(), nullptr);
  } else {
    manager = webkit_website_data_manager_new_ephemeral();
  }
  web_context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // The web processes run in bubblewrap's sandbox: a page (or a frame of another site) that
  // breaks out of the engine still sees no more than the engine needs.
  webkit_web_context_set_sandbox_enabled(web_context, TRUE);
  register_schemes(shared_from_this(), web_context);
  if (options.automation_window) allow_automation();
  g_signal_connect(web_context, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer data) {
                     auto* shared = static_cast<GtkBackend::Shared*>(data);
                     WebKitWebView* view = webkit_download_get_web_view(download);
                     for (const auto& [label, window] : shared->windows) {
                       if (window->web_view() == view && window->download_handler()) {
                         watch_download(download, window->download_handler());
                       }
                     }
                   }),
                   this);
  return web_context;
}

namespace {

WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
  auto* shared = static_cast<GtkBackend::Shared*>(data);
  GtkWindowImpl* window = shared->find_window(*shared->options.automation_window);
  return window ? window->web_view() : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  if (const char* name = g_get_prgname()) webkit_application_info_set_name(info, name);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
}

}  // namespace

void GtkBackend::Shared::allow_automation() {
  // A session starts when a WebDriver server connects (through the inspector server that
  // WEBKIT_INSPECTOR_SERVER names); the browsing context it asks for is the chosen window's view,
  // so the pages are driven in the program's own windows.
  webkit_web_context_set_automation_allowed(web_context, TRUE);
  g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), this);
}

GtkWindowImpl* GtkBackend::Shared::find_window(std::string_view label) const {
  auto found = windows.find(label);
  return found == windows.end() ? nullptr : found->second;
}

velmo::Result<std::shared_ptr<GtkBackend>> GtkBackend::create(GtkBackendOptions options) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return velmo::fail("cannot open the display: DISPLAY is not set");
  if (options.automation_window) {
    // With WEBKIT_INSPECTOR_SERVER set, the web context's class starts a socket server while GLib
    // holds its class lock; a thread of the program registering one of the same GIO types at
    // that moment (a keyring lookup makes a GTask) would wait on it forever. They are registered
    // here, before any other thread runs.
    for (GType type : {G_TYPE_TASK, G_TYPE_CANCELLABLE, G_TYPE_SOCKET, G_TYPE_SOCKET_CONNECTION,
                       G_TYPE_INET_SOCKET_ADDRESS, G_TYPE_SOCKET_LISTENER, G_TYPE_SOCKET_SERVICE})
      g_type_ensure(type);
  }
  std::shared_ptr<GtkBackend> backend(new GtkBackend(std::move(options)));
  backend->m_main_thread = std::this_thread::get_id();
  backend->m_shared->menus = std::make_shared<GtkMenus>(backend);
  backend->m_services = Services{
      .opener = std::make_shared<GioOpener>(),
      .notifications = std::make_shared<LibnotifyNotifier>(),
      .global_shortcut = std::make_shared<KeybinderShortcut>(backend),
      .autostart = nullptr,  // comes with the launch-at-login add-on
      .menus = backend->m_shared->menus,
      .monitors = std::make_shared<GdkMonitors>(backend),
      .dialogs = std::make_shared<GtkFileDialogs>(backend),
      .launch_urls = std::make_shared<FixedLaunchUrls>(std::vector<std::string>{}),
  };
  return backend;
}

GtkBackend::GtkBackend(GtkBackendOptions options)
    : m_shared(std::make_shared<Shared>()), m_assets(std::make_shared<AssetScope>()) {
  m_shared->options = std::move(options);
  m_shared->assets = m_assets;
}

GtkBackend::~GtkBackend() = default;

// GTK opens the display only when something needs it, so that a launch that the single-instance
// add-on hands over to the running instance ends without ever connecting to the X server.
velmo::Status GtkBackend::ensure_gtk() {
  if (m_gtk_ready) return {};
  if (!gtk_init_check(nullptr, nullptr)) {
    return velmo::fail("cannot open the display: GTK could not be initialised");
  }
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &m_shared->system_prefers_dark,
               nullptr);
  m_gtk_ready = true;
  return {};
}

void GtkBackend::attach(std::weak_ptr<BackendHost> host) {
  std::lock_guard lock(m_shared->mutex);
  m_shared->host = std::move(host);
}

unsigned long GtkBackend::x11_window_id(const std::string& label) {
  unsigned long id = 0;
  run_sync([&] {
    GtkWindowImpl* window = m_shared->find_window(label);
    GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window->window())) : nullptr;
    if (gdk && GDK_IS_X11_WINDOW(gdk)) id = gdk_x11_window_get_xid(gdk);
  });
  return id;
}

// --- the loop ---

bool GtkBackend::post(std::move_only_function<void()> job) {
  std::unique_lock lock(m_mutex);
  if (m_state == LoopState::ended) {
    lock.unlock();
    return false;  // `job` is dropped here, outside the lock
  }
  m_jobs.push_back(std::move(job));
  if (m_wake_pending) return true;
  m_wake_pending = true;
  auto* weak = new std::weak_ptr<GtkBackend>(weak_from_this());
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        if (auto backend = static_cast<std::weak_ptr<GtkBackend>*>(data)->lock()) backend->drain();
        return G_SOURCE_REMOVE;
      },
      weak, [](gpointer data) { delete static_cast<std::weak_ptr<GtkBackend>*>(data); });
  return true;
}

void GtkBackend::drain() {
  std::vector<std::move_only_function<void()>> jobs;
  {
    std::lock_guard lock(m_mutex);
    jobs.swap(m_jobs);
    m_wake_pending = false;
  }
  for (auto& job : jobs) job();
}

bool GtkBackend::on_main_thread() const { return m_main_thread == std::this_thread::get_id(); }

bool GtkBackend::run_sync(const std::function<void()>& fn) {
  if (on_main_thread()) {
    if (!ensure_gtk()) return false;
    fn();
    return true;
  }
  return post_and_wait(*this, fn);
}

int GtkBackend::run() {
  {
    std::lock_guard lock(m_mutex);
    if (m_state != LoopState::not_started) return 1;
    m_state = LoopState::running;
  }
  m_main_thread = std::this_thread::get_id();
  if (auto ready = ensure_gtk(); !ready) {
    std::fprintf(stderr, "%s\n", ready.error().c_str());
    std::lock_guard lock(m_mutex);
    m_state = LoopState::ended;
    return 1;
  }
  if (auto host = m_shared->shell()) host->loop_started();
  bool quit_early = false;
  {
    std::lock_guard lock(m_mutex);
    quit_early = m_quit_code.has_value();
  }
  if (!quit_early) gtk_main();
  std::vector<std::move_only_function<void()>> dropped;
  int code = 0;
  {
    std::lock_guard lock(m_mutex);
    m_state = LoopState::ended;
    dropped.swap(m_jobs);
    code = m_quit_code.value_or(0);
  }
  dropped.clear();
  return code;
}

void GtkBackend::quit(int code) {
  {
    std::lock_guard lock(m_mutex);
    if (!m_quit_code) m_quit_code = code;
  }
  if (!on_main_thread()) {
    post([] {
      if (gtk_main_level() > 0) gtk_main_quit();
    });
    return;
  }
  if (gtk_main_level() > 0) gtk_main_quit();
}

// --- windows ---

velmo::Result<std::unique_ptr<NativeWindow>> GtkBackend::create_window(const WindowOptions& options,
                                                                       const std::string& page_url, WindowHost& host) {
  TRY(ensure_gtk());
  if (m_shared->find_window(options.label)) {
    return velmo::fail(fmt::format("a window labelled {} already exists", options.label));
  }
  auto window = std::make_unique<GtkWindowImpl>(m_shared, options, host);
  TRY(window->start(page_url));
  m_shared->windows[options.label] = window.get();
  if (m_shared->menus) m_shared->menus->window_created(*window);
  return std::unique_ptr<NativeWindow>(std::move(window));
}

void GtkBackend::hide_application() {
  for (const auto& [label, window] : m_shared->windows) gtk_widget_hide(GTK_WIDGET(window->window()));
}

Services GtkBackend::services() { return m_services; }

} // namespace desktop::gtk
