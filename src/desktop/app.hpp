// Assembling and running the application: the builder with the state registry, the handlers,
// the add-ons and the call guard; then the built application and its event loop.
#pragma once

#include "common/result.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/backend.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace desktop {

struct Invoke;

// What the shell needs of the compiled-in configuration.
struct ShellConfig {
  std::string name;
  std::string version;
  std::string identifier;
  // The embedded interface: the decompressed file at a path such as "/index.html", or none.
  std::function<std::optional<std::string>(std::string_view path)> interface_file;
  // The content-security policy sent with a page of the interface.
  std::function<std::string(std::string_view path)> page_policy;
  // The origins ("scheme://host[:port]") of the program's own pages: only their documents get
  // the page channel, events, channel messages and attachments.
  std::vector<std::string> own_origins;
  // The default window icon: RGBA pixels, four bytes each.
  std::vector<std::uint8_t> icon_rgba;
  std::uint32_t icon_width = 0;
  std::uint32_t icon_height = 0;
};

struct RunEvent {
  enum class Kind { exit, reopen };
  Kind kind = Kind::exit;
  int exit_code = 0;                 // for exit
  bool has_visible_windows = false;  // for reopen
};

// An add-on of the shell. Add-ons are initialised at build in the order they were added (the
// first failure fails the build) and see every run event before the application's handler.
class Addon {
 public:
  virtual ~Addon() = default;
  virtual std::string_view name() const = 0;
  [[nodiscard]] virtual velmo::Status initialize(const AppHandle& app) {
    (void)app;
    return {};
  }
  virtual void on_run_event(const AppHandle& app, const RunEvent& event) {
    (void)app;
    (void)event;
  }
  // Every new window's options pass here first, on the main thread (saved geometry, page scripts).
  virtual void adjust_window(WindowOptions& options) { (void)options; }
};

// Handles the application's own commands: true when the name is one of them, the call then
// taken over (moved out of) and answered by the handler; false leaves the call untouched.
using InvokeHandler = std::function<bool(Invoke& call)>;
// Runs before anything else on every call from a page; a failure rejects the call with its text.
using CallGuard = std::function<velmo::Status(const Invoke& call)>;
using SetupHandler = std::function<velmo::Status(const AppHandle& app)>;
using MenuHandler = std::function<void(const AppHandle& app, const std::string& id)>;
using WindowEventHandler = std::function<void(const Window& window, WindowEvent& event)>;
using RunEventHandler = std::function<void(const AppHandle& app, const RunEvent& event)>;

namespace detail {
class StateRegistry;
}

class App;

class Builder {
 public:
  explicit Builder(std::shared_ptr<Backend> backend);
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;
  ~Builder();

  // Registers a state object, made in place, by its type. Registering a type twice before the
  // build is a programming error: the process stops with a message naming the type.
  template <class T, class... Args>
  Builder& manage(Args&&... args) {
    insert_state(typeid(T), std::make_shared<T>(std::forward<Args>(args)...));
    return *this;
  }
  // The same for an object made elsewhere.
  template <class T>
  Builder& manage_shared(std::shared_ptr<T> value) {
    insert_state(typeid(T), std::move(value));
    return *this;
  }

  Builder& invoke_handler(InvokeHandler handler);
  Builder& call_guard(CallGuard guard);
  // Run once on the main thread when the loop starts; a failure stops the application.
  Builder& setup(SetupHandler handler);
  Builder& on_menu_event(MenuHandler handler);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& on_run_event(RunEventHandler handler);
  Builder& addon(std::unique_ptr<Addon> addon);
  // The back end's services; replace members before build().
  Services& services();

  // Fails with "{add-on}: {error}" when an add-on cannot initialise.
  velmo::Result<App> build(ShellConfig config) &&;

 private:
  void insert_state(std::type_index type, std::shared_ptr<void> value);

  std::shared_ptr<detail::AppCore> m_core;
};

class App {
 public:
  AppHandle handle() const { return AppHandle(m_core); }
  // Runs the event loop on the calling thread until exit: the set-up step first; when it fails,
  // "Failed to setup app: {}" goes to standard error and the answer is 1. Otherwise the code
  // given to exit().
  int run();
  // The set-up step's failure, once run() has met one.
  std::optional<std::string> setup_error() const;
  // The restart that the application asked for before its loop ended (AppHandle::restart).
  std::optional<RestartRequest> restart_request() const;

 private:
  friend class Builder;
  explicit App(std::shared_ptr<detail::AppCore> core) : m_core(std::move(core)) {}

  std::shared_ptr<detail::AppCore> m_core;
};

} // namespace desktop
