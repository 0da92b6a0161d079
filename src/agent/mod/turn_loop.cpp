// The agent turn: set-up, then step after step until the model answers without tool calls. Every
// wait takes the turn's stop token; a stop throws rt::Cancelled out of whichever wait the turn is
// in, and everything worth keeping is already in the LiveReply and its last "streaming" save.
#include "agent/mod/turn_loop.hpp"

#include "agent/mod/agent_events.hpp"
#include "agent/mod/agent_run.hpp"
#include "agent/mod/compaction.hpp"
#include "agent/mod/environment_note.hpp"
#include "agent/mod/reply_accumulation.hpp"
#include "agent/mod/tool_call.hpp"
#include "agent/mod/tool_definitions.hpp"
#include "agent/mod/turn_context.hpp"
#include "agent/mod/turn_hooks.hpp"
#include "agent/mod/turn_host.hpp"
#include "agent/mod/turn_step.hpp"
#include "agent/mod/turn_tools.hpp"
#include "agent/tools/reply_content.hpp"
#include "agent/tools/tool_result.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "llm/model_request.hpp"
#include "llm/request_body.hpp"
#include "llm/server_tools.hpp"
#include "localchats/attachments.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace velmo {

namespace {

using nlohmann::json;

constexpr std::string_view kNothingToCompact = "Сжимать пока нечего: в чате ещё нет ответов.";
constexpr std::string_view kHistoryCompacted =
    "История сжата: дальше модель видит краткое резюме разговора вместо него самого.";
constexpr std::string_view kStepLimitText =
    "\n\n_Остановлено: больше {} шагов подряд. Напишите «продолжай», если нужно идти дальше._";
constexpr std::string_view kRepeatStopText =
    "\n\n_Остановлено: модель {} раза повторила один и тот же вызов {} с той же ошибкой — «{}». Напишите, что "
    "сделать иначе, или «продолжай»._";
constexpr std::string_view kFailedStepsText =
    "\n\n_Остановлено: {} шагов подряд все вызовы инструментов завершались ошибками — похоже, модель застряла. "
    "Напишите, что сделать иначе, или «продолжай»._";
constexpr std::string_view kRepeatNote =
    "\n\nЭтот вызов с теми же данными уже {}-й раз завершается этой ошибкой — повтор ничего не даст. Исправь данные "
    "вызова по тексту ошибки или сделай иначе.";
constexpr std::string_view kNoVisionNote = "\n[снимок не отправлен: эта модель не видит картинки]";

constexpr double kCompactAtShare = 0.75;
constexpr int kStopHookRuns = 3;
constexpr std::uint32_t kRepeatNoteFrom = 2;
constexpr std::uint32_t kRepeatStopAt = 4;
constexpr std::uint32_t kFailedStepsStop = 20;
constexpr std::size_t kRepeatQuoteChars = 200;

// The tools whose failures with the same input repeat the same way, so that a repeat is a stuck
// model rather than a changed world (a shell command may well succeed the next time).
constexpr std::array<std::string_view, 6> kRepeatGuardedTools = {"TodoWrite", "Write", "Read", "Edit", "Glob", "Grep"};

// Errors by which providers say that the request no longer fits the model's context.
constexpr std::array<std::string_view, 11> kOverflowMarks = {
    "context length", "context_length", "context window", "maximum context", "too long",    "too many tokens",
    "token limit",    "prompt is too long", "exceeds the maximum", "длина контекста", "слишком длин"};

bool is_role(const ChatMessage& message, std::string_view role) { return trim_unicode(message.role) == role; }

bool has_assistant_message(const std::vector<ChatMessage>& history) {
  for (const ChatMessage& message : history)
    if (is_role(message, "assistant")) return true;
  return false;
}

std::string last_user_content(const std::vector<ChatMessage>& history) {
  for (auto message = history.rbegin(); message != history.rend(); ++message)
    if (is_role(*message, "user")) return message->content;
  return {};
}

bool is_context_overflow(std::string_view error) {
  const std::string lower = unicode_lower(error);
  for (std::string_view mark : kOverflowMarks)
    if (lower.find(mark) != std::string::npos) return true;
  return false;
}

bool is_repeat_guarded(const ToolCall& call) {
  if (call.input->is_object() && call.input->contains("__invalid_json")) return true;
  for (std::string_view name : kRepeatGuardedTools)
    if (call.name == name) return true;
  return false;
}

std::string_view first_line_of(std::string_view text) { return text.substr(0, text.find('\n')); }

// Whether a tool result keeps a picture member that a model without vision is not sent.
bool keeps_picture_from_blind_model(const json& block, bool provider_is_service) {
  if (!block.is_object() || block.value("type", "") != "tool_result") return false;
  const auto meta = block.find("meta");
  if (provider_is_service && meta != block.end() && meta->is_object() && meta->value("picture", false) == true)
    return false;
  return block.contains("image");
}

// A model that does not see pictures gets tool results without them, each saying so; the
// service shows its own models the pictures its results mark as such.
void drop_pictures_for_blind_model(ConversationView& view, bool provider_is_service) {
  WritableView conversation(view);
  for (std::size_t m = 0; m < conversation.size(); ++m) {
    for (std::size_t b = 0; b < conversation[m].blocks.size(); ++b) {
      if (!keeps_picture_from_blind_model(conversation[m].blocks[b], provider_is_service)) continue;
      json& block = conversation.writable(m).blocks[b];
      const auto image = block.find("image");
      const bool had_picture = !image->is_null();
      block.erase(image);
      const auto content = block.find("content");
      if (had_picture && content != block.end() && content->is_string())
        *content = content->get_ref<const std::string&>() + std::string(kNoVisionNote);
    }
  }
}

bool holds_compaction(const ChatMessage& message) {
  return std::ranges::any_of(message.blocks, [](const json& block) {
    return block.is_object() && block.value("type", "") == "compaction";
  });
}

std::string join_system_text(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (!text.empty()) text += "\n\n";
    text += part;
  }
  return text;
}

