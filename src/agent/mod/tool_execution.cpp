// Where a tool call that the gate let through becomes work: the name picks the built tool, which
// runs on the turn's thread with the turn's project, stamps and task tables.
#include "agent/mod/tool_call.hpp"

#include "agent/browser/browser_tool.hpp"
#include "agent/mod/agent_run.hpp"
#include "agent/mod/computer_tool.hpp"
#include "agent/mod/mcp_tool_cell.hpp"
#include "agent/mod/permissions.hpp"
#include "agent/mod/todo_write.hpp"
#include "agent/mod/turn_context.hpp"
#include "agent/mod/turn_host.hpp"
#include "agent/tools/background_tasks.hpp"
#include "agent/tools/bash_tool.hpp"
#include "agent/tools/change_record.hpp"
#include "agent/tools/edit_tool.hpp"
#include "agent/tools/file_stamps.hpp"
#include "agent/tools/glob_tool.hpp"
#include "agent/tools/grep_tool.hpp"
#include "agent/tools/project_files.hpp"
#include "agent/tools/read_tool.hpp"
#include "agent/tools/remote_context.hpp"
#include "agent/tools/remote_search.hpp"
#include "agent/tools/url_host.hpp"
#include "agent/tools/web_fetch.hpp"
#include "agent/tools/write_tool.hpp"
#include "extensions/skills.hpp"
#include "site/url.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cassert>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace velmo {

