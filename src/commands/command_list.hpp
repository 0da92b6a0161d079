// Declaring the interface's commands. A module lists its commands once, beside their bodies, in
// its own command file:
//
//   struct OpenSiteArgs {
//     std::string path;
//   };
//   VELMO_ARGS(OpenSiteArgs, path)
//
//   CommandList site_commands() {
//     return {sync_command<OpenSiteArgs>("open_site", [](const CommandCall& call, OpenSiteArgs args) {
//       return open_site(call.app(), args.path);
//     })};
//   }
//
// and the program registers the module's list at start (startup/program_commands.cpp). The
// arguments are read by name into the struct (desktop/args.hpp); a body returns Status,
// Result<T> or a value that converts to JSON.
#pragma once

#include "common/result.hpp"
#include "desktop/args.hpp"

#include <nlohmann/json_fwd.hpp>

#include <concepts>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmo {

using desktop::ArgSpec;
using desktop::ArgType;
using desktop::NoArgs;
using desktop::PageChannel;

enum class CommandKind {
  sync,   // the body runs on the thread that delivered the call and answers before it returns
  async,  // the body runs as a task and answers when it ends
  reply,  // the call is answered with null at once; the task sends one ReplyMessage on `reply`
};

namespace detail {
struct TaskCounter;
}  // namespace detail

// What a body may take from its call besides the keyed arguments.
class CommandCall {
 public:
  explicit CommandCall(const desktop::Invoke& call, std::shared_ptr<detail::TaskCounter> tasks = {})
      : m_call(call), m_tasks(std::move(tasks)) {}

  const desktop::AppHandle& app() const { return m_call.app; }
  template <class T>
  T& state() const {
    return m_call.app.state<T>();
  }
  // The calling window, when it still exists.
  std::optional<desktop::Window> window() const { return m_call.window(); }
  const std::string& window_label() const { return m_call.window_label; }
  // The address of the page that made the call.
  const std::string& page_url() const { return m_call.page_url; }
  const std::string& command() const { return m_call.command; }
  // The whole payload (the commands that read raw bytes take it from here).
  const desktop::Payload& payload() const { return m_call.payload; }

  // Counts, for as long as it is kept, as work of the registry that ran this call (its
  // running_tasks and wait_idle): for a task that the body starts and that runs on after the
  // call is answered. Empty outside a registry.
  std::shared_ptr<void> work_ticket() const;

 private:
  const desktop::Invoke& m_call;
  std::shared_ptr<detail::TaskCounter> m_tasks;
};

namespace detail {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<std::expected<T, std::string>> : std::true_type {};

// A body's outcome as JSON or a message. Json is nlohmann::json, a parameter only so that this
// header needs no more than the JSON declarations: the command file that declares the body
// includes the whole JSON header.
template <class R, class Json = nlohmann::json>
Result<Json> to_outcome(R&& outcome) {
  using D = std::decay_t<R>;
  if constexpr (std::is_same_v<D, Status>) {
    if (!outcome) return fail(std::move(outcome).error());
    return Json(nullptr);
  } else if constexpr (IsResult<D>::value) {
    if (!outcome) return fail(std::move(outcome).error());
    return Json(std::move(*outcome));
  } else {
    return Json(std::forward<R>(outcome));
  }
}

// A call whose arguments have been read: the body to run, and a reply command's channel.
struct BoundCall {
  // Runs with the registry's count of running work.
  std::move_only_function<Result<nlohmann::json>(const std::shared_ptr<TaskCounter>&)> body;
  PageChannel reply;
};
// Reads a call's arguments and binds them to the body; the rejection text when they do not fit.
using Binder = std::function<std::expected<BoundCall, std::string>(const desktop::Invoke&)>;

template <class Args, class Body>
std::shared_ptr<const Binder> make_binder(Body body) {
  auto held = std::make_shared<Body>(std::move(body));
  return std::make_shared<const Binder>([held](const desktop::Invoke& call) -> std::expected<BoundCall, std::string> {
    auto args = desktop::read_args<Args>(call);
    if (!args) return std::unexpected(std::move(args).error());
    BoundCall bound;
    // A reply command's channel; a record argument named `reply` (agent_reply's) is no channel.
    if constexpr (requires { { args->reply } -> std::same_as<PageChannel&>; }) bound.reply = args->reply;
    bound.body = [held, &call, args = std::move(*args)](const std::shared_ptr<TaskCounter>& tasks) mutable {
      CommandCall context(call, tasks);
      if constexpr (std::is_invocable_v<Body&, const CommandCall&, Args>) {
        return to_outcome((*held)(context, std::move(args)));
      } else {
        static_assert(std::is_same_v<Args, NoArgs>, "a body takes (const CommandCall&, Args)");
        return to_outcome((*held)(context));
      }
    };
    return bound;
  });
}

} // namespace detail

