// The dispatcher of the interface's commands. A registry holds the modules' command lists;
// dispatch_invoke hands a call whose name has a body to that command's wrapper, which reads the
// arguments, runs the body (at once, as a task, or as a task that answers on `reply`) and
// answers the call exactly once.
#pragma once

#include "commands/command_list.hpp"
#include "common/result.hpp"
#include "desktop/invoke.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

// A body's value becomes the answer; a message becomes the rejection, a JSON string of exactly
// that text.
std::expected<nlohmann::json, nlohmann::json> command_error_value(Result<nlohmann::json> result);

namespace detail {
struct TaskCounter;
}

class CommandRegistry {
 public:
  CommandRegistry();
  ~CommandRegistry();
  CommandRegistry(const CommandRegistry&) = delete;
  CommandRegistry& operator=(const CommandRegistry&) = delete;

  // Adds a module's commands. A name listed twice, or a reply command whose last argument is
  // not the channel `reply`, is a programming error.
  void add(CommandList list);

  // Hands the call to its command's wrapper and answers true, the call then moved out; false,
  // untouched, for a name that is not listed or has no body.
  bool dispatch(desktop::Invoke& call) const;

  const CommandDecl* find(std::string_view name) const;
  bool has_body(std::string_view name) const;

  // How many async and reply tasks started here are still running, and a wait for none.
  std::size_t running_tasks() const;
  bool wait_idle(std::chrono::milliseconds timeout) const;

 private:
  std::map<std::string, CommandDecl, std::less<>> m_commands;
  std::shared_ptr<detail::TaskCounter> m_tasks;
};

// The handler of the application's own commands: true when the name has a body in `registry`.
bool dispatch_invoke(const CommandRegistry& registry, desktop::Invoke& call);

} // namespace velmo
