// The program classifier: one program of a command line, by its name and arguments, to at most
// one finding. Each known name has its rule; an unknown name gives none.
#pragma once

#include "agent/guard/guard_paths.hpp"
#include "agent/guard/guard_types.hpp"

#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmo::guard {

// One program call as the rules see it, with the views of its arguments that they share.
struct ProgramCall {
  std::string_view name;             // lower-case base name without ".exe"
  std::span<const std::string> args; // the words after the command word, redirections taken out
  std::vector<std::string_view> positional; // the arguments that are empty or do not begin with "-"
  std::string_view subcommand;              // see split_subcommand; empty when there is none
  std::span<const std::string> rest;        // the arguments after the subcommand
  std::string_view action;                  // the first element of `rest` that is not an option
  const StdinSource& stdin_source;
  const ShellState& state;
};

struct Subcommand {
  std::string_view name; // empty when there is none
  std::span<const std::string> rest;
};

// The first word that is not an option, passing over the values of the options that take one as
// a separate word (-C, -c, -n, -f, -p, --file, --region, --namespace, …).
Subcommand split_subcommand(std::span<const std::string> args);

// The value of the first argument that names one of the options: "-X POST", "--method=POST", and
// for two-character names "-XPOST". None when no argument names one, or when the option that
// does is the last argument.
std::optional<std::string> option_value(std::span<const std::string> args, std::initializer_list<std::string_view> names);

std::optional<GuardFinding> classify_command(std::string_view name, std::span<const std::string> args,
                                             const StdinSource& stdin_source, const ShellState& state);

// The program names the classifier has a rule for.
std::vector<std::string_view> classifier_program_names();

// Tests see every call that reaches the classifier on their own thread while one of these lives.
class ScopedClassifyObserver {
 public:
  using Observer = std::function<void(std::string_view name, std::span<const std::string> args, const StdinSource&,
                                      const ShellState&)>;
  explicit ScopedClassifyObserver(Observer observer);
  ~ScopedClassifyObserver();
  ScopedClassifyObserver(const ScopedClassifyObserver&) = delete;
  ScopedClassifyObserver& operator=(const ScopedClassifyObserver&) = delete;

 private:
  Observer m_observer;
  Observer* m_previous;
};

} // namespace velmo::guard
