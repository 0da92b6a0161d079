// The gate between the model and the tools: the user's questions and plan approval answered
// here, the Agent tool handed to a subagent, every other call judged by the permission rules,
// asked about when they say so (while a change of the run's mode may settle the question), passed
// through the hooks, and run.
#include "agent/mod/tool_call.hpp"

#include "agent/guard/guard.hpp"
#include "agent/mod/agent_run.hpp"
#include "agent/mod/mcp_tool_cell.hpp"
#include "agent/mod/permissions.hpp"
#include "agent/mod/subagent.hpp"
#include "agent/mod/turn_context.hpp"
#include "agent/mod/turn_hooks.hpp"
#include "agent/mod/turn_host.hpp"
#include "agent/mod/turn_step.hpp"
#include "agent/tools/edit_tool.hpp"
#include "agent/tools/project_files.hpp"
#include "agent/tools/tool_result.hpp"
#include "agent/tools/unified_diff.hpp"
#include "agent/tools/write_tool.hpp"
#include "common/unicode.hpp"
#include "runtime/task.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cassert>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

namespace velmo {

namespace {
namespace gate {

using nlohmann::json;
using tools::ToolOutput;
using Kind = PermissionDecision::Kind;

void throw_if_stopped(const std::stop_token& stop) {
  if (stop.stop_requested()) throw rt::Cancelled();
}

// An error result that says the user (or a hook) refused the call.
ToolOutput refused(std::string_view text, bool by_hook = false) {
  ToolOutput output = tools::tool_error_result(text);
  output.meta = nlohmann::ordered_json::object();
  output.meta["denied"] = true;
  if (by_hook) output.meta["hook"] = true;
  return output;
}

const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

std::optional<std::string_view> text_member(const json& value, std::string_view key) {
  const json* found = member(value, key);
  if (!found || !found->is_string()) return std::nullopt;
  return std::string_view(found->get_ref<const std::string&>());
}

// The trimmed note of an answer, when it says something.
std::optional<std::string_view> answer_note(const Reply& reply) {
  if (!reply.note) return std::nullopt;
  std::string_view note = trim_unicode(*reply.note);
  if (note.empty()) return std::nullopt;
  return note;
}

// Arguments that the model did not send as a JSON object reach the gate as {"__invalid_json": raw}.
std::optional<ToolOutput> invalid_arguments(const json& input) {
  const json* raw = member(input, "__invalid_json");
  if (!raw) return std::nullopt;
  return tools::tool_error_result(
      fmt::format("Аргументы вызова — не JSON-объект; повтори вызов с правильным JSON. Получено: {}",
                  raw->is_string() ? raw->get_ref<const std::string&>() : std::string()));
}

// The user's answer to one question: a text as it is, the texts of a list joined.
std::string question_answer(const json& answers, std::string_view question) {
  const json* answer = member(answers, question);
  if (answer && answer->is_string()) return answer->get<std::string>();
  if (!answer || !answer->is_array()) return "(нет ответа)";
  std::vector<std::string> picked;
  for (const json& item : *answer) {
    if (item.is_string()) picked.push_back(item.get<std::string>());
  }
  return fmt::format("{}", fmt::join(picked, ", "));
}

ToolOutput ask_user_question(TurnHost& host, const ToolCall& call, const json& input, std::stop_token stop) {
  const json* questions = member(input, "questions");
  if (!questions || !questions->is_array() || questions->empty())
    return tools::tool_error_result("не заданы вопросы (questions)");
  Reply reply = host.ask(call.id, json{{"id", call.id}, {"tool", "AskUserQuestion"}, {"input", input}}, stop);
  throw_if_stopped(stop);
  if (reply.decision == "deny" || !reply.answers || (*reply.answers)->is_null())
    return refused("Пользователь не стал отвечать. Продолжай по своему усмотрению или спроси иначе.");
  const json& answers = **reply.answers;
  std::string text = "Ответы пользователя:\n";
  for (const json& question : *questions) {
    std::string_view asked = text_member(question, "question").value_or("");
    text += fmt::format("— {}: {}\n", asked, question_answer(answers, asked));
  }
  ToolOutput output = tools::tool_text_result(text);
  output.meta = nlohmann::ordered_json::object();
  output.meta["answers"] = answers;
  return output;
}

// A plan leaves plan mode only by the user's approval: a refusal, and an ask that ended without
// any answer, keep the mode.
ToolOutput exit_plan_mode(TurnContext& context, TurnHost& host, const ToolCall& call, const json& input,
                          PermissionMode mode, std::stop_token stop) {
  if (mode != PermissionMode::plan)
    return tools::tool_error_result("Режим плана уже выключен — просто выполняй работу.");
  std::optional<std::string_view> plan = text_member(input, "plan");
  if (!plan || trim_unicode(*plan).empty()) return tools::tool_error_result("не задан план (plan)");
  Reply reply =
      host.ask(call.id, json{{"id", call.id}, {"tool", "ExitPlanMode"}, {"input", {{"plan", *plan}}}}, stop);
  throw_if_stopped(stop);
  if (reply.decision == "deny" || reply.decision.empty()) {
    if (auto note = answer_note(reply)) return refused(fmt::format("Пользователь просит доработать план: {}", *note));
    return refused("Пользователь не одобрил план. Спроси, что поменять.");
  }
  std::optional<std::string_view> chosen = reply.answers ? text_member(**reply.answers, "mode") : std::nullopt;
  PermissionMode next = parse_permission_mode(chosen.value_or("default"));
  if (next == PermissionMode::plan) next = PermissionMode::default_mode;
  context.mode->set(next);
  host.emit(agent_event::Mode{context.chat_id, next});
  ToolOutput output = tools::tool_text_result(fmt::format(
      "План одобрен, режим «{}». Выполняй его по шагам, веди TodoWrite, в конце коротко отчитайся.", mode_label(next)));
  output.meta = nlohmann::ordered_json::object();
  output.meta["mode"] = wire_name(next);
  return output;
}

bool is_change_tool(std::string_view name) { return name == "Write" || name == "Edit"; }

// The change a Write or Edit would make, worked out without writing (a document is read for
// it), or why it cannot be made. A stop ends a document's reading at once.
Result<tools::FileChange> prepare_change(TurnContext& context, std::string_view name, const json& input,
                                         std::stop_token stop) {
  const tools::ProjectFiles& files = *context.project_files;
  Result<tools::FileChange> change = name == "Write"
                                         ? tools::prepare_write_change(input, files, *context.file_stamps, stop)
                                         : tools::run_edit_tool(input, files, *context.file_stamps, stop);
  throw_if_stopped(stop);
  return change;
}

bool is_file_tool(std::string_view name) {
  return name == "Read" || name == "Glob" || name == "Grep" || name == "Edit" || name == "Write";
}

PermissionDecision judge(const TurnContext& context, std::string_view name, const json& input, PermissionMode mode,
                         const McpTool* mcp = nullptr) {
  return judge_tool_call(JudgedCall{mcp, name, input, *context.project_files, context.data_dir}, mode,
                         context.allow_rules);
}

// What the guard finds in a call: an MCP tool's one finding, or the command guard's.
guard::Findings call_findings(const TurnContext& context, const ToolCall& call, const json& input,
                              PermissionMode mode, const McpTool* mcp) {
  if (mode != PermissionMode::guarded) return {};
  if (mcp) return {guard::GuardFinding("внешний инструмент может что-то менять")};
  return guard::guard_tool_call(call.name, input, *context.project_files, context.allow_rules, context.data_dir);
}

// The risk the user is shown with an approval: in guarded mode the findings the call is judged
// by; in the other modes the command guard's findings all the same, shown only, so that a
// harmless-sounding description never hides a risky command. An MCP tool has none outside guarded
// mode: every call of it asks there.
guard::Findings shown_findings(const TurnContext& context, const ToolCall& call, const json& input,
                               PermissionMode mode, const McpTool* mcp, const guard::Findings& judged) {
  if (mode == PermissionMode::guarded || mcp) return judged;
  return guard::guard_tool_call(call.name, input, *context.project_files, context.allow_rules, context.data_dir);
}

// The answer to an approval request, and the decision that a change of the mode settled it with
// while it waited.
struct ApprovalWait {
  Reply reply;
  std::optional<PermissionDecision> settled;
};

// Asks the host and waits for the answer. Once the request waits, a watcher of its own judges the
// call again at every change of the run's mode after version `since` (a change in between is seen
// at once); when that judgement is no longer Ask it settles the request through the host, which
// ends the wait, unless the user answered first. The watcher ends with the wait.
ApprovalWait await_approval(TurnHost& host, const std::string& id, const json& request,
                            const rt::Watch<PermissionMode>& mode, std::uint64_t since,
                            const std::function<PermissionDecision(PermissionMode)>& rejudge, std::stop_token stop) {
  ApprovalWait wait;
  std::optional<std::jthread> watcher;
  const auto watch = [&](std::stop_token own) {
    for (std::uint64_t version = since;;) {
      auto changed = mode.wait_changed(version, own);
      if (!changed) return;
      version = changed->version;
      PermissionDecision decision = rejudge(changed->value);
      if (decision.kind == Kind::ask) continue;
      const bool allowed = decision.kind == Kind::allow;
      // The first answer wins: one the user gave before this settles nothing.
      if (host.resolve_request(id, Reply{allowed ? "allow" : "deny", std::nullopt, std::nullopt}))
        wait.settled = std::move(decision);
      return;
    }
  };
  wait.reply = host.ask(id, request, stop, [&] { watcher.emplace(watch); });
  if (watcher) {
    watcher->request_stop();
    watcher->join();
  }
  return wait;
}

// The approval of a call the rules ask about; none when the call may run, else the refusal.
std::optional<ToolOutput> approve(TurnContext& context, TurnHost& host, const ToolCall& call, const json& input,
                                  rt::Watch<PermissionMode>::Snapshot mode, const std::optional<json>& preview,
                                  std::stop_token stop, const McpTool* mcp = nullptr) {
  const guard::Findings findings = call_findings(context, call, input, mode.value, mcp);
  std::optional<std::string> why;
  if (!findings.empty()) why = fmt::format("{}", fmt::join(findings, "; "));
  // A file tool's "always" covers the project or the one file, never a whole category of the guard;
  // a Browser finding is about one address or scripts: its own rule names exactly that.
  const JudgedCall judged{mcp, call.name, input, *context.project_files, context.data_dir};
  std::optional<std::string> rule = findings.empty() || mcp || is_file_tool(call.name) || call.name == "Browser"
                                        ? allow_rule_for_call(judged)
                                        : std::optional(guard::guard_pattern(findings));

  json request = {{"id", call.id}, {"tool", call.name}, {"input", input}, {"cwd", context.project_folder.string()}};
  if (preview) request["preview"] = *preview;
  if (mcp) request["mcp"] = {{"server", mcp->server}, {"tool", mcp->name}, {"description", mcp->description}};
  if (const guard::Findings shown = shown_findings(context, call, input, mode.value, mcp, findings); !shown.empty())
    request["why"] = fmt::format("{}", fmt::join(shown, "; "));
  if (rule) {
    request["rule"] = *rule;
    // An MCP tool's rule is its exposed name, shortened when long: the words name the tool as its
    // server does.
    request["allows"] = mcp ? fmt::format("инструмент «{}» сервера «{}»", mcp->name, mcp->server)
                            : describe_allow_rule(*rule);
  }

  auto rejudge = [&](PermissionMode changed) { return judge(context, call.name, input, changed, mcp); };
  ApprovalWait wait = await_approval(host, call.id, request, *context.mode, mode.version, rejudge, stop);
  throw_if_stopped(stop);
  if (wait.settled && wait.settled->kind == Kind::deny) return refused(wait.settled->text);

  const std::string& decision = wait.reply.decision;
  if (decision == "always" && rule && !list_has_text(context.allow_rules, *rule)) {
    context.allow_rules.push_back(*rule);
    host.allow_always(*rule);
  }
  if (decision == "always" || decision == "allow") return std::nullopt;

  const std::string asked = why ? fmt::format(" (спрашивал: {})", *why) : std::string();
  if (auto note = answer_note(wait.reply))
    return refused(fmt::format("Пользователь не разрешил это действие{} и написал: {}", asked, *note));
  return refused(fmt::format(
      "Пользователь не разрешил это действие{}. Не повторяй его; спроси, как поступить, или предложи другой способ.",
      asked));
}

// Runs the hooks of `event` for the call; the refusal of the first hook that refused.
std::optional<std::string> run_tool_hooks(TurnContext& context, std::string_view event, const ToolCall& call,
                                          const json& extra, std::stop_token stop) {
  if (!context.hooks || !context.hooks->any(event, call.name)) return std::nullopt;
  const std::string cwd = context.project_folder.string();
  HookOutcome outcome =
      context.hooks->run(HookEvent{event, std::string_view(call.name), context.chat_id, cwd, extra}, stop);
  return std::move(outcome.deny);
}

// The approval when the judgement asks for it, and then the call itself between its hooks.
ToolOutput decided_call(TurnContext& context, TurnHost& host, Guarded<LiveReply>& live, const ToolCall& call,
                        const json& input, rt::Watch<PermissionMode>::Snapshot mode,
                        const PermissionDecision& decision, const std::optional<json>& preview, std::stop_token stop,
                        const McpTool* mcp = nullptr) {
  if (decision.kind == Kind::deny) return tools::tool_error_result(decision.text);
  if (decision.kind == Kind::ask) {
    if (auto refusal = approve(context, host, call, input, mode, preview, stop, mcp)) return std::move(*refusal);
  }

  if (auto deny = run_tool_hooks(context, "PreToolUse", call, {{"tool_name", call.name}, {"tool_input", input}}, stop))
    return refused(fmt::format("Хук запретил этот вызов: {}", *deny), true);
  throw_if_stopped(stop);

  live.lock()->running = call.id;
  host.emit(agent_event::Running{context.chat_id, context.msg_id, call.id});
  ToolOutput output = execute_tool(context, host, live, call.id, call.name, input, stop);
  throw_if_stopped(stop);

  const json after = {{"tool_name", call.name},
                      {"tool_input", input},
                      {"tool_response", {{"text", output.text}, {"is_error", output.is_error}}}};
  if (auto deny = run_tool_hooks(context, "PostToolUse", call, after, stop))
    output.text += fmt::format("\n\nХук после вызова: {}", *deny);
  return output;
}

// The judgement, the approval when it is asked for, and then the call itself between its hooks.
ToolOutput judged_call(TurnContext& context, TurnHost& host, Guarded<LiveReply>& live, const ToolCall& call,
                       const json& input, rt::Watch<PermissionMode>::Snapshot mode, std::stop_token stop,
                       const McpTool* mcp = nullptr) {
  PermissionDecision decision = judge(context, call.name, input, mode.value, mcp);
  return decided_call(context, host, live, call, input, mode, decision, std::nullopt, stop, mcp);
}

// An Edit that cannot be made says why, and its report may quote the file's lines: it goes back
// unasked only where a Read of the file would, otherwise only after the user approved the Edit.
ToolOutput failed_edit(TurnContext& context, TurnHost& host, const ToolCall& call, const json& input,
                       rt::Watch<PermissionMode>::Snapshot mode, std::string error, std::stop_token stop) {
  if (judge(context, "Read", input, mode.value).kind == Kind::allow) return tools::tool_error_result(error);
  PermissionDecision decision = judge(context, call.name, input, mode.value);
  if (decision.kind == Kind::deny) return tools::tool_error_result(decision.text);
  if (decision.kind == Kind::ask) {
    if (auto refusal = approve(context, host, call, input, mode, std::nullopt, stop)) return std::move(*refusal);
  }
  return tools::tool_error_result(error);
}

// A Write or Edit is judged before its file is read: a refused call never reads (or parses) it.
// One that may run, or that is asked about, has its change worked out first, so that a change
// that cannot be made ends the call unasked; the preview is built only for an ask.
ToolOutput change_call(TurnContext& context, TurnHost& host, Guarded<LiveReply>& live, const ToolCall& call,
                       const json& input, rt::Watch<PermissionMode>::Snapshot mode, std::stop_token stop) {
  PermissionDecision decision = judge(context, call.name, input, mode.value);
  if (decision.kind == Kind::deny) return tools::tool_error_result(decision.text);
  Result<tools::FileChange> change = prepare_change(context, call.name, input, stop);
  // The mode may have changed while the file was read: the call is judged by the mode now.
  if (rt::Watch<PermissionMode>::Snapshot now = context.mode->snapshot(); now.version != mode.version) {
    mode = now;
    decision = judge(context, call.name, input, mode.value);
    if (decision.kind == Kind::deny) return tools::tool_error_result(decision.text);
  }
  if (!change && call.name == "Write") return tools::tool_error_result(change.error());
  if (!change) return failed_edit(context, host, call, input, mode, std::move(change.error()), stop);
  std::optional<json> preview;
  if (decision.kind == Kind::ask) preview = json(tools::unified_diff(change->path, change->old_text, change->new_text));
  return decided_call(context, host, live, call, input, mode, decision, preview, stop);
}

}  // namespace gate
}  // namespace

tools::ToolOutput prepare_tool_call(TurnContext& context, TurnHost& host, Guarded<LiveReply>& live,
                                    const ToolCall& call, const ModelRequestTimings& timings, std::stop_token stop) {
  assert(context.mode && context.project_files && "a turn's context has its mode channel and project");
  const nlohmann::json& input = *call.input;
  gate::throw_if_stopped(stop);
  if (auto invalid = gate::invalid_arguments(input)) return std::move(*invalid);
  if (call.name == "Agent") return agent_tool_call(context, host, live, call.id, input, timings, stop);
  // Only what the turn (or the subagent) offers may run, whatever name the model sends; MCP names
  // are looked up among the offered MCP tools below.
  if (context.offered_tools && !call.name.starts_with("mcp__") &&
      std::ranges::find(*context.offered_tools, call.name) == context.offered_tools->end())
    return tools::tool_error_result(no_such_tool_text(call.name, *context.offered_tools));
  if (call.name == "AskUserQuestion") return gate::ask_user_question(host, call, input, stop);

  // Changes of the mode after this reading are the ones that an approval watches for.
  const rt::Watch<PermissionMode>::Snapshot mode = context.mode->snapshot();
  if (gate::is_change_tool(call.name)) return gate::change_call(context, host, live, call, input, mode, stop);
  if (call.name == "ExitPlanMode") return gate::exit_plan_mode(context, host, call, input, mode.value, stop);
  if (call.name.starts_with("mcp__")) {
    const OfferedMcpTool* offered = context.mcp ? find_offered_mcp_tool(*context.mcp, call.name) : nullptr;
    if (!offered)
      return tools::tool_error_result(fmt::format(
          "Нет инструмента «{}» — внешние инструменты этого ответа перечислены в списке инструментов.", call.name));
    return gate::judged_call(context, host, live, call, input, mode, stop, &offered->tool);
  }
  return gate::judged_call(context, host, live, call, input, mode, stop);
}

}  // namespace velmo