// The turn's state from set-up to its end.
class TurnRun {
 public:
  TurnRun(TurnContext& context, TurnHost& host, Guarded<LiveReply>& live, const ModelRequestTimings& timings,
          std::stop_token stop)
      : m_context(context), m_host(host), m_live(live), m_timings(timings), m_stop(std::move(stop)) {}

  Status run() {
    prepare_history();
    m_tools = turn_tool_list(m_context, m_stop);
    note_offered_tools();
    if (m_context.compact) return compact_on_request(*m_context.compact);
    if (!is_subagent()) {
      for (const std::string& note : m_context.start_notes) append_block({{"type", "note"}, {"text", note}});
      TRY(run_prompt_hooks());
    }
    return run_steps();
  }

 private:
  enum class After { next_step, end };

  bool is_subagent() const { return m_context.allowed_tools.has_value(); }

  // The names a call may use: every tool of the turn that some request of it offers (ExitPlanMode
  // too, which the gate answers itself outside plan mode).
  void note_offered_tools() {
    std::vector<std::string> names;
    for (const ToolDef& tool : tools_for_request(m_tools, PermissionMode::plan, m_context.provider_is_service))
      names.push_back(tool.name);
    m_context.offered_tools = std::move(names);
  }

  PermissionMode current_mode() const { return m_context.mode ? m_context.mode->get() : m_context.start_mode; }

  std::vector<ToolDef> request_tools(PermissionMode mode) const {
    return tools_for_request(m_tools, mode, m_context.provider_is_service);
  }

  void append_reply_text(std::string_view text) { tools::append_text_block(m_live.lock()->blocks, text); }

  void append_block(json block) {
    m_live.lock()->blocks.push_back(block);
    m_host.emit(agent_event::Block{m_context.chat_id, m_context.msg_id, JsonValue(std::move(block))});
  }

  void save_streaming() {
    const LiveReply snapshot = *m_live.lock();
    m_host.save_message(snapshot, "streaming", std::nullopt);
  }

  Status compact(std::string_view focus, PermissionMode mode) {
    return compact_context(m_host, request_tools(mode), focus, m_context, m_live, m_timings, m_stop);
  }

  Status compact_on_request(std::string_view focus) {
    if (!has_assistant_message(m_context.history)) {
      append_reply_text(kNothingToCompact);
      return {};
    }
    TRY(compact(focus, current_mode()));
    append_reply_text(kHistoryCompacted);
    return {};
  }

  HookOutcome run_hooks(std::string_view event, const json& extra) {
    const std::string cwd = m_context.project_folder.string();
    return m_context.hooks->run(
        HookEvent{.name = event, .tool = std::nullopt, .session_id = m_context.chat_id, .cwd = cwd, .extra = extra},
        m_stop);
  }

  bool hooks_for(std::string_view event) const { return m_context.hooks && m_context.hooks->any(event, std::nullopt); }

  Status run_prompt_hooks() {
    if (!hooks_for("UserPromptSubmit")) return {};
    const HookOutcome outcome = run_hooks("UserPromptSubmit", {{"prompt", last_user_content(m_context.history)}});
    if (outcome.deny) return fail(fmt::format("Хук остановил вопрос: {}", *outcome.deny));
    m_hook_context = trim_unicode(outcome.output);
    return {};
  }

