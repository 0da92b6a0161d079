// The user's shell, and the PATH and environment of the user's login shell: each captured by
// one run of the shell, at most once per process, on first use. Failures are silent: a failed
// capture gives no PATH / an empty environment for the rest of the run.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/once_cell.hpp"

namespace velmo {

// The user's shell: $SHELL when it is valid UTF-8 and names an existing regular file (links
// followed), else the first of /bin/zsh, /bin/bash, /bin/sh that is one, else "/bin/sh".
std::string user_shell();

// The login shell's PATH, captured on the first call (later callers wait for it); none when the
// capture failed.
std::optional<std::string> cached_login_path();

// Starts that capture on a task of its own and returns at once; a later cached_login_path()
// then waits only for what is left of it. Calls after the first do nothing.
void prefetch_login_path();

// A variable of the process environment (an empty value counts as set), else of the login
// shell's environment, which the first such lookup captures.
std::optional<std::string> login_env_var(std::string_view name);

// The two captures themselves, as the process-wide cells run them.
std::optional<std::string> login_shell_path();
std::map<std::string, std::string> login_shell_env();

// How one capture runs the shell. The shell inherits the process's environment and folder, with
// `env` added on top (tests point HOME at a profile of their own).
struct LoginShellRun {
  std::string shell;
  std::map<std::string, std::string> env = {};
  std::chrono::milliseconds time_limit = std::chrono::seconds(5);
};

// The shell's arguments: "-l", "-c", the script; no "-l" for a shell whose path ends in "/sh".
std::vector<std::string> login_shell_argv(const std::string& shell, const std::string& script);

// One run of each capture, uncached.
std::optional<std::string> capture_login_path(const LoginShellRun& run);
std::map<std::string, std::string> capture_login_env(const LoginShellRun& run);

// What the captures make of the shell's standard output.
std::optional<std::string> parse_login_path(std::string_view output);
std::optional<std::map<std::string, std::string>> parse_login_env(std::string_view output);

// The two once-filled cells of one shell set-up; the process has one for the user's shell.
class LoginShell {
 public:
  explicit LoginShell(LoginShellRun run) : m_run(std::move(run)) {}

  std::optional<std::string> path();
  const std::map<std::string, std::string>& env();
  std::optional<std::string> env_var(std::string_view name);

 private:
  LoginShellRun m_run;
  rt::OnceCell<std::optional<std::string>> m_path;
  rt::OnceCell<std::map<std::string, std::string>> m_env;
};

} // namespace velmo