namespace {
namespace dispatch {

using tools::ToolOutput;

// The names a no-such-tool text shows at most: the closest ones, so that many MCP tools do not
// make it grow.
constexpr std::size_t kShownToolNames = 16;

// The edit distance of two names, by bytes, letters compared without case.
std::size_t name_distance(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace dispatch
}  // namespace

std::string no_such_tool_text(std::string_view name, std::span<const std::string> offered) {
  std::vector<std::string_view> shown(offered.begin(), offered.end());
  if (shown.size() > dispatch::kShownToolNames) {
    // A name cut to the length of the one asked for counts as close as the name itself.
    const auto distance = [&](std::string_view tool) {
      return std::min(dispatch::name_distance(name, tool),
                      dispatch::name_distance(name, tool.substr(0, std::min(tool.size(), name.size()))));
    };
    std::ranges::stable_sort(shown, {}, distance);
    shown.resize(dispatch::kShownToolNames);
  }
  std::string text = fmt::format("Нет инструмента «{}». Есть: {}", name, fmt::join(shown, ", "));
  if (offered.size() > shown.size())
    text += fmt::format(" и ещё {} — все они в списке инструментов", offered.size() - shown.size());
  return text + ".";
}

namespace {
namespace dispatch {

// Where Write and Edit note their changes so that undo can take them back; none without a data
// folder.
std::optional<tools::ChangeNote> change_note(const TurnContext& context, const std::string& call_id) {
  if (context.data_dir.empty()) return std::nullopt;
  return tools::ChangeNote{tools::change_record_path(context.data_dir, context.chat_id), call_id};
}

ToolOutput write_prepared(TurnContext& context, const std::string& call_id, Result<tools::FileChange> change) {
  if (!change) return tools::tool_error_result(change.error());
  std::optional<tools::ChangeNote> note = change_note(context, call_id);
  return tools::run_write_tool(std::move(*change), *context.project_files, *context.file_stamps,
                               note ? &*note : nullptr);
}

ToolOutput run_read(TurnContext& context, const nlohmann::json& input, std::stop_token stop) {
  tools::ReadContext read{*context.project_files, *context.file_stamps, context.vision || context.provider_is_service,
                          context.attachments_dir};
  return tools::read_tool_call(input, read, stop);
}

// Where the turn's shell commands run: the remote project's folder (the probe's path), else the
// local one.
ProjectPlace shell_place(const TurnContext& context) {
  if (context.remote) return context.remote->place;
  return context.project_folder;
}

ToolOutput run_bash(TurnContext& context, TurnHost& host, Guarded<LiveReply>& live, const std::string& call_id,
                    const nlohmann::json& input, std::stop_token stop) {
  tools::ShellToolContext shell{
      .project = shell_place(context),
      .output =
          [&](std::string_view chunk) {
            stream_tool_output(live, call_id, host, context.chat_id, context.msg_id, chunk);
          },
      .reply_tasks = context.background_tasks,
      .running_tasks = context.running_tasks,
  };
  return tools::bash_tool_call(input, shell, stop);
}

// Loads a skill of the turn's list: its instructions, with the name asked for as meta.
ToolOutput run_skill(const TurnContext& context, const nlohmann::json& input) {
  const nlohmann::json* asked = nullptr;
  if (auto found = input.find("skill"); input.is_object() && found != input.end()) asked = &*found;
  const std::string_view name = asked && asked->is_string() ? asked->get_ref<const std::string&>() : std::string_view();
  Result<std::string> text = run_skill_tool(context.skills, name);
  if (!text) return tools::tool_error_result(text.error());
  ToolOutput output = tools::tool_text_result(*text);
  output.meta = nlohmann::ordered_json::object();
  output.meta["skill"] = asked ? nlohmann::ordered_json(*asked) : nlohmann::ordered_json(nullptr);
  return output;
}

// Whether the host of a page the browser landed on is this machine or an internal network, as
// WebFetch's addresses judge it.
bool landed_internal(const TurnContext& context, const std::string& url, std::stop_token stop) {
  const std::optional<Url> parsed = parse_url(url);
  if (!parsed || !parsed->host) return true;
  return tools::host_is_internal(*parsed->host, tools::url_port(*parsed), context.web_fetch.addresses, stop);
}

// What the turn's mode and rules let the browser show and save.
BrowserGate browser_gate(const TurnContext& context, std::stop_token stop) {
  const PermissionMode mode = context.mode ? context.mode->get() : context.start_mode;
  return BrowserGate{
      .may_show =
          [&context, mode, stop](const std::string& url) {
            return browser_may_land(mode, url, context.allow_rules,
                                    [&] { return landed_internal(context, url, stop); });
          },
      .downloads = mode == PermissionMode::bypass,
  };
}

// The chat's tab in the program's browser; a page picture goes to a model that sees pictures,
// and its file is then removed: the result holds the picture.
ToolOutput run_browser(const TurnContext& context, const nlohmann::json& input, std::stop_token stop) {
  if (!context.browser) return tools::tool_error_result("браузер недоступен");
  ToolOutput output = run_browser_tool(*context.browser, context.chat_id, input, browser_gate(context, stop), stop);
  if (output.is_error || !context.vision || !output.meta.is_object()) return output;
  auto image = output.meta.find("image");
  if (image == output.meta.end() || !image->is_string()) return output;
  const std::filesystem::path file = image->get<std::string>();
  Result<PagePicture> picture = save_page_screenshot(context.attachments_dir, file);
  if (!picture) return output;
  output.text = fmt::format("{} Снимок {}×{} приложен ниже.", output.text, picture->width, picture->height);
  output.image = std::move(picture->attachment);
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  return output;
}

}  // namespace dispatch
}  // namespace

tools::ToolOutput execute_tool(TurnContext& context, TurnHost& host, Guarded<LiveReply>& live,
                               const std::string& call_id, std::string_view name, const nlohmann::json& input,
                               std::stop_token stop) {
  assert(context.project_files && context.file_stamps && context.background_tasks &&
         "a turn's context has its project, stamps and tasks");
  // The names by length, as the catalogue of built-in tools has them.
  switch (name.size()) {
    case 4:
      if (name == "Read") return dispatch::run_read(context, input, stop);
      // A remote project is searched on its target.
      if (name == "Glob")
        return context.remote ? tools::remote_glob_call(input, *context.remote, stop)
                              : tools::glob_tool_call(input, context.project_folder, stop);
      if (name == "Grep")
        return context.remote ? tools::remote_grep_call(input, *context.remote, stop)
                              : tools::grep_tool_call(input, context.project_folder, stop);
      if (name == "Edit")
        return dispatch::write_prepared(
            context, call_id, tools::run_edit_tool(input, *context.project_files, *context.file_stamps, stop));
      if (name == "Bash") return dispatch::run_bash(context, host, live, call_id, input, stop);
      break;
    case 5:
      if (name == "Write")
        return dispatch::write_prepared(
            context, call_id, tools::prepare_write_change(input, *context.project_files, *context.file_stamps, stop));
      if (name == "Skill") return dispatch::run_skill(context, input);
      break;
    case 7:
      if (name == "Browser") return dispatch::run_browser(context, input, stop);
      break;
    case 8:
      if (name == "TaskStop") return tools::task_stop_call(input, *context.background_tasks);
      if (name == "Computer") return computer_tool_call(context, input, stop);
      if (name == "WebFetch") return tools::web_fetch_call(input, stop, context.web_fetch);
      break;
    case 9:
      if (name == "TodoWrite") return run_todo_write(host, input);
      break;
    case 10:
      if (name == "TaskOutput") return tools::task_output_call(input, *context.background_tasks, stop);
      break;
    default: break;
  }
  if (name.size() >= 5 && name.starts_with("mcp__")) return mcp_tool_call(context, name, input, stop);
  static const std::vector<std::string> kBuiltInNames = {"Bash", "TaskOutput", "TaskStop", "Read", "Glob", "Grep",
                                                        "Write", "Edit", "TodoWrite", "AskUserQuestion"};
  return tools::tool_error_result(no_such_tool_text(name, context.offered_tools.value_or(kBuiltInNames)));
}

}  // namespace velmo
