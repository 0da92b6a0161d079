// Runs the user's login shell to learn its PATH and environment. The shell runs kept (see
// rt::ProcessOptions::keep_descendants) with a time limit; its output is read while it runs (a chatty profile never
// stalls it) and only its last bytes are kept, since the marker and the value come last.
#include "login_shell/login_shell.hpp"

#include "common/utf8.hpp"
#include "runtime/process.hpp"
#include "runtime/task.hpp"

#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace velmo {
namespace {

constexpr std::string_view kPathMarker = "__VELMO_PATH__";
constexpr std::string_view kEnvMarker = "__VELMO_ENV__";
// Output kept from the end of a capture's run; plenty for any PATH or environment.
constexpr std::size_t kOutputCap = 4 * 1024 * 1024;

bool is_regular_file(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims Unicode white space from both ends of valid UTF-8 text.
std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0, end = 0, at = 0;
  bool seen = false;
  while (at < text.size()) {
    std::size_t start = at;
    // The text was checked to be valid; a stray byte would count as a character that is not space.
    const Utf8Char c = utf8_decode(text, at).value_or(Utf8Char{0xFFFD, 1});
    at += c.length;
    if (is_unicode_space(c.code_point)) continue;
    if (!seen) begin = start, seen = true;
    end = at;
  }
  return seen ? text.substr(begin, end - begin) : std::string_view();
}

// The shell's standard output, or nothing when it could not run to its end within the limit.
std::optional<std::string> run_capture(const LoginShellRun& run, const std::string& script) {
  rt::ProcessOptions options;
  options.argv = login_shell_argv(run.shell, script);
  options.env = run.env;
  options.stdin_mode = rt::Stdio::null;
  options.new_process_group = true;
  // A profile that hangs, or starts something that leaves the group, ends with the capture or
  // with the program.
  options.keep_descendants = true;
  auto collected = rt::run_collect(std::move(options), {}, {.output_cap = kOutputCap, .time_limit = run.time_limit});
  if (!collected || !collected->status.finished()) return std::nullopt;
  std::string out = std::move(collected->out);
  // Keeping only the end may have cut a character in two; its leftover bytes are not output.
  if (collected->out_truncated) out.erase(0, utf8_partial_head(out));
  return out;
}

LoginShell& process_login_shell() {
  static LoginShell shell(LoginShellRun{user_shell()});
  return shell;
}

} // namespace

std::string user_shell() {
  if (const char* shell = std::getenv("SHELL"); shell && is_valid_utf8(shell) && is_regular_file(shell)) return shell;
  for (const char* candidate : {"/bin/zsh", "/bin/bash", "/bin/sh"}) {
    if (is_regular_file(candidate)) return candidate;
  }
  return "/bin/sh";
}

std::vector<std::string> login_shell_argv(const std::string& shell, const std::string& script) {
  if (shell.ends_with("/sh")) return {shell, "-c", script};
  return {shell, "-l", "-c", script};
}

std::optional<std::string> parse_login_path(std::string_view output) {
  if (!is_valid_utf8(output)) return std::nullopt;
  std::size_t marker = output.rfind(kPathMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  std::string_view path = trim_unicode_space(output.substr(marker + kPathMarker.size()));
  if (path.empty()) return std::nullopt;
  return std::string(path);
}

std::optional<std::map<std::string, std::string>> parse_login_env(std::string_view output) {
  std::string text = utf8_lossy(output);
  std::size_t marker = text.rfind(kEnvMarker);
  if (marker == std::string::npos) return std::nullopt;
  std::map<std::string, std::string> env;
  std::string_view rest = std::string_view(text).substr(marker + kEnvMarker.size());
  while (!rest.empty()) {
    std::size_t end = rest.find('\0');
    std::string_view piece = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) continue;
    env[std::string(piece.substr(0, equals))] = std::string(piece.substr(equals + 1));
  }
  return env;
}

std::optional<std::string> capture_login_path(const LoginShellRun& run) {
  std::string script = "printf '\n" + std::string(kPathMarker) + "%s' \"$PATH\"";
  auto output = run_capture(run, script);
  if (!output) return std::nullopt;
  return parse_login_path(*output);
}

std::map<std::string, std::string> capture_login_env(const LoginShellRun& run) {
  std::string script = "printf '\n" + std::string(kEnvMarker) + "'; env -0";
  auto output = run_capture(run, script);
  if (!output) return {};
  return parse_login_env(*output).value_or(std::map<std::string, std::string>{});
}

std::optional<std::string> LoginShell::path() {
  return m_path.get_or_init([&] { return capture_login_path(m_run); });
}

const std::map<std::string, std::string>& LoginShell::env() {
  return m_env.get_or_init([&] { return capture_login_env(m_run); });
}

std::optional<std::string> LoginShell::env_var(std::string_view name) {
  // A name that the process environment cannot hold is looked up in the login shell's alone.
  bool can_be_set = !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
  if (can_be_set) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value && is_valid_utf8(value)) return std::string(value);
  }
  const auto& captured = env();
  auto found = captured.find(std::string(name));
  if (found == captured.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> login_shell_path() { return capture_login_path(LoginShellRun{user_shell()}); }

std::map<std::string, std::string> login_shell_env() { return capture_login_env(LoginShellRun{user_shell()}); }

std::optional<std::string> cached_login_path() { return process_login_shell().path(); }

void prefetch_login_path() {
  static std::once_flag started;
  std::call_once(started, [] { rt::spawn_long_detached("login-path", [] { (void)cached_login_path(); }); });
}

std::optional<std::string> login_env_var(std::string_view name) { return process_login_shell().env_var(name); }

} // namespace velmo