  Status run_steps() {
    while (true) {
      if (m_context.step_limit && m_steps >= *m_context.step_limit) {
        append_reply_text(fmt::format(fmt::runtime(kStepLimitText), *m_context.step_limit));
        return {};
      }
      ++m_steps;
      if (TRY(run_step()) == After::end) return {};
    }
  }

  Status compact_by_size() {
    const std::uint64_t used = m_live.lock()->context;
    if (static_cast<double>(used) <= kCompactAtShare * static_cast<double>(m_context.context_window)) return {};
    TRY(compact("", current_mode()));
    m_just_compacted = true;
    return {};
  }

  // The history as every step sends it, from its last compaction point on, and its size: the
  // history does not change during the turn.
  void prepare_history() {
    std::vector<const ChatMessage*> history;
    history.reserve(m_context.history.size());
    for (const ChatMessage& message : m_context.history) history.push_back(&message);
    m_history = cut_at_compaction(history);
    m_history_size = 0;
    for (const ChatMessage* message : m_history.messages) m_history_size += message_size(*message);
  }

  // The earlier conversation and the reply so far (`reply`, made here), cut at the last
  // compaction point, trimmed and fitted to the model. What is sent no further is neither
  // measured nor trimmed, and only the messages that change are copied.
  ConversationView step_conversation(ChatMessage& reply) {
    reply = ChatMessage{"assistant", "", {}, m_live.lock()->blocks};
    ConversationView conversation;
    std::uint64_t size = 0;
    if (holds_compaction(reply)) {
      std::vector<const ChatMessage*> messages = m_history.messages;
      messages.push_back(&reply);
      conversation = cut_at_compaction(messages);
      for (const ChatMessage* message : conversation.messages) size += message_size(*message);
    } else {
      conversation.messages = m_history.messages;
      conversation.messages.push_back(&reply);
      size = m_history_size + message_size(reply);
    }
    trim_history_tool_results(conversation, size, trim_budget(m_context.context_window));
    if (!m_context.vision) drop_pictures_for_blind_model(conversation, m_context.provider_is_service);
    return conversation;
  }

  std::optional<std::string> system_text(PermissionMode mode) const {
    if (is_subagent()) return m_context.system;
    std::vector<std::string> parts = {environment_note(m_context, mode), m_context.system.value_or("")};
    if (!m_hook_context.empty()) parts.push_back(fmt::format("Сведения от хука пользователя:\n{}", m_hook_context));
    return join_system_text(parts);
  }

  Result<json> request_body(PermissionMode mode, const std::vector<ToolDef>& tools) {
    const SnapshotRead read = [this](const Attachment& attachment) {
      return read_attachment_for_model(m_context.attachments_dir, attachment);
    };
    ChatMessage reply;
    const ConversationView sent = step_conversation(reply);
    const LlmConversation conversation = TRY(build_conversation(sent.messages, system_text(mode), read));
    std::vector<json> server_tools;
    if (m_context.provider_is_service) server_tools = service_server_tools(m_context.web_search);
    const ChatOptions options{.tools = tools,
                              .serverTools = std::move(server_tools),
                              .system = std::nullopt,
                              .maxTokens = std::nullopt,
                              .temperature = std::nullopt,
                              .toolChoiceNone = false,
                              .reasoning = m_context.reasoning,
                              .webSearch = std::nullopt};
    return build_request_body(conversation, m_context.provider.format == ProviderFormat::anthropic, m_context.model,
                              options);
  }

  TurnStep send_step(json& body) {
    TurnStep step;
    StepSink sink = step_sink(m_context, step, m_live, m_host);
    ModelRequest request = model_request(*m_context.http, m_context.provider, body, model_sink(sink), m_timings);
    send_model_request(request, m_stop);
    return step;
  }

  Result<After> run_step() {
    take_steering_notes(m_host, m_live, m_context.chat_id, m_context.msg_id, std::nullopt, false);
    // Only a request's usage refreshes the context count: the step right after a compaction
    // never compacts by size, even when the count it sees is still above the threshold.
    m_follows_compaction = std::exchange(m_just_compacted, false);
    if (!m_follows_compaction) TRY(compact_by_size());

    const PermissionMode mode = current_mode();
    const std::vector<ToolDef> tools = request_tools(mode);
    json body = TRY(request_body(mode, tools));
    const TurnStep step = send_step(body);
    if (step.login_expired) m_host.login_expired();
    save_streaming();

    if (step.error) return after_error(step, mode);
    if (!step.tool_calls.empty()) return run_tool_calls(step);
    return after_answer(step);
  }

