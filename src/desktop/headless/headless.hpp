// The headless back end: no display. Windows are records, pages are recorders of what the shell
// delivers to them, and calls are made from C++ through the same page protocol that real pages
// speak. Tests and the velmo-call driver run the application on it.
#pragma once

#include "desktop/app.hpp"
#include "desktop/backend.hpp"
#include "desktop/headless/fakes.hpp"
#include "desktop/invoke.hpp"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace desktop {
struct Answer;  // desktop/answer.hpp, for the code that reads answers
}

namespace desktop::headless {

// A window as the headless back end keeps it.
struct WindowRecord {
  std::string label;
  std::string url;
  std::string title;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  PhysicalSize inner_size;
  PhysicalPosition position;
  std::optional<PhysicalSize> min_inner_size;
  double zoom = 1.0;
  std::optional<std::int64_t> badge_count;
  std::optional<Theme> theme;
  int drag_starts = 0;
  int page_loads = 1;  // the first load, then one for every reload and navigation
  std::vector<std::string> page_scripts;  // put into every page, after the shell's own
};

struct HeadlessWindow;
class HeadlessBackend;

// The answer to one call from a headless page.
class PendingAnswer {
 public:
  PendingAnswer(std::shared_ptr<HeadlessWindow> window, std::uint64_t id) : m_window(std::move(window)), m_id(id) {}
  std::uint64_t id() const { return m_id; }
  // Waits for the answer; none when it did not come in time.
  std::optional<Answer> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  std::shared_ptr<HeadlessWindow> m_window;
  std::uint64_t m_id;
};

// The page of one window, as seen from C++: it makes calls and records every message the shell
// delivered to it, in order.
class HeadlessPage {
 public:
  HeadlessPage(std::shared_ptr<HeadlessBackend> backend, std::shared_ptr<HeadlessWindow> window)
      : m_backend(std::move(backend)), m_window(std::move(window)) {}

  // Sends a call; `id` defaults to the page's next number. Without a payload it is an empty
  // object.
  PendingAnswer call(std::string command) const;
  PendingAnswer call(std::string command, nlohmann::json payload, std::optional<std::uint64_t> id = {}) const;
  PendingAnswer call_raw(std::string command, RawBody body, std::optional<std::uint64_t> id = {}) const;
  // Sends a message as it stands (for malformed input).
  void post(std::string text) const;

  // Every message delivered to the page, in order (answers, events, channel messages).
  std::vector<nlohmann::json> messages() const;
  // The payloads of the events with this name, in order.
  std::vector<nlohmann::json> events(std::string_view name) const;
  // The messages that arrived on one channel, in order.
  std::vector<nlohmann::json> channel(std::string_view id) const;
  // Waits until `ready` holds for the messages delivered so far.
  bool wait_until(const std::function<bool(const std::vector<nlohmann::json>&)>& ready,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // The user reloads the page: channels made by the page before are gone.
  void reload() const;
  // The page is replaced by another address, as a load the back end does not question.
  void load(std::string url) const;
  // The page itself navigates: the window's navigation handler decides; true when it went.
  bool navigate(std::string url) const;

 private:
  std::shared_ptr<HeadlessBackend> m_backend;
  std::shared_ptr<HeadlessWindow> m_window;
};

class HeadlessBackend : public Backend, public std::enable_shared_from_this<HeadlessBackend> {
 public:
  static std::shared_ptr<HeadlessBackend> create();
  ~HeadlessBackend() override;

  RecordingOpener& opener() { return *m_opener; }
  RecordingNotifier& notifications() { return *m_notifier; }
  FakeGlobalShortcut& global_shortcut() { return *m_shortcut; }
  FakeAutostart& autostart() { return *m_autostart; }
  RecordingMenus& menus() { return *m_menus; }
  FakeMonitors& monitors() { return *m_monitors; }
  FakeFileDialogs& dialogs() { return *m_dialogs; }
  FakeLaunchUrls& launch_urls() { return *m_launch_urls; }

