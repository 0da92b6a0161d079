// The application handle: copyable and usable from any thread. It reaches the registered state
// objects, the windows, the events and the main thread.
#pragma once

#include "common/result.hpp"
#include "desktop/services.hpp"
#include "desktop/window.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <vector>

namespace desktop {

struct ShellConfig;
class WeakAppHandle;

inline constexpr std::string_view main_window_label = "main";

using ListenerId = std::uint64_t;

// The program asked to be started again in this process once the application has ended: the
// executable to run and its arguments (the program first).
struct RestartRequest {
  std::string executable;
  std::vector<std::string> arguments;
};

namespace detail {
// A broken invariant of the caller's own: says so on standard error and stops the process.
[[noreturn]] void missing_state(const std::type_info& type);
} // namespace detail

class AppHandle {
 public:
  // The registered state object of type T. Asking for a type that was never registered is a
  // programming error: the process stops with a message naming the type.
  template <class T>
  T& state() const {
    if (T* found = try_state<T>()) return *found;
    detail::missing_state(typeid(T));
  }
  template <class T>
  T* try_state() const {
    return static_cast<T*>(find_state(typeid(T)).get());
  }
  // A copy of the registered T, or a default-made one when none was registered (settings that
  // tests register to change, such as shorter timings).
  template <class T>
  T state_or_default() const {
    if (T* found = try_state<T>()) return *found;
    return T{};
  }
  // The state object as a shared pointer, for an owner that keeps it beyond a call.
  template <class T>
  std::shared_ptr<T> shared_state() const {
    auto found = std::static_pointer_cast<T>(find_state(typeid(T)));
    if (!found) detail::missing_state(typeid(T));
    return found;
  }
  // Registers a state object made in place during or after set-up. When an object of type T is
  // registered already, the first one stays, nothing is made and the answer is false.
  template <class T, class... Args>
  bool manage(Args&&... args) const {
    if (find_state(typeid(T))) return false;
    return insert_state(typeid(T), std::make_shared<T>(std::forward<Args>(args)...));
  }
  // The same for an object made elsewhere (one that others share, such as the credentials).
  template <class T>
  bool manage_shared(std::shared_ptr<T> value) const {
    return insert_state(typeid(T), std::move(value));
  }
  // The registered types in the order of their registration.
  std::vector<std::type_index> registration_order() const;

  // Events. The payload is written once and delivered unchanged; a name other than letters,
  // digits and "-", "/", ":", "_" fails. To every window's page and to the listeners of the back end:
  velmo::Status emit(std::string_view event, const nlohmann::json& payload) const;
  // The same with the payload already written as JSON text (for a payload whose member order
  // matters, or a large one written once by its producer). Listeners of the back end get it read.
  velmo::Status emit_text(std::string_view event, std::string payload_json) const;
  // The same, but only when the window "main" exists; otherwise nothing happens.
  velmo::Status emit_through_main(std::string_view event, const nlohmann::json& payload) const;
  // Only to the page of the window with this label; back-end listeners do not receive it.
  velmo::Status emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) const;
  velmo::Status emit_to_main(std::string_view event, const nlohmann::json& payload) const {
    return emit_to(main_window_label, event, payload);
  }
  // A back-end listener, called on the emitting thread. It hears only what the back end emits
  // to every window, never an event that a page emitted.
  ListenerId listen(std::string event, std::function<void(const nlohmann::json& payload)> handler) const;
  void unlisten(ListenerId id) const;

  std::optional<Window> window(std::string_view label) const;
  std::vector<Window> windows() const;
  // Fails when a window with the label exists or the back end cannot make the window. The
  // add-ons adjust the options first (see Addon::adjust_window).
  velmo::Result<Window> create_window(WindowOptions options) const;

  // Runs `job` on the main thread later, in the order of posting. Dropped once the application
  // has ended.
  void run_on_main(std::move_only_function<void()> job) const;
  // Runs `fn` on the main thread and waits for it (inline when called there). For a function
  // without a value the answer says whether it ran; otherwise it is its value, or none when the
  // application ended first. Never hold a lock across this call.
  template <class F>
  auto run_on_main_sync(F&& fn) const {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      return run_sync([&] { fn(); });
    } else {
      std::optional<R> result;
      run_sync([&] { result.emplace(fn()); });
      return result;
    }
  }
  bool on_main_thread() const;

  // Ends the application: the run event `exit` goes to the add-ons and the run-event handler on
  // the main thread, then the event loop stops and run() returns `code`.
  void exit(int code) const;
  // Ends the application as exit(0) does and records that the run function should then replace
  // the process with `request` (the first request wins). The back ends only record it.
  void restart(RestartRequest request) const;
  // The restart asked for, if any.
  std::optional<RestartRequest> restart_request() const;
  // Hides the whole application, so that focus goes back to the program the user came from.
  void hide_application() const;

  const Services& services() const;
  const ShellConfig& config() const;

  // A handle that does not keep the application alive, for long-lived handlers and tasks.
  WeakAppHandle downgrade() const;

 private:
  friend class detail::AppCore;
  friend class App;
  friend class Window;
  friend class WeakAppHandle;
  explicit AppHandle(std::shared_ptr<detail::AppCore> core) : m_core(std::move(core)) {}

  std::shared_ptr<void> find_state(std::type_index type) const;
  bool insert_state(std::type_index type, std::shared_ptr<void> value) const;
  bool run_sync(std::function<void()> fn) const;

  std::shared_ptr<detail::AppCore> m_core;
};

// An application handle that lets the application end: upgrade() gives the handle while the
// application lives, none afterwards.
class WeakAppHandle {
 public:
  WeakAppHandle() = default;
  std::optional<AppHandle> upgrade() const;

 private:
  friend class AppHandle;
  explicit WeakAppHandle(std::weak_ptr<detail::AppCore> core) : m_core(std::move(core)) {}
  std::weak_ptr<detail::AppCore> m_core;
};

} // namespace desktop
