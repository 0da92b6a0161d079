// Where a tool call that the gate let through becomes work: the name picks the built tool, which
// runs on the turn's thread with the turn's project, stamps and task tables.
#include "agent/mod/tool_call.hpp"

#include "agent/browser/browser_tool.hpp"
#include "agent/mod/agent_run.hpp"
#include "agent/mod/computer_tool.hpp"
#include "agent/mod/mcp_tool_cell.hpp"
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
#include "agent/tools/web_fetch.hpp"
#include "agent/tools/write_tool.hpp"
#include "extensions/skills.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cassert>
#include <optional>

namespace velmo {

namespace {
namespace dispatch {

using tools::ToolOutput;

ToolOutput no_such_tool(std::string_view name) {
  return tools::tool_error_result(fmt::format(
      "Нет инструмента «{}». Есть: Bash, TaskOutput, TaskStop, Read, Glob, Grep, Write, Edit, TodoWrite, "
      "AskUserQuestion.",
      name));
}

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

ToolOutput run_bash(TurnContext& context, TurnHost& host, Guarded<LiveReply>& live, const std::string& call_id,
                    const nlohmann::json& input, std::stop_token stop) {
  tools::ShellToolContext shell{
      .project = context.project_folder,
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

// The chat's tab in the program's browser; a page picture goes to a model that sees pictures.
ToolOutput run_browser(const TurnContext& context, const nlohmann::json& input, std::stop_token stop) {
  if (!context.browser) return tools::tool_error_result("браузер недоступен");
  ToolOutput output = run_browser_tool(*context.browser, context.chat_id, input, stop);
  if (output.is_error || !context.vision || !output.meta.is_object()) return output;
  auto image = output.meta.find("image");
  if (image == output.meta.end() || !image->is_string()) return output;
  Result<PagePicture> picture = save_page_screenshot(context.attachments_dir, image->get<std::string>());
  if (!picture) return output;
  output.text = fmt::format("{} Снимок {}×{} приложен ниже.", output.text, picture->width, picture->height);
  output.image = std::move(picture->attachment);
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
      if (name == "Glob") return tools::glob_tool_call(input, context.project_folder, stop);
      if (name == "Grep") return tools::grep_tool_call(input, context.project_folder, stop);
      if (name == "Edit")
        return dispatch::write_prepared(context, call_id,
                                        tools::run_edit_tool(input, *context.project_files, *context.file_stamps));
      if (name == "Bash") return dispatch::run_bash(context, host, live, call_id, input, stop);
      break;
    case 5:
      if (name == "Write")
        return dispatch::write_prepared(
            context, call_id, tools::prepare_write_change(input, *context.project_files, *context.file_stamps));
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
  return dispatch::no_such_tool(name);
}

}  // namespace velmo
