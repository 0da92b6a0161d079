#include "agent/tools/bash_tool.hpp"

#include "agent/tools/background_tasks.hpp"
#include "agent/tools/output_tail.hpp"
#include "agent/tools/shell_process.hpp"
#include "agent/tools/tool_result.hpp"
#include "common/text_cut.hpp"
#include "agent/tools/tool_input.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "remote/remote_output.hpp"
#include "remote/remote_shell.hpp"
#include "runtime/task.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <csignal>
#include <optional>
#include <variant>

namespace velmo::tools {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kDefaultLimit = 120s;
constexpr std::chrono::milliseconds kLargestLimit = 600s;
// The output kept for the result: appends stop once it holds more than this many bytes.
constexpr std::size_t kKeptBytes = 800000;

// The output of one call: decoded as it comes, shown live, kept up to the cap for the model, and
// its tail for the user. A remote call's output is cleaned first, and the group id its wrapper
// reports goes to the call's handle.
class CollectedOutput {
 public:
  CollectedOutput(const ToolOutputSink& sink, RemoteProcessGroup* remote) : m_sink(sink), m_remote(remote) {}

  void add(std::string_view bytes) { take(m_decoder.push(bytes)); }
  void finish() {
    take(m_decoder.finish());
    if (m_remote) pass(m_remote_output.finish());
  }
  const std::string& text() const { return m_text; }
  const OutputTail& tail() const { return m_tail; }

 private:
  void take(const std::string& text) {
    if (!m_remote) return pass(text);
    PgMarkerPass cleaned = m_remote_output.pass(text);
    if (cleaned.group) m_remote->set_group(*cleaned.group);
    pass(cleaned.text);
  }

  void pass(const std::string& text) {
    if (text.empty()) return;
    if (m_sink) m_sink(text);
    if (m_text.size() < kKeptBytes) m_text += text;
    m_tail.append(text);
  }