  Result<After> after_error(const TurnStep& step, PermissionMode mode) {
    // An overflow right after a compaction would only compact again and again.
    const bool compacted_lately = m_just_compacted || m_follows_compaction;
    const bool overflow = !compacted_lately && step.tool_calls.empty() && is_context_overflow(*step.error);
    if (!overflow) return fail(*step.error);
    TRY(compact("", mode));
    m_just_compacted = true;
    m_live.lock()->context = 0;
    return After::next_step;
  }

  Result<After> run_tool_calls(const TurnStep& step) {
    bool any_succeeded = false;
    for (const ToolCall& call : step.tool_calls) any_succeeded |= run_tool_call(call);

    if (m_repeat_stop) {
      const auto& [name, error] = *m_repeat_stop;
      append_reply_text(fmt::format(fmt::runtime(kRepeatStopText), kRepeatStopAt, name,
                                    truncate_chars(first_line_of(error), kRepeatQuoteChars)));
      return After::end;
    }
    if (any_succeeded) {
      m_failed_steps = 0;
      return After::next_step;
    }
    if (++m_failed_steps >= kFailedStepsStop) {
      append_reply_text(fmt::format(fmt::runtime(kFailedStepsText), kFailedStepsStop));
      return After::end;
    }
    return After::next_step;
  }

  // Runs one call and keeps its result in the reply; true when the call succeeded.
  bool run_tool_call(const ToolCall& call) {
    tools::ToolOutput output = prepare_tool_call(m_context, m_host, m_live, call, m_timings, m_stop);
    if (output.is_error && is_repeat_guarded(call)) note_repeat(call, output.text);
    const bool succeeded = !output.is_error;

    json block = tools::tool_result_block(std::move(output), call.id);
    {
      auto reply = m_live.lock();
      reply->blocks.push_back(block);
      reply->outputs.erase(call.id);
      reply->running.reset();
    }
    m_host.emit(agent_event::Block{m_context.chat_id, m_context.msg_id, JsonValue(std::move(block))});
    save_streaming();
    return succeeded;
  }

  void note_repeat(const ToolCall& call, std::string& text) {
    const std::uint32_t count = ++m_repeats[{call.name, call.input->dump(), text}];
    if (count >= kRepeatStopAt && !m_repeat_stop) m_repeat_stop.emplace(call.name, text);
    if (count >= kRepeatNoteFrom) text += fmt::format(fmt::runtime(kRepeatNote), count);
  }

  Result<After> after_answer(const TurnStep& step) {
    if (step.stop_reason == "pause_turn") return After::next_step;
    const bool noted =
        step.cut_by_steering
            ? take_steering_notes(m_host, m_live, m_context.chat_id, m_context.msg_id, step.reasoning, step.text_seen)
            : take_steering_notes(m_host, m_live, m_context.chat_id, m_context.msg_id, std::nullopt, false);
    if (noted) return After::next_step;
    if (is_subagent() || m_stop_hook_budget <= 0 || !hooks_for("Stop")) return After::end;

    --m_stop_hook_budget;
    const HookOutcome outcome = run_hooks("Stop", {{"stop_hook_active", m_stop_hook_budget < 2}});
    if (!outcome.deny) return After::end;
    append_block({{"type", "note"}, {"text", fmt::format("Хук «Stop»: {}", *outcome.deny)}});
    return After::next_step;
  }

  TurnContext& m_context;
  TurnHost& m_host;
  Guarded<LiveReply>& m_live;
  const ModelRequestTimings& m_timings;
  std::stop_token m_stop;

  ConversationView m_history;  // the history as sent, refers to m_context.history
  std::uint64_t m_history_size = 0;
  std::vector<ToolDef> m_tools;
  std::string m_hook_context;
  std::uint64_t m_steps = 0;
  bool m_just_compacted = false;      // a compaction since the last size check
  bool m_follows_compaction = false;  // this step comes right after a compaction
  int m_stop_hook_budget = kStopHookRuns;
  std::uint32_t m_failed_steps = 0;
  // (tool name, input as compact JSON, error text) → how many times that call failed so.
  std::map<std::tuple<std::string, std::string, std::string>, std::uint32_t> m_repeats;
  std::optional<std::pair<std::string, std::string>> m_repeat_stop;  // the tool and its error
};

}  // namespace

Status run_turn(TurnContext& context, TurnHost& host, Guarded<LiveReply>& live, const ModelRequestTimings& timings,
                std::stop_token stop) {
  return TurnRun(context, host, live, timings, std::move(stop)).run();
}

}  // namespace velmo
