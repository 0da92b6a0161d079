// Inside of the shell, shared by the builder, the application handle and windows. Not for use
// outside src/desktop (the back ends see only backend.hpp).
#pragma once

#include "desktop/app.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <typeindex>

namespace desktop::detail {

// A broken invariant of the caller's own: says so on standard error and stops the process.
[[noreturn]] void programming_error(std::string_view message);
std::string type_name(const char* mangled);
// Letters, digits and "-", "/", ":", "_", at least one.
bool is_valid_event_name(std::string_view name);

class StateRegistry {
 public:
  // False when an object of the type is registered already; the first one stays.
  bool insert(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> find(std::type_index type) const;
  std::vector<std::type_index> order() const;

 private:
  mutable std::mutex m_mutex;
  std::map<std::type_index, std::shared_ptr<void>> m_objects;
  std::vector<std::type_index> m_order;
};

struct WindowSlot : WindowHost, std::enable_shared_from_this<WindowSlot> {
  std::weak_ptr<AppCore> core;
  std::string label;
  std::unique_ptr<NativeWindow> native;  // main thread only
  std::atomic<bool> open{true};
  std::atomic<std::uint64_t> generation{0};  // the page's number; a reload starts the next

  std::string url() const;
  void set_url(std::string url);

  void page_message(std::string text, ReplyId reply, std::string page_url) override;
  void page_loaded(std::string url) override;
  void window_event(WindowEvent& event) override;

 private:
  mutable std::mutex m_url_mutex;
  std::string m_url;
};

class AppCore : public BackendHost, public std::enable_shared_from_this<AppCore> {
 public:
  explicit AppCore(std::shared_ptr<Backend> backend);

  // Assembled by the builder; fixed once built.
  std::shared_ptr<Backend> backend;
  Services services;
  StateRegistry registry;
  InvokeHandler invoke_handler;
  CallGuard call_guard;
  SetupHandler setup_handler;
  MenuHandler menu_handler;
  WindowEventHandler window_handler;
  RunEventHandler run_handler;
  std::vector<std::unique_ptr<Addon>> addons;
  ShellConfig shell_config;

  AppHandle handle() { return AppHandle(shared_from_this()); }
  static Window window_of(std::shared_ptr<AppCore> core, std::shared_ptr<WindowSlot> slot) {
    return Window(std::move(core), std::move(slot));
  }
  bool run_sync(std::function<void()> fn);

  // Windows.
  velmo::Result<Window> create_window(WindowOptions options);
  std::shared_ptr<WindowSlot> find_window(std::string_view label) const;
  std::vector<std::shared_ptr<WindowSlot>> all_windows() const;
  void forget_window(const std::shared_ptr<WindowSlot>& slot);

  // Delivery to pages; `generation` limits it to the page that was there when it was asked for.
  void push(const std::shared_ptr<WindowSlot>& slot, std::optional<std::uint64_t> generation, std::string text);
  void answer(const std::shared_ptr<WindowSlot>& slot, std::uint64_t generation, ReplyId reply, std::string text);
  // `payload` is the text's value when the caller has it; listeners get it read otherwise.
  velmo::Status emit(std::string_view event, std::string payload_json, const nlohmann::json* payload,
                     bool to_listeners);
  velmo::Status emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload);
  ListenerId listen(std::string event, std::function<void(const nlohmann::json&)> handler);
  void unlisten(ListenerId id);

  // Calls from pages, on the main thread.
  void handle_page_message(const std::shared_ptr<WindowSlot>& slot, std::string text, ReplyId reply,
                           std::string page_url);
  void window_event(const std::shared_ptr<WindowSlot>& slot, WindowEvent& event);
  void menu_event(const std::string& id);

  // BackendHost
  const ShellConfig& config() const override { return shell_config; }
  void loop_started() override;
  void reopen(bool has_visible_windows) override;
  void request_exit(int code) override;

  std::optional<std::string> setup_error() const;
  void request_restart(RestartRequest request);
  std::optional<RestartRequest> restart_request() const;

 private:
  void run_event(const RunEvent& event);

  mutable std::mutex m_mutex;
  std::map<std::string, std::shared_ptr<WindowSlot>, std::less<>> m_windows;
  std::map<ListenerId, std::pair<std::string, std::function<void(const nlohmann::json&)>>> m_listeners;
  ListenerId m_next_listener = 1;
  bool m_exiting = false;  // main thread
  std::optional<std::string> m_setup_error;
  std::optional<RestartRequest> m_restart;
};

// The shell's own commands ("plugin:…"): true when the call is one of them, answered then.
bool run_plugin_command(AppCore& core, Invoke& call);

} // namespace desktop::detail
