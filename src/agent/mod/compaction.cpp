/*
 * Shrinks a conversation for the model in two ways that share one size measure and one budget. The
 * trimming works on a view of message pointers and copies a message just before its first change,
 * so the messages pointed to stay untouched, while a running total drops with each text hidden
 * until it fits. compact_context puts the turn's history and the reply so far into such a view,
 * trims it to half the budget, adds the prompt and asks the model for a summary, twice at most.
 * The summary goes into the live reply first; the announcement and the save follow.
 */
#include "agent/mod/compaction.hpp"

#include "agent/mod/environment_note.hpp"
#include "agent/mod/summary_sink.hpp"
#include "agent/mod/turn_context.hpp"
#include "agent/mod/turn_host.hpp"
#include "agent/tools/reply_content.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "llm/model_request.hpp"
#include "llm/request_body.hpp"
#include "localchats/attachments.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

namespace velmo {

namespace {

using nlohmann::json;

constexpr std::uint64_t kTrimWindowFloor = 16000;
constexpr std::size_t kTrimKeptResults = 6;
constexpr std::size_t kTrimResultBytes = 200;
constexpr std::size_t kTrimWrittenBytes = 2000;
// The reply limits of the first and the second attempt. The loop in compact_context makes at most
// one attempt per entry, and the array must not be empty, as the code after the loop reads the
// last state.
constexpr std::array<std::uint32_t, 2> kSummaryMaxTokens = {16384, 32768};

// Each of the three notes is formatted at run time with one argument, the character count; a
// second placeholder would compile and then throw.
constexpr std::string_view kPageHiddenNote =
    "[текст страницы скрыт, чтобы сберечь контекст: {} символов — при необходимости загрузи её снова]";
constexpr std::string_view kResultHiddenNote =
    "[результат скрыт, чтобы сберечь контекст: {} символов — при необходимости выполни инструмент снова]";
constexpr std::string_view kWrittenHiddenNote = "[содержимое файла скрыто: {} символов]";

constexpr std::string_view kCompactionPrompt =
    "Контекст разговора почти закончился. Сожми всё, что было выше, в резюме, по которому можно продолжить работу "
    "без потерь: 1) чего хочет пользователь (цель, требования, его слова дословно, где важно); 2) текущее "
    "состояние и что осталось сделать дальше; 3) что уже сделано — файлы (пути), команды и их результаты, "
    "принятые решения; 4) важные факты о проекте и окружении. Пиши по-русски, структурировано и конкретно, без "
    "лишних подробностей. Инструменты не вызывай.";

std::uint64_t compact_json_size(const json& value) {
  // The replace handler puts U+FFFD for invalid UTF-8, where the default one would throw.
  return value.dump(-1, ' ', false, json::error_handler_t::replace).size();
}

std::uint64_t block_size(const json& block) {
  const std::uint64_t size = compact_json_size(block);
  if (!block.is_object()) return size;
  const auto meta = block.find("meta");
  if (meta == block.end()) return size;
  // Only the value is taken off, its key stays counted: {"a":1,"meta":{"b":2}} has 22 bytes and
  // counts as 22 - 7 = 15. `min` keeps the unsigned difference from wrapping.
  return size - std::min(size, compact_json_size(*meta));
}

// The member reached through `keys`, each step an object's member; null when one is missing.
json* member_at(json& value, std::initializer_list<const char*> keys) {
  json* at = &value;
  for (const char* key : keys) {
    if (!at->is_object()) return nullptr;
    const auto found = at->find(key);
    if (found == at->end()) return nullptr;
    at = &*found;
  }
  return at;
}

// Replaces a text of more than `limit` bytes by the note with its character count; the bytes
// hidden, 0 when it stays.
std::uint64_t hide_long_text(json* value, std::size_t limit, std::string_view note) {
  if (value == nullptr || !value->is_string()) return 0;
  const std::string& text = value->get_ref<const std::string&>();
  if (text.size() <= limit) return 0;
  // Taken before the assignment, since `text` refers into the value that is about to be replaced.
  // The limit is in bytes but the note tells characters: 150 Cyrillic letters are 300 bytes, over
  // a limit of 200, and the note says 150.
  const std::uint64_t bytes = text.size();
  *value = fmt::format(fmt::runtime(note), utf8_char_count(text));
  return bytes;
}

// The member reached through `keys` of a block that is not to change; null when one is missing.
const json* member_in(const json& value, std::initializer_list<const char*> keys) {
  return member_at(const_cast<json&>(value), keys);
}

bool is_long_text(const json* value, std::size_t limit) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>().size() > limit;
}

// Whether hide_tool_result would hide something of the block.
bool has_long_result(const json& block) {
  // A fetched page keeps its text four members deep, other results directly in `content`. A
  // `content` that is no string, such as a list of blocks, is left alone. value() throws on a
  // block that is no object, so the block must be one.
  if (block.value("type", "") == "web_fetch_tool_result")
    return is_long_text(member_in(block, {"content", "content", "source", "data"}), kTrimResultBytes);
  return is_long_text(member_in(block, {"content"}), kTrimResultBytes);
}

bool has_long_written(const json& block) {
  return is_long_text(member_in(block, {"input", "content"}), kTrimWrittenBytes);
}

std::uint64_t hide_tool_result(json& block) {
  if (block.value("type", "") == "web_fetch_tool_result")
    return hide_long_text(member_at(block, {"content", "content", "source", "data"}), kTrimResultBytes,
                          kPageHiddenNote);
  return hide_long_text(member_at(block, {"content"}), kTrimResultBytes, kResultHiddenNote);
}

bool is_tool_use(const json& block) {
  if (!block.is_object()) return false;
  const auto type = block.find("type");
  return type != block.end() && *type == "tool_use";
}

// Stops at zero, so the unsigned total cannot wrap to a huge value and keep the trimming going.
void lower(std::uint64_t& total, std::uint64_t by) { total -= std::min(total, by); }

// The history to summarise: a manual compaction leaves out the request that asked for it.
std::vector<const ChatMessage*> history_to_summarise(const TurnContext& context) {
  std::vector<const ChatMessage*> history;
  history.reserve(context.history.size());
  for (const ChatMessage& message : context.history) history.push_back(&message);
  if (context.compact && !history.empty() && trim_unicode(history.back()->role) == "user") history.pop_back();
  return history;
}

std::string compaction_prompt(std::string_view focus) {
  const std::string_view trimmed = trim_unicode(focus);
  if (trimmed.empty()) return std::string(kCompactionPrompt);
  return fmt::format("{}\n\nОсобенно сохрани: {}", kCompactionPrompt, trimmed);
}

// The environment note, then the turn's own system text (which holds the project's instructions).
std::string compaction_system_text(const TurnContext& context) {
  const PermissionMode mode = context.mode ? context.mode->get() : context.start_mode;
  std::string text = environment_note(context, mode);
  if (context.system && !context.system->empty()) text += "\n\n" + *context.system;
  return text;
}

// One attempt: the request with the reply length `max_tokens`, its events collected in `state`.
void request_summary(SummaryState& state, const LlmConversation& conversation, const std::vector<ToolDef>& tools,
                     const TurnContext& context, std::uint32_t max_tokens, const ModelRequestTimings& timings,
                     std::stop_token stop) {
  // The tools are still passed, while toolChoiceNone keeps the model from calling them. `system`
  // is empty since the system text is already part of the conversation that build_conversation
  // made.
  const ChatOptions options{.tools = tools,
                            .serverTools = {},
                            .system = std::nullopt,
                            .maxTokens = max_tokens,
                            .temperature = std::nullopt,
                            .toolChoiceNone = true,
                            .reasoning = false,
                            .webSearch = std::nullopt};
  json body = build_request_body(conversation, context.provider.format == ProviderFormat::anthropic, context.model,
                                 options);
  ModelRequest request = model_request(
      *context.http, context.provider, body,
      [&state](StreamEvent&& event) {
        accumulate_summary_event(state, std::move(event));
        return true;
      },
      timings);
  send_model_request(request, std::move(stop));
}

// A reply that ran into its length limit, or gave no text, is asked for once more with room for
// more; an error or an expired login is not.
bool worth_another_attempt(const SummaryState& state) {
  if (state.login_expired || state.error) return false;
  // Text that stopped at the limit is dropped too, because the next attempt begins with a fresh
  // state. After the last attempt such a text is what there is, and it is used.
  return is_blank_text(state.text) || state.stop_reason == "max_tokens";
}

std::string no_summary_reason(const SummaryState& state) {
  if (state.error) return *state.error;
  if (state.stop_reason == "max_tokens") return "модель израсходовала весь лимит ответа на рассуждения";
  return "модель вернула пустой ответ";
}

}  // namespace

