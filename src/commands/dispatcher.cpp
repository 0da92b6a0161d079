// The three wrappers: sync runs the body on the delivering thread; async moves the whole call
// into a task that reads the arguments and runs the body; reply reads everything (its `reply`
// channel included) at once, answers null and lets a task send the outcome on `reply`.
#include "commands/dispatcher.hpp"

#include "commands/reply.hpp"
#include "runtime/task.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace velmo {

namespace detail {

// Takes a call from the registry's name map to one of three runners, where the command's binder
// turns the payload into a bound body and the outcome goes to the call's resolver or, for a reply
// command, to its channel. Background work is counted in one TaskCounter, shared by the registry
// and its tasks so that a task outliving the registry can still count itself out. Tickets change
// `running` under the mutex, and wait_idle sleeps on `idle` until it reaches zero.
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
  // Moving hands over the one count already taken: the source is left null, and its destructor
  // then subtracts nothing.
  TaskTicket(TaskTicket&& other) noexcept : m_counter(std::move(other.m_counter)) {}
  TaskTicket(const TaskTicket&) = delete;
  ~TaskTicket() {
    if (!m_counter) return;
    std::lock_guard lock(m_counter->mutex);
    // Of two tickets, the first to go takes the count from 2 to 1 silently; the second reaches 0
    // and wakes the waiters. The lock is released before m_counter is, so the mutex outlives it
    // even when this ticket holds the last reference.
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

bool ends_with_reply_channel(const CommandDecl& decl) {
  // The empty check must come first, since back() needs an element. An optional `reply` does not
  // match.
  return !decl.args.empty() && decl.args.back() == ArgSpec{"reply", ArgType::channel, false};
}

// Runs the body; an exception that escapes it becomes its message, so that the call is still
// answered exactly once.
Result<nlohmann::json> run_body(detail::BoundCall& bound, const std::shared_ptr<detail::TaskCounter>& tasks) {
  try {
    return bound.body(tasks);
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
using Ticket = detail::TaskTicket;

void run_sync(CallPtr call, const detail::Binder& binder, const std::shared_ptr<detail::TaskCounter>& tasks) {
  auto bound = binder(*call);
  if (!bound) return call->resolver.reject(bound.error());
  answer(call->resolver, run_body(*bound, tasks));
}

// A task that cannot start drops the call, whose resolver then rejects it.
// A long-waiting command's task runs apart from the pool (spawn_long).
void run_async(CallPtr call, std::shared_ptr<const detail::Binder> binder, std::string_view name, bool long_wait,
               std::shared_ptr<detail::TaskCounter> tasks) {
  // The ticket is taken here, before the spawn, so a wait_idle right after dispatch already sees
  // this task. The closure shares ownership of the binder and so does not depend on the registry's
  // lifetime.
  auto task = [call = std::move(call), binder = std::move(binder), ticket = Ticket(tasks), tasks]() mutable {
    auto bound = (*binder)(*call);
    if (!bound) return call->resolver.reject(bound.error());
    answer(call->resolver, run_body(*bound, tasks));
  };
  if (long_wait) return rt::spawn_long_detached(std::string(name), std::move(task));
  rt::spawn_detached(std::string(name), std::move(task));
}

void run_reply(CallPtr call, const detail::Binder& binder, std::string_view name,
               std::shared_ptr<detail::TaskCounter> tasks) {
  auto bound = binder(*call);
  if (!bound) return call->resolver.reject(bound.error());
  // Arguments that do not fit were rejected above; from here on a failure of the body can reach
  // the page only through `reply`.
  call->resolver.resolve(nullptr);
  // The bound body keeps a reference to the Invoke, so the call travels with it; moving the
  // unique_ptr leaves the Invoke at the same address.
  rt::spawn_detached(std::string(name), [call = std::move(call), bound = std::move(*bound), ticket = Ticket(tasks),
                                         tasks]() mutable { send_reply(bound.reply, run_body(bound, tasks)); });
}

} // namespace

std::expected<nlohmann::json, nlohmann::json> command_error_value(Result<nlohmann::json> result) {
  if (result) return std::move(*result);
  return std::unexpected(nlohmann::json(std::move(result).error()));
}

CommandDecl declared_command(std::string_view name, CommandKind kind, std::vector<ArgSpec> args, bool raw_body) {
  return {name, kind, raw_body, std::move(args), nullptr};
}

std::shared_ptr<void> CommandCall::work_ticket() const {
  if (!m_tasks) return nullptr;
  // Copies of the returned pointer share one ticket: the count rises by one here and falls when
  // the last copy goes.
  return std::make_shared<Ticket>(m_tasks);
}

CommandRegistry::CommandRegistry() : m_tasks(std::make_shared<detail::TaskCounter>()) {}

// Does not wait for running tasks; call wait_idle first where that matters.
CommandRegistry::~CommandRegistry() = default;

void CommandRegistry::add(CommandList list) {
  for (auto& decl : list) {
    if (decl.kind == CommandKind::reply && !ends_with_reply_channel(decl)) {
      programming_error(fmt::format("reply command {} does not end with the channel reply", decl.name));
    }
    std::string name(decl.name);
    // The map owns its key, but decl.name remains a view, so the text behind it must outlive the
    // registry.
    auto [where, inserted] = m_commands.try_emplace(std::move(name), std::move(decl));
    if (!inserted) programming_error(fmt::format("command {} is listed twice", where->first));
  }
}

bool CommandRegistry::dispatch(desktop::Invoke& call) const {
  auto found = m_commands.find(call.command);
  // Both checks come before the call is moved, which keeps it intact for the caller on false.
  if (found == m_commands.end() || !found->second.binder) return false;
  const CommandDecl& decl = found->second;
  auto owned = std::make_unique<desktop::Invoke>(std::move(call));
  switch (decl.kind) {
    case CommandKind::sync: run_sync(std::move(owned), *decl.binder, m_tasks); break;
    case CommandKind::async: run_async(std::move(owned), decl.binder, decl.name, decl.long_wait, m_tasks); break;
    case CommandKind::reply: run_reply(std::move(owned), *decl.binder, decl.name, m_tasks); break;
  }
  return true;
}

const CommandDecl* CommandRegistry::find(std::string_view name) const {
  auto found = m_commands.find(name);
  return found == m_commands.end() ? nullptr : &found->second;
}

bool CommandRegistry::has_body(std::string_view name) const {
  const CommandDecl* decl = find(name);
  return decl && decl->binder;
}

std::size_t CommandRegistry::running_tasks() const {
  std::lock_guard lock(m_tasks->mutex);
  return m_tasks->running;
}

bool CommandRegistry::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_tasks->mutex);
  // Returns at once when nothing runs, and false if work remains at the timeout. An async or reply
  // body that waits here counts itself, so it can only time out.
  return m_tasks->idle.wait_for(lock, timeout, [&] { return m_tasks->running == 0; });
}

bool dispatch_invoke(const CommandRegistry& registry, desktop::Invoke& call) { return registry.dispatch(call); }

} // namespace velmo
