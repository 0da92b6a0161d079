// The run's records, their argument readers, and the two operations a turn calls on its run.
#include "agent/mod/agent_run.hpp"

#include "agent/mod/turn_context.hpp"
#include "agent/mod/turn_host.hpp"
#include "agent/tools/tool_result.hpp"
#include "commands/record_fields.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "llm/conversation.hpp"

#include <nlohmann/json.hpp>

#include <set>

namespace velmo {

namespace {

constexpr std::uint64_t kMinContextWindow = 16000;
constexpr std::size_t kNoteReasoningChars = 6000;

namespace run_blocks {

// The text member of a block, empty when it is missing or no text.
std::string text(const nlohmann::json& block, const char* key) {
  if (!block.is_object()) return {};
  auto found = block.find(key);
  return found != block.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace run_blocks

// The reasoning a steering note carries: trimmed, and when long, "…" and its last characters.
std::string note_reasoning(std::string_view trimmed) {
  // The limit counts characters, not bytes: for 6500 characters the first 500 are dropped, and
  // `dropped` is their length in bytes, so the cut falls between characters even when they take
  // several bytes each. The result then has 6001 characters, the ellipsis included.
  const std::size_t count = utf8_char_count(trimmed);
  if (count <= kNoteReasoningChars) return std::string(trimmed);
  const std::size_t dropped = utf8_first_chars(trimmed, count - kNoteReasoningChars).size();
  return "…" + std::string(trimmed.substr(dropped));
}

}  // namespace

// The header sees only nlohmann's forward declaration, and a vector of json needs the complete
// type to be copied or destroyed, so these members are defined here, where the full header is
// included.
LiveReply::LiveReply() = default;
LiveReply::LiveReply(const LiveReply&) = default;
LiveReply::LiveReply(LiveReply&&) noexcept = default;
LiveReply& LiveReply::operator=(const LiveReply&) = default;
LiveReply& LiveReply::operator=(LiveReply&&) noexcept = default;
LiveReply::~LiveReply() = default;

nlohmann::json live_reply_json(const LiveReply& reply) {
  nlohmann::json outputs = nlohmann::json::object();
  nlohmann::json skipped = nlohmann::json::object();
  for (const auto& [id, tail] : reply.outputs) {
    outputs[id] = tail.text();
    if (tail.skipped() > 0) skipped[id] = tail.skipped();
  }
  return {{"blocks", reply.blocks},
          {"asks", reply.asks},
          {"outputs", std::move(outputs)},
          {"running", reply.running ? nlohmann::json(*reply.running) : nlohmann::json(nullptr)},
          {"input", reply.input},
          {"output", reply.output},
          {"context", reply.context},
          {"skipped", std::move(skipped)}};
}

std::uint64_t StartOptions::context_window() const {
  // A value below the minimum is not raised to it but replaced by the default: 8000 gives
  // kDefaultContextWindow, while 16000 stays 16000.
  return context && *context >= kMinContextWindow ? *context : kDefaultContextWindow;
}

Result<StartOptions> read_record(const nlohmann::json& value, std::type_identity<StartOptions>) {
  const RecordFields fields = TRY(RecordFields::of(value, "struct StartOptions"));
  StartOptions options;
  options.reasoning = TRY(fields.optional_flag("reasoning")).value_or(false);
  options.webSearch = TRY(fields.optional_flag("webSearch")).value_or(false);
  options.mode = TRY(fields.optional_text("mode"));
  options.system = TRY(fields.optional_text("system"));
  options.vision = TRY(fields.optional_flag("vision")).value_or(false);
  options.compact = TRY(fields.optional_text("compact"));
  options.context = TRY(fields.optional_whole("context"));
  return options;
}

Result<Reply> read_record(const nlohmann::json& value, std::type_identity<Reply>) {
  const RecordFields fields = TRY(RecordFields::of(value, "struct Reply"));
  Reply reply;
  reply.decision = TRY(fields.text("decision"));
  reply.note = TRY(fields.optional_text("note"));
  // Answers are kept in whatever JSON shape they came; an explicit null counts as absent.
  if (const nlohmann::json* answers = fields.find("answers"); answers && !answers->is_null()) reply.answers = *answers;
  return reply;
}

AgentRun::AgentRun(std::string chat_id_in, std::string message_id_in, std::string model_in, PermissionMode mode_in,
                   std::uint64_t number_in)
    : chat_id(std::move(chat_id_in)),
      message_id(std::move(message_id_in)),
      model(std::move(model_in)),
      mode(std::make_shared<rt::Watch<PermissionMode>>(mode_in)),
      number(number_in) {}

void stream_tool_output(Guarded<LiveReply>& live, const std::string& tool_id, TurnHost& host,
                        const std::string& chat_id, const std::string& message_id, std::string_view chunk) {
  // The guard is a temporary that ends with this statement, so the lock is free again before the
  // host is called. The first piece creates the entry, and close_stopped_calls takes an entry's
  // presence as a sign that the call was running.
  live.lock()->outputs[tool_id].append(chunk);
  host.emit(agent_event::Output{chat_id, message_id, tool_id, std::string(chunk)});
}

std::vector<nlohmann::json> close_stopped_calls(Guarded<LiveReply>& live) {
  // Held until the return, so no result can be added between the search for answered calls and the
  // closing of the rest.
  auto reply = live.lock();
  std::set<std::string> answered;
  for (const nlohmann::json& block : reply->blocks)
    if (run_blocks::text(block, "type") == "tool_result") answered.insert(run_blocks::text(block, "tool_use_id"));
  std::vector<nlohmann::json> closed;
  for (const nlohmann::json& block : reply->blocks) {
    if (run_blocks::text(block, "type") != "tool_use") continue;
    const std::string id = run_blocks::text(block, "id");
    const auto output = reply->outputs.find(id);
    // `running` names a single call, so a call that has streamed output counts too. A call with
    // neither gets no result here, nor does one whose id is empty, since a result could not be
    // matched to it.
    const bool was_running = reply->running == id || output != reply->outputs.end();
    if (id.empty() || answered.contains(id) || !was_running) continue;
    tools::ToolOutput result = tools::tool_error_result(missing_tool_result(id).content);
    result.meta = nlohmann::ordered_json::object();
    result.meta["stopped"] = true;
    if (output != reply->outputs.end()) {
      result.meta["output"] = output->second.text();
      if (output->second.skipped() > 0) result.meta["outputSkipped"] = output->second.skipped();
    }
    closed.push_back(tools::tool_result_block(std::move(result), id));
  }
  // Appended after the loop, because growing `blocks` while the loop walks it would invalidate its
  // iterators.
  for (const nlohmann::json& block : closed) reply->blocks.push_back(block);
  return closed;
}

bool take_steering_notes(TurnHost& host, Guarded<LiveReply>& live, const std::string& chat_id,
                         const std::string& message_id, std::optional<std::string_view> reasoning, bool wrote) {
  std::vector<std::string> texts = host.take_steering();
  if (texts.empty()) return false;
  const std::string_view trimmed = reasoning ? trim_unicode(*reasoning) : std::string_view();
  // The notes count as arriving inside the reasoning when the step has some that is not blank and
  // has written no text yet.
  const bool in_reasoning = !wrote && !trimmed.empty();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    nlohmann::json block = {{"type", "note"}, {"text", std::move(texts[i])}};
    if (reasoning) {
      // Only the first note of a batch carries the reasoning and `wrote`: with three queued, the
      // second and third get `in_reasoning` alone. Without reasoning none of the three members is
      // set.
      if (i == 0) {
        block["reasoning"] = note_reasoning(trimmed);
        block["wrote"] = wrote;
      }
      block["in_reasoning"] = in_reasoning;
    }
    // The block enters the reply before it is announced, so a reader that reacts to the event
    // finds it there. The reply gets a copy, since the event takes the original.
    live.lock()->blocks.push_back(block);
    host.emit(agent_event::Block{chat_id, message_id, std::move(block)});
  }
  return true;
}

}  // namespace velmo