std::uint64_t trim_budget(std::uint64_t context_window) {
  using u128 = unsigned __int128;
  // 128000 gives 400000 bytes, 200000 gives 625000, and 8000 is raised to 16000 and gives 50000.
  // The product outgrows 64 bits for windows above about 4.6e13, hence the wide type; the quotient
  // can exceed them too, hence the cap.
  const u128 budget = u128{std::max(context_window, kTrimWindowFloor)} * 400000 / 128000;
  return static_cast<std::uint64_t>(std::min<u128>(budget, std::numeric_limits<std::uint64_t>::max()));
}

std::uint64_t message_size(const ChatMessage& message) {
  std::uint64_t total = message.content.size();
  for (const json& block : message.blocks) total += block_size(block);
  return total;
}

std::uint64_t conversation_size(const std::vector<ChatMessage>& conversation) {
  std::uint64_t total = 0;
  for (const ChatMessage& message : conversation) total += message_size(message);
  return total;
}

ChatMessage& WritableView::writable(std::size_t i) {
  const ChatMessage* message = m_view.messages[i];
  // The search goes by address. Once copied, the view's slot points to the copy, whose address is
  // in m_copies, so a second call for the same index returns it and makes no new one. The stored
  // pointers need `made` to leave its elements in place as it grows.
  auto copied = std::ranges::lower_bound(m_copies, message);
  if (copied == m_copies.end() || *copied != message) {
    m_view.made.push_back(*message);
    message = &m_view.made.back();
    m_view.messages[i] = message;
    m_copies.insert(std::ranges::lower_bound(m_copies, message), message);
  }
  // A message this view made and owns.
  return const_cast<ChatMessage&>(*message);
}