  const ToolOutputSink& m_sink;
  RemoteProcessGroup* m_remote;
  RemoteShellOutput m_remote_output;
  Utf8StreamDecoder m_decoder;
  std::string m_text;
  OutputTail m_tail;
};

struct ForegroundRun {
  std::optional<int> exit_code;
  bool timed_out = false;
};

// Waits for the shell's end or the limit, taking the output meanwhile, then drains what comes
// while each next piece comes soon after the last. None when the call was stopped.
std::optional<ForegroundRun> run_to_end(rt::Child& child, ShellStream& stream, CollectedOutput& output,
                                        RemoteProcessGroup* remote, Clock::time_point deadline,
                                        std::stop_token stop) {
  ForegroundRun run;
  while (!run.exit_code) {
    ShellStream::Event event = stream.next(stop, rt::time_left(deadline));
    switch (event.kind) {
      case ShellStream::Kind::chunk: output.add(event.bytes); break;
      case ShellStream::Kind::closed: break;
      case ShellStream::Kind::exited:
        run.exit_code = shell_exit_code(event.status);
        child.leave_group_running();
        if (remote) remote->disarm();
        break;
      case ShellStream::Kind::timeout: {
        run.timed_out = true;
        if (remote) kill_remote_process_group(*remote);
        child.kill_group(SIGKILL);
        child.leave_group_running();
        rt::ExitStatus status = child.wait(stop);
        if (status.kind == rt::ExitKind::cancelled) return std::nullopt;
        run.exit_code = shell_exit_code(status);
        break;
      }
      case ShellStream::Kind::cancelled: return std::nullopt;
    }
  }
  // The drain also ends with the call's limit, so that a background process writing without a
  // pause cannot hold the call for ever.
  if (!drain_shell_output(stream, stop, deadline, [&](std::string_view bytes) { output.add(bytes); }))
    return std::nullopt;
  output.finish();
  return run;
}

ToolOutput foreground_result(const ForegroundRun& run, const CollectedOutput& collected,
                             std::chrono::milliseconds limit, std::chrono::milliseconds duration) {
  const std::string& output = collected.text();
  std::string text = cut_middle(trim_unicode_end(output), kShellTextChars);
  if (text.empty()) text = "(нет вывода)";
  const int exit_code = run.exit_code.value_or(-1);
  if (run.timed_out) {
    text += bash_stop_note(limit);
  } else if (exit_code != 0) {
    text += fmt::format("\nКод выхода: {}", exit_code);
  }
  ToolOutput result = run.timed_out ? tool_error_result(text) : tool_text_result(text);
  result.meta = nlohmann::ordered_json::object();
  result.meta["exitCode"] = exit_code;
  result.meta["durationMs"] = duration.count();
  result.meta["timedOut"] = run.timed_out;
  // The user sees the end of the output, where a command says how it went, as the live view did.
  result.meta["output"] = collected.tail().text();
  if (collected.tail().skipped() > 0) result.meta["outputSkipped"] = collected.tail().skipped();
  return result;
}

// A remote call whose client or connection failed: the classified message instead of the output.
std::optional<ToolOutput> transport_failure(const ProjectPlace& place, const ForegroundRun& run,
                                            const CollectedOutput& collected, std::chrono::milliseconds duration) {
  const auto* remote = std::get_if<RemoteProjectPlace>(&place);
  if (!remote || run.timed_out) return std::nullopt;
  const RemoteTarget& target = remote->place.target;
  RemoteOutput output{.out = {}, .err = collected.text(), .code = run.exit_code.value_or(-1)};
  fix_wsl_output(target.kind, output);
  if (!is_remote_transport_failure(target.kind, output)) return std::nullopt;
  ToolOutput result = tool_error_result(classify_remote_error(target, output.err));
  result.meta = nlohmann::ordered_json::object();
  result.meta["exitCode"] = output.code;
  result.meta["durationMs"] = duration.count();
  result.meta["timedOut"] = false;
  result.meta["output"] = collected.tail().text();
  return result;
}

ToolOutput run_foreground(const std::string& command, const ShellToolContext& context,
                          std::chrono::milliseconds limit, std::stop_token stop) {
  const auto started = Clock::now();
  auto child = start_shell_command(context.project, command);
  if (!child) return tool_error_result(child.error());
  // Declared after the child, so that a stopped call kills the remote group before the client.
  std::optional<RemoteProcessGroup> remote = owned_remote_context(context.project);
  ShellStream stream(*child);
  CollectedOutput output(context.output, remote ? &*remote : nullptr);
  auto run = run_to_end(*child, stream, output, remote ? &*remote : nullptr, started + limit, stop);
  // A stopped call drops the child, which kills its whole group, and the remote handle, which
  // kills the remote one.
  if (!run) return tool_error_result(rt::Cancelled().what());
  auto duration = std::chrono::floor<std::chrono::milliseconds>(Clock::now() - started);
  if (auto failed = transport_failure(context.project, *run, output, duration)) return std::move(*failed);
  return foreground_result(*run, output, limit, duration);
}

}  // namespace

std::chrono::milliseconds bash_time_limit(const nlohmann::json& input) {
  auto asked = json_get_u64(input, "timeout");
  if (!asked || *asked == 0) return kDefaultLimit;
  if (*asked > static_cast<std::uint64_t>(kLargestLimit.count())) return kLargestLimit;
  return std::chrono::milliseconds(*asked);
}

std::string format_time_limit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} с", limit.count() / 1000);
  std::string seconds = fmt::format("{:.1f}", static_cast<double>(limit.count()) / 1000.0);
  for (char& c : seconds)
    if (c == '.') c = ',';
  return seconds + " с";
}

std::string bash_stop_note(std::chrono::milliseconds limit) {
  std::string how = limit < kLargestLimit
                        ? fmt::format("запустите её с timeout до {} (мс) или в фоне — run_in_background: true, вывод — "
                                      "TaskOutput",
                                      kLargestLimit.count())
                        : std::string("запустите её в фоне — run_in_background: true, вывод — TaskOutput");
  return fmt::format(
      "\nКоманда остановлена: дольше {}. Если ей нужно больше времени, {}; поиск по большой папке сузьте (Grep по "
      "нужной папке)",
      format_time_limit(limit), how);
}

ToolOutput bash_tool_call(const nlohmann::json& input, const ShellToolContext& context, std::stop_token stop) {
  auto asked = json_required_str(input, "command");
  if (!asked) return tool_error_result(asked.error());
  std::string command(trim_unicode(*asked));
  if (command.empty()) return tool_error_result("не задано поле «command»");
  if (json_get_flag(input, "run_in_background")) {
    return start_background_bash(std::move(command), context.project, *context.reply_tasks,
                                 context.running_tasks.get());
  }
  return run_foreground(command, context, bash_time_limit(input), stop);
}

}  // namespace velmo::tools
