// The desktop back end on GTK 3 and WebKitGTK: one GTK window with one web view per window, the
// embedded interface served over the interface scheme with its content policy, attachments over
// the asset scheme, the raw page channel over a script-message handler, and the desktop services
// of the session (notifications, opener, file panels, global shortcut, menus, monitors).
#pragma once

#include "common/result.hpp"
#include "desktop/app.hpp"
#include "desktop/backend.hpp"
#include "desktop/gtk/asset_scope.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace desktop::gtk {

class GtkMenus;
class GtkWindowImpl;

struct GtkBackendOptions {
  // The web inspector in every web view (the program turns it on in development builds only).
  bool developer_extras = false;
  // Where the pages' storage and cache live; without them nothing of the pages is kept on disk.
  std::optional<std::filesystem::path> web_data_dir = {};
  std::optional<std::filesystem::path> web_cache_dir = {};
  // Scripts put into every page after the shell's own, at the end of the document. Tests and the
  // start-up benchmark drive pages with them; the program adds none.
  std::vector<std::string> extra_page_scripts = {};
  // When set, a WebDriver server may drive the pages (tests only; the program never sets it): the
  // web context allows automation, every web view is made controlled by automation, and a
  // session's new browsing context is the web view of the window with this label.
  std::optional<std::string> automation_window = {};
};

class GtkBackend : public Backend, public std::enable_shared_from_this<GtkBackend> {
 public:
  // Fails when there is no display to open. The calling thread becomes the main thread; GTK opens
  // the display when first needed (the loop, a window, a job on the main thread).
  [[nodiscard]] static velmo::Result<std::shared_ptr<GtkBackend>> create(GtkBackendOptions options = {});
  ~GtkBackend() override;

  // The folders whose files the asset scheme may serve.
  AssetScope& asset_scope() { return *m_assets; }

  // Tests: the X11 window id of a window (0 when there is no such window), main thread or any.
  unsigned long x11_window_id(const std::string& label);

  // Backend
  void attach(std::weak_ptr<BackendHost> host) override;
  bool post(std::move_only_function<void()> job) override;
  bool on_main_thread() const override;
  int run() override;
  void quit(int code) override;
  velmo::Result<std::unique_ptr<NativeWindow>> create_window(const WindowOptions& options, const std::string& page_url,
                                                             WindowHost& host) override;
  void hide_application() override;
  Services services() override;

  // Runs `fn` on the main thread and waits (inline there); false when the loop has ended.
  bool run_sync(const std::function<void()>& fn);

  // Inside of the back end (windows, menus and schemes reach each other through these).
  struct Shared;
  const std::shared_ptr<Shared>& shared() const { return m_shared; }

 private:
  GtkBackend(GtkBackendOptions options);
  void drain();
  velmo::Status ensure_gtk();  // main thread

  std::shared_ptr<Shared> m_shared;
  std::shared_ptr<AssetScope> m_assets;
  Services m_services;

  mutable std::mutex m_mutex;
  std::vector<std::move_only_function<void()>> m_jobs;
  bool m_wake_pending = false;
  enum class LoopState { not_started, running, ended } m_state = LoopState::not_started;
  std::optional<int> m_quit_code;
  std::thread::id m_main_thread;
  bool m_gtk_ready = false;  // main thread
};

} // namespace desktop::gtk
