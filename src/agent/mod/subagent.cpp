// The Agent tool's subagents: their kinds, their narrowed context, the host that shows their
// progress in the parent's call, and the run that turns their reply into the call's result.
#include "agent/mod/subagent.hpp"

#include "agent/mod/agent_run.hpp"
#include "agent/mod/environment_note.hpp"
#include "agent/mod/permissions.hpp"
#include "agent/mod/turn_context.hpp"
#include "agent/mod/turn_loop.hpp"
#include "agent/tools/tool_result.hpp"
#include "common/unicode.hpp"
#include "extensions/subagents.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <variant>

namespace velmo {

namespace {
namespace subagents {

using nlohmann::json;
using tools::ToolOutput;

// Sent with kExploreTools, which holds no Write or Edit but does hold Bash, so it is this text
// that keeps commands to reading.
constexpr std::string_view kExploreInstruction =
    "Ты — субагент-исследователь приложения «Вельмо». Твоя задача — найти и прочитать нужное (Read, Glob, Grep, при "
    "необходимости — команды только для чтения) и вернуть точный отчёт: что нашёл, где (пути и строки), выводы. "
    "Ничего не меняй.";
// The closing report it asks for matters to the code: report_of takes the last text block that
// isn't blank as the result of the call.
constexpr std::string_view kGeneralInstruction =
    "Ты — субагент приложения «Вельмо». Выполни задачу сам, шаг за шагом, инструментами; в конце верни короткий "
    "отчёт: что сделано, что изменено (пути), что осталось или не получилось.";

constexpr std::array<std::string_view, 6> kExploreTools = {"Read", "Glob", "Grep", "Bash", "TaskOutput", "WebFetch"};
// Also the order in which a user's subagent gets the tools its list names.
constexpr std::array<std::string_view, 13> kGeneralTools = {
    "Bash", "TaskOutput",      "TaskStop", "Read",  "Glob",     "Grep",   "Write",
    "Edit", "TodoWrite", "AskUserQuestion", "Skill", "WebFetch", "Browser"};

constexpr std::string_view kNoNesting = "Субагент не может запускать своих субагентов — сделай задачу сам.";
constexpr std::string_view kNoPrompt = "не задано поле «prompt»";
constexpr std::string_view kNoReport = "Субагент закончил без отчёта.";
// Formatted through fmt::runtime, so its placeholder isn't checked at compile time: keep exactly
// one, for the error of run_turn. A second one would throw when a subagent fails.
constexpr std::string_view kFailed = "Субагент остановился с ошибкой: {}";

// The largest context window a subagent on its own model assumes.
constexpr std::uint64_t kSubagentModelWindow = 128000;

template <std::size_t N>
std::vector<std::string> names(const std::array<std::string_view, N>& list) {
  // The iterators don't convert to std::string, so the braces choose the vector's range
  // constructor, which builds an owned string from each view.
  return {list.begin(), list.end()};
}

// The general-purpose tools that `listed` names, in the general-purpose order; all of them for
// an empty list, none for a list that names none of them.
std::vector<std::string> user_subagent_tools(const std::vector<std::string>& listed) {
  if (listed.empty()) return names(kGeneralTools);
  std::vector<std::string> tools;
  // Walking the fixed list instead of `listed` sets the order and drops unknown and repeated
  // names: {"Write", "Foo", "Read", "Write"} gives {"Read", "Write"}.
  for (std::string_view tool : kGeneralTools)
    if (std::ranges::find(listed, tool) != listed.end()) tools.emplace_back(tool);
  return tools;
}

// The view points into `value`'s own string, so it holds only while that json lives unchanged. A
// value that is no object, a missing key and a member of another type all give nullopt.
std::optional<std::string_view> text_member(const json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto found = value.find(key);
  if (found == value.end() || !found->is_string()) return std::nullopt;
  return std::string_view(found->get_ref<const std::string&>());
}

// "→ {} {}\n" of a server tool's name and the first member of its input, when each is a text.
std::string server_call_line(const json& block) {
  std::string_view value;
  if (auto input = block.find("input"); input != block.end() && input->is_object() && !input->empty()) {
    // A json object keeps its keys sorted, so this is the alphabetically first member, not the
    // first one written. With {"query": "x", "limit": 5} it is "limit", whose 5 is no text, and
    // the line shows the name alone. The empty() test above keeps begin() from being read on an
    // object without members.
    const json& first = input->begin().value();
    if (first.is_string()) value = first.get_ref<const std::string&>();
  }
  return fmt::format("→ {} {}\n", text_member(block, "name").value_or(""), value);
}

// The report: the last text block that says something, trimmed.
std::optional<std::string> report_of(const std::vector<json>& blocks) {
  // Going backwards skips the remarks made between tool calls. Blank blocks are passed over too:
  // "Found a.cpp", a tool call and then "  " give "Found a.cpp".
  for (auto block = blocks.rbegin(); block != blocks.rend(); ++block) {
    if (text_member(*block, "type") != "text") continue;
    const std::string_view text = trim_unicode(text_member(*block, "text").value_or(""));
    if (!text.empty()) return std::string(text);
  }
  return std::nullopt;
}

// Counts "tool_use" blocks only. A "server_tool_use" block gets a progress line from
// SubagentTurnHost::emit but isn't part of this number.
std::size_t tool_call_count(const std::vector<json>& blocks) {
  return static_cast<std::size_t>(
      std::ranges::count_if(blocks, [](const json& block) { return text_member(block, "type") == "tool_use"; }));
}

}  // namespace subagents
}  // namespace

SubagentKind subagent_kind(std::span<const SubagentDef> defined, std::string_view type) {
  using namespace subagents;
  // The comparison is exact and case-sensitive, and it comes first, so a user's subagent named
  // "Explore" replaces the built-in one.
  if (auto own = std::ranges::find(defined, type, &SubagentDef::name); own != defined.end())
    return {own->name, std::string(trim_unicode(own->prompt)), user_subagent_tools(own->tools)};
  // "Code-Explorer" becomes "code-explorer" and matches. A type that nothing recognises falls
  // through to general-purpose instead of failing the call.
  if (unicode_lower(type).find("explore") != std::string::npos)
    return {"Explore", std::string(kExploreInstruction), names(kExploreTools)};
  return {"general-purpose", std::string(kGeneralInstruction), names(kGeneralTools)};
}

TurnContext subagent_context(const TurnContext& parent, std::string task, std::string system,
                             std::vector<std::string> allowed_tools) {
  // Starts from a default context and copies field by field, so a field added to TurnContext keeps
  // its default in subagents until it is copied here.
  TurnContext context;
  context.step_limit = kSubagentStepLimit;
  context.chat_id = parent.chat_id;
  context.msg_id = parent.msg_id;
  context.http = parent.http;
  // The model, its provider and provider_is_service switch together: the sink takes the key to
  // mask and the choice to reword errors from the last two, so mixing the parent's with the
  // subagent's would treat errors by the wrong provider.
  if (parent.subagent_model) {
    context.model = parent.subagent_model->model;
    context.provider = parent.subagent_model->provider;
    context.provider_is_service = parent.subagent_model->provider_is_service;
    context.reasoning = false;
    // The parent's window stays a ceiling: 200000 becomes 128000, while 32000 stays 32000.
    context.context_window = std::min(parent.context_window, subagents::kSubagentModelWindow);
  } else {
    context.model = parent.model;
    context.provider = parent.provider;
    context.provider_is_service = parent.provider_is_service;
    context.reasoning = parent.reasoning;
    context.context_window = parent.context_window;
  }
  context.web_search = parent.web_search;
  context.vision = parent.vision;
  context.history = {ChatMessage{"user", std::move(task), {}, {}}};
  if (parent.instructions) system += "\n\n" + *parent.instructions;
  context.system = std::move(system);
  context.instructions = parent.instructions;
  // Setting this also marks the context as a subagent's: agent_tool_call refuses to nest whenever
  // it has a value. An empty list counts as a value, so a subagent left without tools is refused
  // as well.
  context.allowed_tools = std::move(allowed_tools);
  context.mode = parent.mode;
  context.start_mode = parent.start_mode;
  context.project_folder = parent.project_folder;
  context.project_files = parent.project_files;
  context.remote = parent.remote;
  // A copy: rules added during the subagent's turn reach the parent's context through the merge at
  // the end of agent_tool_call.
  context.allow_rules = parent.allow_rules;
  context.skills = parent.skills;
  context.attachments_dir = parent.attachments_dir;
  context.data_dir = parent.data_dir;
  context.hooks = parent.hooks;
  context.file_stamps = parent.file_stamps;
  context.background_tasks = parent.background_tasks;
  context.running_tasks = parent.running_tasks;
  context.web_fetch = parent.web_fetch;
  context.browser = parent.browser;  // the same tab: the tab key is the chat's
  // Left out: a compaction request, the user's subagents (no nesting) and the subagent model.
  return context;
}

SubagentTurnHost::SubagentTurnHost(std::string chat_id, std::string msg_id, std::string call_id, TurnHost& parent,
                                   SubagentLines lines)
    : m_chat_id(std::move(chat_id)),
      m_msg_id(std::move(msg_id)),
      m_call_id(std::move(call_id)),
      m_parent(parent),
      m_lines(std::move(lines)) {}

void SubagentTurnHost::emit(const AgentEvent& event) {
  if (const auto* ask = std::get_if<agent_event::Ask>(&event)) {
    // Rebuilt with this host's ids, so that the question appears under the parent's message.
    m_parent.emit(agent_event::Ask{m_chat_id, m_msg_id, ask->request});
    return;
  }
  const auto* block = std::get_if<agent_event::Block>(&event);
  // Text, reasoning, token counts and the other events end here; the parent learns of them from
  // the finished reply in run_subagent.
  if (!block) return;
  const std::optional<std::string_view> type = subagents::text_member(*block->block, "type");
  std::string line;
  if (type == "tool_use") {
    line = fmt::format("→ {}\n", summarize_tool_call(*block->block));
  } else if (type == "server_tool_use") {
    line = subagents::server_call_line(*block->block);
  } else {
    // Other blocks, such as a server tool's results, make no line.
    return;
  }
  if (m_lines) {
    // The callback gets a view of a local string, so it must copy what it keeps. A line takes one
    // route only, the callback or the parent's event.
    m_lines(line);
  } else {
    m_parent.emit(agent_event::Output{m_chat_id, m_msg_id, m_call_id, std::move(line)});
  }
}

// Saves nothing: this turn runs under the parent's message id, and its blocks reach the parent in
// the meta that run_subagent fills.
void SubagentTurnHost::save_message(const LiveReply&, const std::string&, const std::optional<std::string>&) {}

Reply SubagentTurnHost::ask(const std::string& id, const nlohmann::json& request, std::stop_token token,
                            const std::function<void()>& asked) {
  // The id goes up unchanged, so an answer given to either host's resolve_request finds the same
  // request.
  return m_parent.ask(id, request, std::move(token), asked);
}

// The subagent's requests wait in the parent's host, which settles them as it settles its own.
bool SubagentTurnHost::resolve_request(const std::string& id, Reply reply) {
  return m_parent.resolve_request(id, std::move(reply));
}

void SubagentTurnHost::allow_always(const std::string& rule) { m_parent.allow_always(rule); }

void SubagentTurnHost::set_todos(const nlohmann::json&) {}

void SubagentTurnHost::login_expired() { m_parent.login_expired(); }

std::vector<std::string> SubagentTurnHost::take_steering() { return {}; }

// False keeps cut_for_steering from stopping the subagent's stream; what the user adds stays
// queued with the parent's host.
bool SubagentTurnHost::has_steering() { return false; }

tools::ToolOutput run_subagent(TurnContext& context, const TurnContext& parent, TurnHost& parent_host,
                               const std::string& call_id, const std::string& kind,
                               const ModelRequestTimings& timings, std::stop_token stop, SubagentLines lines) {
  using namespace subagents;
  SubagentTurnHost host(parent.chat_id, parent.msg_id, call_id, parent_host, std::move(lines));
  Guarded<LiveReply> live;
  const Status ended = run_turn(context, host, live, timings, std::move(stop));
  // The turn is over, so its reply is moved out once and read below without the lock.
  const LiveReply reply = std::move(*live.lock());

  ToolOutput output;
  // A failure wins over any text already written; that text still reaches the meta through
  // "steps".
  if (!ended) {
    output = tools::tool_error_result(fmt::format(fmt::runtime(kFailed), ended.error()));
  } else if (std::optional<std::string> report = report_of(reply.blocks)) {
    output = tools::tool_text_result(*report);
  } else {
    output = tools::tool_error_result(kNoReport);
  }
  // Filled for all three outcomes, so a failed run keeps its blocks and token counts too.
  output.meta = nlohmann::ordered_json::object();
  output.meta["steps"] = reply.blocks;
  output.meta["calls"] = tool_call_count(reply.blocks);
  output.meta["input"] = reply.input;
  output.meta["output"] = reply.output;
  output.meta["type"] = kind;
  // The key is present either way, null when the subagent ran on the parent's model.
  output.meta["model"] = context.model != parent.model ? nlohmann::ordered_json(context.model) : nullptr;
  return output;
}

tools::ToolOutput agent_tool_call(TurnContext& context, TurnHost& host, Guarded<LiveReply>& live,
                                  const std::string& call_id, const nlohmann::json& input,
                                  const ModelRequestTimings& timings, std::stop_token stop) {
  using namespace subagents;
  // Checked before the call is announced, so a refused nested call leaves `running` untouched and
  // emits nothing.
  if (context.allowed_tools) return tools::tool_error_result(kNoNesting);
  // The temporary lock ends with this statement, before the host is told.
  live.lock()->running = call_id;
  host.emit(agent_event::Running{context.chat_id, context.msg_id, call_id});

  const std::optional<std::string_view> prompt = text_member(input, "prompt");
  // Blanks are trimmed for this test only; the subagent receives the prompt as written.
  if (!prompt || trim_unicode(*prompt).empty()) return tools::tool_error_result(kNoPrompt);
  const SubagentKind kind =
      subagent_kind(context.subagents, text_member(input, "subagent_type").value_or("general-purpose"));

  std::string system =
      fmt::format("{}\n\n{}", kind.instruction, environment_note(context, context.start_mode));
  TurnContext subagent = subagent_context(context, std::string(*prompt), std::move(system), kind.tools);
  // Captures by reference, which holds because run_subagent returns only after the nested turn has
  // ended.
  const auto lines = [&](std::string_view line) {
    stream_tool_output(live, call_id, host, context.chat_id, context.msg_id, line);
  };
  ToolOutput output = run_subagent(subagent, context, host, call_id, kind.name, timings, std::move(stop), lines);
  {
    auto reply = live.lock();
    // A subagent that called no tools has no entry here, and then "lines" is left out.
    if (auto kept = reply->outputs.find(call_id); kept != reply->outputs.end()) {
      output.meta["lines"] = kept->second.text();
      if (kept->second.skipped() > 0) output.meta["linesSkipped"] = kept->second.skipped();
    }
  }
  // What the user allowed always inside the subagent holds for the rest of this turn too.
  for (std::string& rule : subagent.allow_rules)
    if (std::ranges::find(context.allow_rules, rule) == context.allow_rules.end())
      context.allow_rules.push_back(std::move(rule));
  return output;
}

}  // namespace velmo
