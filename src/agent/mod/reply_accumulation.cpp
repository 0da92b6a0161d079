// The reply of a turn as its stream arrives. Each event takes the LiveReply's lock once for a
// short change; the interface hears of it after the lock is released.
#include "agent/mod/reply_accumulation.hpp"

#include "agent/mod/agent_events.hpp"
#include "agent/mod/agent_run.hpp"
#include "agent/mod/turn_context.hpp"
#include "agent/mod/turn_host.hpp"
#include "agent/tools/reply_content.hpp"
#include "common/unicode.hpp"
#include "model_chat/reply_sinks.hpp"

#include <nlohmann/json.hpp>

#include <utility>
#include <variant>

namespace velmo {

namespace {

using nlohmann::json;

bool is_reply_block_of(const json& block, std::string_view type) {
  if (!block.is_object()) return false;
  const auto found = block.find("type");
  return found != block.end() && found->is_string() && found->get_ref<const std::string&>() == type;
}

// The member `key` when it is a text.
std::string* text_member(json& block, const char* key) {
  const auto found = block.find(key);
  if (found == block.end() || !found->is_string()) return nullptr;
  return &found->get_ref<std::string&>();
}

json thinking_block(const std::string& text) { return json{{"type", "thinking"}, {"thinking", text}}; }

// Reasoning goes on in the last thinking block while no signature has closed it. The piece is
// appended where the text stands: a reply's reasoning comes in many small pieces, and copying
// what came before at each would grow with the square of its length, under the reply's lock.
void add_reasoning(std::vector<json>& blocks, const std::string& text) {
  if (!blocks.empty() && is_reply_block_of(blocks.back(), "thinking") && !blocks.back().contains("signature")) {
    json& thinking = blocks.back()["thinking"];
    if (!thinking.is_string()) thinking = "";
    thinking.get_ref<std::string&>() += text;
    return;
  }
  blocks.push_back(thinking_block(text));
}

// Text already shown that turned out to be reasoning leaves the end of the last text block (the
// block goes when nothing but blanks is left) and becomes a thinking block. Nothing changes
// when the last block is not a text block ending with it.
void recast_reply_text(std::vector<json>& blocks, const std::string& text) {
  if (blocks.empty() || !is_reply_block_of(blocks.back(), "text")) return;
  std::string* shown = text_member(blocks.back(), "text");
  if (!shown || !shown->ends_with(text)) return;
  shown->resize(shown->size() - text.size());
  if (is_blank_text(*shown)) blocks.pop_back();
  blocks.push_back(thinking_block(text));
}

// A signature belongs to the last thinking block; without one it is dropped.
void sign_last_thinking(std::vector<json>& blocks, const std::string& signature) {
  for (auto block = blocks.rbegin(); block != blocks.rend(); ++block) {
    if (!is_reply_block_of(*block, "thinking")) continue;
    (*block)["signature"] = signature;
    return;
  }
}

// Takes one event into the reply and the step; gives what to announce afterwards.
class StepEventApplier {
 public:
  explicit StepEventApplier(StepSink& sink) : m_sink(sink) {}

  std::optional<AgentEvent> operator()(ev::Delta& event) {
    if (!is_blank_text(event.text)) m_sink.step.text_seen = true;
    tools::append_text_block(m_sink.live.lock()->blocks, event.text);
    return agent_event::Delta{m_sink.chat_id, m_sink.msg_id, std::move(event.text)};
  }

  std::optional<AgentEvent> operator()(ev::Reasoning& event) {
    m_sink.step.reasoning += event.text;
    add_reasoning(m_sink.live.lock()->blocks, event.text);
    return agent_event::Reasoning{m_sink.chat_id, m_sink.msg_id, std::move(event.text)};
  }

  std::optional<AgentEvent> operator()(ev::Recast& event) {
    recast_reply_text(m_sink.live.lock()->blocks, event.text);
    return agent_event::Recast{m_sink.chat_id, m_sink.msg_id, std::move(event.text)};
  }

  std::optional<AgentEvent> operator()(ev::Signature& event) {
    sign_last_thinking(m_sink.live.lock()->blocks, event.signature);
    return std::nullopt;
  }

  std::optional<AgentEvent> operator()(ev::ToolUse& event) {
    const json& input = *event.input;
    json block = {{"type", "tool_use"}, {"id", event.id}, {"name", event.name}, {"input", input}};
    m_sink.live.lock()->blocks.push_back(block);
    m_sink.step.tool_calls.push_back(ToolCall{std::move(event.id), std::move(event.name), input});
    return agent_event::Block{m_sink.chat_id, m_sink.msg_id, std::move(block)};
  }

  std::optional<AgentEvent> operator()(ev::Server& event) {
    m_sink.step.server_block_seen = true;
    m_sink.live.lock()->blocks.push_back(*event.block);
    return agent_event::Block{m_sink.chat_id, m_sink.msg_id, *event.block};
  }

  // A reply's sources come from its search result blocks when it is saved.
  std::optional<AgentEvent> operator()(ev::Sources&) { return std::nullopt; }

  std::optional<AgentEvent> operator()(ev::Usage& event) {
    auto reply = m_sink.live.lock();
    reply->input += event.input;
    reply->output += event.output;
    reply->context = event.input + event.output;
    return usage(*reply);
  }

  std::optional<AgentEvent> operator()(ev::Context& event) {
    auto reply = m_sink.live.lock();
    reply->context = event.tokens;
    return usage(*reply);
  }

  std::optional<AgentEvent> operator()(ev::Done& event) {
    m_sink.step.stop_reason = std::move(event.stop_reason);
    return std::nullopt;
  }

  std::optional<AgentEvent> operator()(ev::Error& event) {
    m_sink.step.error = std::move(event.message);
    return std::nullopt;
  }

 private:
  AgentEvent usage(const LiveReply& reply) const {
    return agent_event::Usage{m_sink.chat_id, m_sink.msg_id, reply.input, reply.output, reply.context};
  }

  StepSink& m_sink;
};

// The user's addition cuts a stream that has given only text and reasoning so far: tool calls,
// server blocks and errors must reach the loop whole.
bool cut_for_steering(StepSink& sink) {
  const TurnStep& step = sink.step;
  if (!step.tool_calls.empty() || step.server_block_seen || step.error) return false;
  return sink.host.has_steering();
}

}  // namespace

StepSink step_sink(const TurnContext& context, TurnStep& step, Guarded<LiveReply>& live, TurnHost& host) {
  return StepSink{.step = step,
                  .live = live,
                  .host = host,
                  .chat_id = context.chat_id,
                  .msg_id = context.msg_id,
                  .provider_is_service = context.provider_is_service,
                  .key = key_to_mask(context.provider.key),
                  .splitter = {}};
}

bool accumulate_stream_event(StepSink& sink, StreamEvent event) {
  bool go_on = true;
  filter_reply_event(std::move(event), sink.key, sink.splitter, sink.provider_is_service, sink.step.login_expired,
                     [&](StreamEvent&& piece) {
                       if (!go_on) return;  // the stream stops: the rest of this batch is dropped
                       if (std::optional<AgentEvent> announced = std::visit(StepEventApplier{sink}, piece))
                         sink.host.emit(*announced);
                       if (!cut_for_steering(sink)) return;
                       sink.step.cut_by_steering = true;
                       go_on = false;
                     });
  return go_on;
}

ModelSink model_sink(StepSink& sink) {
  return [&sink](StreamEvent&& event) { return accumulate_stream_event(sink, std::move(event)); };
}

}  // namespace velmo
