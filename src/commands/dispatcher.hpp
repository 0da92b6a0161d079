// The dispatcher of the interface's commands. A registry holds command lists and the bodies
// registered into them; dispatch_invoke hands a call whose name has a body to that command's
// wrapper, which reads the arguments, runs the body (at once, as a task, or as a task that
// answers on `reply`) and answers the call exactly once.
#pragma once

#include "commands/arguments.hpp"
#include "commands/command_table.hpp"
#include "common/result.hpp"
#include "desktop/invoke.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmo {

// What a body may take from its call besides the keyed arguments.
class CommandContext {
 public:
  explicit CommandContext(const desktop::Invoke& call) : m_call(call) {}

  const desktop::AppHandle& app() const { return m_call.app; }
  template <class T>
  T& state() const {
    return m_call.app.state<T>();
  }
  // The calling window, when it still exists.
  std::optional<desktop::Window> window() const { return m_call.window(); }
  const std::string& window_label() const { return m_call.window_label; }
  const std::string& command() const { return m_call.command; }
  // The whole payload (the commands that read raw bytes take it from here).
  const desktop::Payload& payload() const { return m_call.payload; }

 private:
  const desktop::Invoke& m_call;
};

// A body's value becomes the answer; a message becomes the rejection, a JSON string of exactly
// that text.
std::expected<nlohmann::json, nlohmann::json> command_error_value(Result<nlohmann::json> result);

namespace detail {

template <class F>
struct BodySignature : BodySignature<decltype(&F::operator())> {};
template <class R, class... A>
struct BodySignature<R (*)(const CommandContext&, A...)> {
  using Result = R;
  using Args = std::tuple<std::decay_t<A>...>;
};
template <class R, class... A>
struct BodySignature<R (&)(const CommandContext&, A...)> : BodySignature<R (*)(const CommandContext&, A...)> {};
template <class C, class R, class... A>
struct BodySignature<R (C::*)(const CommandContext&, A...) const> : BodySignature<R (*)(const CommandContext&, A...)> {};
template <class C, class R, class... A>
struct BodySignature<R (C::*)(const CommandContext&, A...)> : BodySignature<R (*)(const CommandContext&, A...)> {};

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<std::expected<T, std::string>> : std::true_type {};

// A body's outcome as JSON or a message.
template <class R>
Result<nlohmann::json> to_outcome(R&& outcome) {
  using D = std::decay_t<R>;
  if constexpr (std::is_same_v<D, Status>) {
    if (!outcome) return fail(std::move(outcome).error());
    return nlohmann::json(nullptr);
  } else if constexpr (IsResult<D>::value) {
    if (!outcome) return fail(std::move(outcome).error());
    return nlohmann::json(std::move(*outcome));
  } else {
    return nlohmann::json(std::forward<R>(outcome));
  }
}

struct ArgCheck {
  ArgType type;
  bool optional;
};

// The body, its arguments read: run it to get the outcome.
using BoundBody = std::move_only_function<Result<nlohmann::json>()>;
// Reads a call's keyed arguments (all but a reply command's `reply`) and binds them to the body.
using Binder = std::function<std::expected<BoundBody, std::string>(const desktop::Invoke&, const CommandSpec&)>;

template <class Body, class Args, std::size_t... I>
Binder make_binder(std::shared_ptr<Body> body, std::index_sequence<I...>) {
  return [body](const desktop::Invoke& call, const CommandSpec& decl) -> std::expected<BoundBody, std::string> {
    std::tuple<std::optional<std::tuple_element_t<I, Args>>...> slots;
    std::string error;
    auto read_one = [&](auto& slot, const ArgSpec& arg) {
      using T = typename std::decay_t<decltype(slot)>::value_type;
      auto value = read_argument<T>(call, arg);
      if (!value) {
        error = std::move(value).error();
        return false;
      }
      slot.emplace(std::move(*value));
      return true;
    };
    (void)read_one;  // a body without keyed arguments reads nothing
    bool ok = (true && ... && read_one(std::get<I>(slots), decl.args()[I]));
    if (!ok) return std::unexpected(std::move(error));
    return BoundBody([body, &call, values = std::make_tuple(std::move(*std::get<I>(slots))...)]() mutable {
      return to_outcome((*body)(CommandContext(call), std::move(std::get<I>(values))...));
    });
  };
}

template <class Args, std::size_t... I>
std::vector<ArgCheck> parameter_checks(std::index_sequence<I...>) {
  return {ArgCheck{ArgTraits<std::tuple_element_t<I, Args>>::type, ArgTraits<std::tuple_element_t<I, Args>>::optional}...};
}

struct TaskCounter;

} // namespace detail

class CommandRegistry {
 public:
  // A registry over command lists, by default the program's. Names must be unique across the lists.
  explicit CommandRegistry(std::vector<std::span<const CommandSpec>> lists = {program_commands()});
  ~CommandRegistry();
  CommandRegistry(const CommandRegistry&) = delete;
  CommandRegistry& operator=(const CommandRegistry&) = delete;

  // Registers the body of a listed command: a callable (const CommandContext&, parameters...)
  // whose parameters match the command's keys in order and type (see ArgTraits); a reply
  // command's `reply` channel is not among them, and a raw-bytes command has none. It returns
  // Status, Result<T>, or a value that converts to JSON. A name outside the lists, a second body
  // or parameters that do not match are programming errors.
  template <class Body>
  void define(std::string_view name, Body body) {
    using Signature = detail::BodySignature<std::decay_t<Body>>;
    using Args = typename Signature::Args;
    constexpr auto count = std::tuple_size_v<Args>;
    const CommandSpec& decl = require(name);
    check_parameters(decl, detail::parameter_checks<Args>(std::make_index_sequence<count>()));
    install(decl, detail::make_binder<std::decay_t<Body>, Args>(std::make_shared<std::decay_t<Body>>(std::move(body)),
                                                                  std::make_index_sequence<count>()));
  }

  // Hands the call to its command's wrapper and answers true, the call then moved out; false,
  // untouched, for a name that is not listed or has no body.
  bool dispatch(desktop::Invoke& call) const;

  const CommandSpec* find(std::string_view name) const;
  bool has_body(std::string_view name) const;

  // How many async and reply tasks started here are still running, and a wait for none.
  std::size_t running_tasks() const;
  bool wait_idle(std::chrono::milliseconds timeout) const;

 private:
  struct Entry {
    const CommandSpec* decl = nullptr;
    std::shared_ptr<detail::Binder> binder;
  };

  const CommandSpec& require(std::string_view name) const;
  void check_parameters(const CommandSpec& decl, const std::vector<detail::ArgCheck>& parameters) const;
  void install(const CommandSpec& decl, detail::Binder binder);

  std::map<std::string, Entry, std::less<>> m_entries;
  std::shared_ptr<detail::TaskCounter> m_tasks;
};

// The handler of the application's own commands: true when the name has a body in `registry`.
bool dispatch_invoke(const CommandRegistry& registry, desktop::Invoke& call);

} // namespace velmo
