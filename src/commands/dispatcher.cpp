// The three wrappers: sync runs the body on the delivering thread; async moves the whole call
// into a task that reads the arguments and runs the body; reply reads everything (its `reply`
// channel included) at once, answers null and lets a task send the outcome on `reply`.
#include "commands/dispatcher.hpp"

#include "commands/reply.hpp"
#include "runtime/task.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace velmo {

namespace detail {

struct TaskCounter {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t running = 0;
};

namespace {

// Counts one running task for as long as it lives.
class TaskTicket {
 public:
  explicit TaskTicket(std::shared_ptr<TaskCounter> counter) : m_counter(std::move(counter)) {
    std::lock_guard lock(m_counter->mutex);
    ++m_counter->running;
  }
  TaskTicket(TaskTicket&& other) noexcept : m_counter(std::move(other.m_counter)) {}
  TaskTicket(const TaskTicket&) = delete;
  ~TaskTicket() {
    if (!m_counter) return;
    std::lock_guard lock(m_counter->mutex);
    if (--m_counter->running == 0) m_counter->idle.notify_all();
  }

 private:
  std::shared_ptr<TaskCounter> m_counter;
};

} // namespace

} // namespace detail

namespace {

[[noreturn]] void programming_error(const std::string& message) {
  std::fprintf(stderr, "programming error: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

std::string_view type_word(ArgType type) {
  switch (type) {
    case ArgType::string: return "string";
    case ArgType::boolean: return "boolean";
    case ArgType::u16: return "u16";
    case ArgType::u32: return "u32";
    case ArgType::whole: return "unsigned whole number";
    case ArgType::number: return "number";
    case ArgType::strings: return "list of strings";
    case ArgType::json: return "JSON";
    case ArgType::record: return "record";
    case ArgType::channel: return "channel";
  }
  return "?";
}

bool ends_with_reply_channel(const CommandSpec& decl) {
  auto args = decl.args();
  return !args.empty() && args.back().key == "reply" && args.back().type == ArgType::channel && !args.back().optional;
}

// The keys a body takes as parameters: a reply command's `reply` is the wrapper's.
std::span<const ArgSpec> body_arguments(const CommandSpec& decl) {
  auto args = decl.args();
  if (decl.kind == CommandKind::reply) return args.first(args.size() - 1);
  return args;
}

// Runs the body; an exception that escapes it becomes its message, so that the call is still
// answered exactly once.
Result<nlohmann::json> run_body(detail::BoundBody& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("unknown failure");
  }
}

void answer(desktop::Resolver& resolver, Result<nlohmann::json> outcome) {
  auto value = command_error_value(std::move(outcome));
  if (value) {
    resolver.resolve(std::move(*value));
  } else {
    resolver.reject(std::move(value).error());
  }
}

using CallPtr = std::unique_ptr<desktop::Invoke>;

void run_sync(CallPtr call, const detail::Binder& binder, const CommandSpec& decl) {
  auto bound = binder(*call, decl);
  if (!bound) return call->resolver.reject(bound.error());
  answer(call->resolver, run_body(*bound));
}

void run_async(CallPtr call, std::shared_ptr<detail::Binder> binder, const CommandSpec& decl,
               std::shared_ptr<detail::TaskCounter> counter) {
  std::string name(decl.name);
  rt::spawn_detached(std::move(name), [call = std::move(call), binder = std::move(binder), decl,
                                       ticket = detail::TaskTicket(std::move(counter))]() mutable {
    auto bound = (*binder)(*call, decl);
    if (!bound) return call->resolver.reject(bound.error());
    answer(call->resolver, run_body(*bound));
  });
}

void run_reply(CallPtr call, const detail::Binder& binder, const CommandSpec& decl,
               std::shared_ptr<detail::TaskCounter> counter) {
  auto bound = binder(*call, decl);
  if (!bound) return call->resolver.reject(bound.error());
  auto reply = read_argument<desktop::Channel>(*call, decl.args().back());
  if (!reply) return call->resolver.reject(reply.error());
  call->resolver.resolve(nullptr);
  rt::spawn_detached(std::string(decl.name), [call = std::move(call), body = std::move(*bound), reply = std::move(*reply),
                                              ticket = detail::TaskTicket(std::move(counter))]() mutable {
    send_reply(reply, run_body(body));
  });
}

} // namespace

std::expected<nlohmann::json, nlohmann::json> command_error_value(Result<nlohmann::json> result) {
  if (result) return std::move(*result);
  return std::unexpected(nlohmann::json(std::move(result).error()));
}

CommandRegistry::CommandRegistry(std::vector<std::span<const CommandSpec>> lists)
    : m_tasks(std::make_shared<detail::TaskCounter>()) {
  for (const auto& list : lists) {
    for (const auto& decl : list) {
      if (decl.kind == CommandKind::reply && !ends_with_reply_channel(decl)) {
        programming_error(fmt::format("reply command {} does not end with the channel reply", decl.name));
      }
      auto [where, inserted] = m_entries.try_emplace(std::string(decl.name), Entry{&decl, nullptr});
      if (!inserted) programming_error(fmt::format("command {} is listed twice", decl.name));
    }
  }
}

CommandRegistry::~CommandRegistry() = default;

const CommandSpec& CommandRegistry::require(std::string_view name) const {
  auto found = m_entries.find(name);
  if (found == m_entries.end()) programming_error(fmt::format("command {} is not listed", name));
  if (found->second.binder) programming_error(fmt::format("command {} has a body already", name));
  return *found->second.decl;
}

void CommandRegistry::check_parameters(const CommandSpec& decl, const std::vector<detail::ArgCheck>& parameters) const {
  auto expected = body_arguments(decl);
  if (parameters.size() != expected.size()) {
    programming_error(fmt::format("the body of {} takes {} arguments, the list gives {}", decl.name, parameters.size(),
                                  expected.size()));
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (parameters[i].type == expected[i].type && parameters[i].optional == expected[i].optional) continue;
    programming_error(fmt::format("the body of {}: parameter {} is {}{}, the key {} is {}{}", decl.name, i + 1,
                                  parameters[i].optional ? "optional " : "", type_word(parameters[i].type),
                                  expected[i].key, expected[i].optional ? "optional " : "", type_word(expected[i].type)));
  }
}

void CommandRegistry::install(const CommandSpec& decl, detail::Binder binder) {
  m_entries.find(decl.name)->second.binder = std::make_shared<detail::Binder>(std::move(binder));
}

bool CommandRegistry::dispatch(desktop::Invoke& call) const {
  auto found = m_entries.find(call.command);
  if (found == m_entries.end() || !found->second.binder) return false;
  const Entry& entry = found->second;
  auto owned = std::make_unique<desktop::Invoke>(std::move(call));
  switch (entry.decl->kind) {
    case CommandKind::sync: run_sync(std::move(owned), *entry.binder, *entry.decl); break;
    case CommandKind::async: run_async(std::move(owned), entry.binder, *entry.decl, m_tasks); break;
    case CommandKind::reply: run_reply(std::move(owned), *entry.binder, *entry.decl, m_tasks); break;
  }
  return true;
}

const CommandSpec* CommandRegistry::find(std::string_view name) const {
  auto found = m_entries.find(name);
  return found == m_entries.end() ? nullptr : found->second.decl;
}

bool CommandRegistry::has_body(std::string_view name) const {
  auto found = m_entries.find(name);
  return found != m_entries.end() && found->second.binder;
}

std::size_t CommandRegistry::running_tasks() const {
  std::lock_guard lock(m_tasks->mutex);
  return m_tasks->running;
}

bool CommandRegistry::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_tasks->mutex);
  return m_tasks->idle.wait_for(lock, timeout, [&] { return m_tasks->running == 0; });
}

bool dispatch_invoke(const CommandRegistry& registry, desktop::Invoke& call) { return registry.dispatch(call); }

} // namespace velmo