  // The frame every window gets around its content (physical pixels); none by default.
  void set_frame(PhysicalSize frame);
  // While set, every operation on the window fails with `text`.
  void fail_window(std::string_view label, std::optional<std::string> text);
  // Called on the main thread with every message delivered to any page.
  void set_observer(std::function<void(const std::string& label, const nlohmann::json& message)> observer);

  std::optional<WindowRecord> window(std::string_view label) const;
  // The page of an open window, or none.
  std::optional<HeadlessPage> page(std::string_view label);
  bool hidden_application() const;

  // What a user does, each carried out on the main thread before the call returns.
  void user_close(std::string_view label);
  void user_focus(std::string_view label);
  void press_shortcut(const Accelerator& shortcut);
  void choose_menu_item(const std::string& id);
  void reopen();
  // Runs `fn` on the main thread and waits for it; false when the loop has ended.
  bool on_main(std::function<void()> fn);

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

  // Waits until the loop runs and the set-up step has returned: true, or false when the loop
  // ended first (or did not get that far in time).
  bool wait_until_ready(std::chrono::milliseconds timeout);

 private:
  HeadlessBackend();
  friend class HeadlessPage;
  friend class HeadlessNativeWindow;

  std::shared_ptr<HeadlessWindow> find_window(std::string_view label) const;
  void focus_only(const std::shared_ptr<HeadlessWindow>& window);  // main thread
  void deliver(HeadlessWindow& window, const std::string& text);    // main thread

  std::shared_ptr<RecordingOpener> m_opener;
  std::shared_ptr<RecordingNotifier> m_notifier;
  std::shared_ptr<FakeGlobalShortcut> m_shortcut;
  std::shared_ptr<FakeAutostart> m_autostart;
  std::shared_ptr<RecordingMenus> m_menus;
  std::shared_ptr<FakeMonitors> m_monitors;
  std::shared_ptr<FakeFileDialogs> m_dialogs;
  std::shared_ptr<FakeLaunchUrls> m_launch_urls;

  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::move_only_function<void()>> m_jobs;
  enum class LoopState { not_started, running, ended } m_state = LoopState::not_started;
  std::optional<int> m_quit_code;
  bool m_ready = false;
  std::atomic<std::thread::id> m_main_thread;
  std::weak_ptr<BackendHost> m_attached;
  std::shared_ptr<BackendHost> m_host;  // main thread, while the loop runs
  std::map<std::string, std::shared_ptr<HeadlessWindow>, std::less<>> m_windows;
  PhysicalSize m_frame;
  bool m_hidden_application = false;
  std::function<void(const std::string&, const nlohmann::json&)> m_observer;
};

// An application running on the headless back end, its loop on a thread of its own.
class RunningApp {
 public:
  // Builds the application, starts its loop and waits until the set-up step has returned. Fails
  // with the build's error or with "Failed to setup app: {}".
  static velmo::Result<std::unique_ptr<RunningApp>> start(std::shared_ptr<HeadlessBackend> backend, Builder builder,
                                                          ShellConfig config = {});
  ~RunningApp();

  AppHandle handle() const { return m_app.handle(); }
  HeadlessBackend& backend() const { return *m_backend; }
  std::optional<HeadlessPage> page(std::string_view label) const { return m_backend->page(label); }
  // Asks the application to exit with `code` and waits for the loop to end; its exit code.
  int stop(int code = 0);
  // Waits for the loop to end by itself (after an exit); its exit code, or none on timeout.
  std::optional<int> wait_ended(std::chrono::milliseconds timeout);

 private:
  RunningApp(std::shared_ptr<HeadlessBackend> backend, App app) : m_backend(std::move(backend)), m_app(std::move(app)) {}

  std::shared_ptr<HeadlessBackend> m_backend;
  App m_app;
  std::thread m_loop;
  std::mutex m_mutex;
  std::condition_variable m_ended_cv;
  std::optional<int> m_exit_code;
};

} // namespace desktop::headless