void trim_history_tool_results(ConversationView& view, std::uint64_t total, std::uint64_t budget) {
  if (total <= budget) return;
  WritableView conversation(view);

  // Positions stay valid through the first pass, since hiding replaces a text within its block and
  // moves no block.
  std::vector<tools::BlockPosition> results;
  for (std::size_t m = 0; m < conversation.size(); ++m) {
    const std::vector<json>& blocks = conversation[m].blocks;
    for (std::size_t b = 0; b < blocks.size(); ++b)
      if (tools::is_tool_result_block(blocks[b])) results.push_back({m, b});
  }
  // With ten results the loop reaches indices 0 to 3, with six or fewer none. The sum avoids
  // `size() - 6`, which would wrap for a short unsigned size.
  for (std::size_t i = 0; i + kTrimKeptResults < results.size() && total > budget; ++i) {
    const auto [m, b] = results[i];
    // Checked on the shared message first, so that writable makes a copy only when something will
    // change.
    if (!has_long_result(conversation[m].blocks[b])) continue;
    lower(total, hide_tool_result(conversation.writable(m).blocks[b]));
  }

  for (std::size_t m = 0; m < conversation.size(); ++m) {
    for (std::size_t b = 0; b < conversation[m].blocks.size(); ++b) {
      if (!is_tool_use(conversation[m].blocks[b])) continue;
      // This pass spares no recent calls; it ends as soon as the total fits.
      if (total <= budget) return;
      if (!has_long_written(conversation[m].blocks[b])) continue;
      json& block = conversation.writable(m).blocks[b];
      lower(total, hide_long_text(member_at(block, {"input", "content"}), kTrimWrittenBytes, kWrittenHiddenNote));
    }
  }
}