// One command: its name, kind and keyed arguments in reading order, and its body (none while
// the module that owns it is not built: the call is then answered as an unknown command).
struct CommandDecl {
  std::string_view name{};
  CommandKind kind = CommandKind::sync;
  bool raw_body = false;  // reads the call's raw bytes and headers instead of keys
  std::vector<ArgSpec> args{};
  std::shared_ptr<const detail::Binder> binder{};
  bool long_wait = false;  // an async body that may wait long: its task runs apart from the pool
};

using CommandList = std::vector<CommandDecl>;

template <class Args = NoArgs, class Body>
CommandDecl sync_command(std::string_view name, Body body) {
  return {name, CommandKind::sync, false, desktop::arg_specs<Args>(), detail::make_binder<Args>(std::move(body))};
}

template <class Args = NoArgs, class Body>
CommandDecl async_command(std::string_view name, Body body) {
  return {name, CommandKind::async, false, desktop::arg_specs<Args>(), detail::make_binder<Args>(std::move(body))};
}

// An async command whose body may wait a long time (a server's connect, say): its task runs on a
// thread counted apart from the blocking pool, so such waits never hold the pool's threads.
template <class Args = NoArgs, class Body>
CommandDecl long_async_command(std::string_view name, Body body) {
  CommandDecl decl = async_command<Args>(name, std::move(body));
  decl.long_wait = true;
  return decl;
}

// Args ends with `PageChannel reply`, on which the outcome is sent once.
template <class Args, class Body>
CommandDecl reply_command(std::string_view name, Body body) {
  static_assert(std::is_same_v<decltype(Args::reply), PageChannel>, "a reply command's arguments end with `reply`");
  return {name, CommandKind::reply, false, desktop::arg_specs<Args>(), detail::make_binder<Args>(std::move(body))};
}

// A command that reads the call's raw bytes (CommandCall::payload) instead of keys.
template <class Body>
CommandDecl raw_command(std::string_view name, CommandKind kind, Body body) {
  auto binder = detail::make_binder<NoArgs>(std::move(body));
  return {name, kind, true, {}, std::move(binder)};
}

// A command whose module is not built yet: its name, kind and keys only.
CommandDecl declared_command(std::string_view name, CommandKind kind, std::vector<ArgSpec> args = {},
                             bool raw_body = false);

// The words that declared_command's argument lists are written in.
namespace arg {
constexpr ArgSpec str(std::string_view key) { return {key, ArgType::string}; }
constexpr ArgSpec boolean(std::string_view key) { return {key, ArgType::boolean}; }
constexpr ArgSpec u16(std::string_view key) { return {key, ArgType::u16}; }
constexpr ArgSpec u32(std::string_view key) { return {key, ArgType::u32}; }
constexpr ArgSpec whole(std::string_view key) { return {key, ArgType::whole}; }
constexpr ArgSpec number(std::string_view key) { return {key, ArgType::number}; }
constexpr ArgSpec strings(std::string_view key) { return {key, ArgType::strings}; }
constexpr ArgSpec json(std::string_view key) { return {key, ArgType::json}; }
constexpr ArgSpec record(std::string_view key) { return {key, ArgType::record}; }
constexpr ArgSpec channel(std::string_view key) { return {key, ArgType::channel}; }
constexpr ArgSpec optional(ArgSpec argument) {
  argument.optional = true;
  return argument;
}
} // namespace arg

} // namespace velmo