void trim_history_tool_results(std::vector<ChatMessage>& conversation, std::uint64_t budget) {
  ConversationView view;
  for (const ChatMessage& message : conversation) view.messages.push_back(&message);
  trim_history_tool_results(view, conversation_size(conversation), budget);
  for (std::size_t i = 0; i < conversation.size(); ++i) {
    // A differing pointer marks a message that was copied, and its copy is moved back; untouched
    // messages still point at themselves.
    if (view.messages[i] != &conversation[i]) conversation[i] = std::move(const_cast<ChatMessage&>(*view.messages[i]));
  }
}

Status compact_context(TurnHost& host, const std::vector<ToolDef>& tools, std::string_view focus,
                       const TurnContext& context, Guarded<LiveReply>& live, const ModelRequestTimings& timings,
                       std::stop_token stop) {
  const std::uint64_t tokens_before = live.lock()->context;
  std::vector<const ChatMessage*> messages = history_to_summarise(context);
  // A snapshot of the blocks, taken under a lock that ends with the declaration. The view keeps a
  // pointer to this local, and later one to `prompt`, so both must outlive the building of the
  // request.
  const ChatMessage reply{"assistant", "", {}, live.lock()->blocks};
  if (!reply.blocks.empty()) messages.push_back(&reply);
  // What an earlier compaction cut off is neither measured nor trimmed.
  ConversationView conversation = cut_at_compaction(messages);
  std::uint64_t size = 0;
  for (const ChatMessage* message : conversation.messages) size += message_size(*message);
  // Half the usual budget: a window of 128000 tokens leaves 200000 bytes. The prompt is added
  // afterwards, so it is neither measured nor trimmed.
  trim_history_tool_results(conversation, size, trim_budget(context.context_window) / 2);
  const ChatMessage prompt{"user", compaction_prompt(focus), {}, {}};
  conversation.messages.push_back(&prompt);

  const SnapshotRead read = [&context](const Attachment& attachment) {
    return read_attachment_for_model(context.attachments_dir, attachment);
  };
  const LlmConversation request =
      TRY(build_conversation(conversation.messages, compaction_system_text(context), read));

  std::optional<SummaryState> state;
  for (const std::uint32_t max_tokens : kSummaryMaxTokens) {
    state.emplace(live, context.provider.key, context.provider_is_service);
    request_summary(*state, request, tools, context, max_tokens, timings, stop);
    if (state->login_expired) host.login_expired();
    if (!worth_another_attempt(*state)) break;
  }

  const std::string summary(trim_unicode(state->text));
  if (summary.empty()) {
    return fail(fmt::format("Контекст модели закончился, а сжать его в резюме не удалось: {}. Начните новый чат и "
                            "опишите, что осталось.",
                            no_summary_reason(*state)));
  }

  const json block = {{"type", "compaction"}, {"summary", summary}, {"tokensBefore", tokens_before}};
  {
    // The scope ends the lock before the host is called, and the save below works on a copy for
    // the same reason.
    auto reply = live.lock();
    reply->blocks.push_back(block);
    reply->context = 0;
  }
  host.emit(agent_event::Block{context.chat_id, context.msg_id, JsonValue(block)});
  const LiveReply saved = *live.lock();
  host.save_message(saved, "streaming", std::nullopt);
  return {};
}

}  // namespace velmo
