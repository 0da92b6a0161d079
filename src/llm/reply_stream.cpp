// The general reader works on a JSON tree. The few event shapes that make up nearly all of a
// long reply (text and reasoning pieces) are first offered to the fast reader (reply_fast.cpp),
// which gives them the same events without building a tree, or declines.
#include "llm/reply_stream.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/unicode.hpp"
#include "llm/reply_blocks.hpp"
#include "llm/reply_fast.hpp"
#include "sse/sse.hpp"

namespace velmo {

using nlohmann::json;

namespace {

constexpr std::string_view cut_short_text = "Ответ оборвался: провайдер закрыл соединение раньше конца ответа";
constexpr std::string_view unclear_reply_text = "Провайдер прислал непонятный ответ — проверьте адрес API";

// The member `key` of `value` when `value` is an object that has it; else null.
const json* member(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const json* member(const json* value, const char* key) { return value ? member(*value, key) : nullptr; }

std::optional<std::uint64_t> non_negative_integer(const json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return value->get<std::uint64_t>();
  return std::nullopt;
}

std::uint64_t block_index(const json& data) { return non_negative_integer(member(data, "index")).value_or(0); }

} // namespace

// The parsing steps; a friend of ReplyState.
struct ReplyParser {
  ReplyState& state;
  StreamEventSink sink;

  void mark_finished() { state.m_finished = true; }

  void error_event(const json& error) {
    sink(ev::Error{fmt::format("Провайдер прервал ответ: {}", error_event_from_json(error))});
    state.m_finished = true;
  }

  void anthropic_usage(const json* usage) {
    if (!usage) return;
    if (auto input = non_negative_integer(member(*usage, "input_tokens"))) {
      const std::uint64_t creation = non_negative_integer(member(*usage, "cache_creation_input_tokens")).value_or(0);
      const std::uint64_t read = non_negative_integer(member(*usage, "cache_read_input_tokens")).value_or(0);
      state.m_input_tokens = *input + creation + read;
    }
    if (auto output = non_negative_integer(member(*usage, "output_tokens"))) state.m_output_tokens = *output;
    if (auto context = non_negative_integer(member(*usage, "context_tokens"))) state.m_context_tokens = *context;
  }

  void openai_usage(const json* usage) {
    if (!usage) return;
    if (auto input = non_negative_integer(member(*usage, "prompt_tokens"))) state.m_input_tokens = *input;
    if (auto output = non_negative_integer(member(*usage, "completion_tokens"))) state.m_output_tokens = *output;
  }

  static json tool_input(const OpenBlock& block) {
    return tool_input_from_json(block.arguments, block.input ? block.input.get() : nullptr);
  }

  void close_content_block(const OpenBlock& block) {
    if (block.kind == "server_tool_use") {
      sink(ev::Server{share_json(
          json{{"type", "server_tool_use"}, {"id", block.id}, {"name", block.name}, {"input", tool_input(block)}})});
    } else if (block.kind == "tool_use") {
      sink(ev::ToolUse{block.id, block.name, share_json(tool_input(block))});
    } else if (block.kind == "thinking" && !block.signature.empty()) {
      sink(ev::Signature{block.signature});
    }
  }

  void finish_reply() {
    state.m_finished = true;
    for (const auto& [key, call] : state.m_tool_calls) {
      if (call.name.empty()) continue;
      std::string id = call.id.empty() ? fmt::format("call_{}", key) : call.id;
      sink(ev::ToolUse{std::move(id), call.name, share_json(tool_input(call))});
    }
    state.m_tool_calls.clear();
    for (const auto& [index, block] : state.m_blocks) close_content_block(block);
    state.m_blocks.clear();
    if (state.m_input_tokens || state.m_output_tokens)
      sink(ev::Usage{state.m_input_tokens.value_or(0), state.m_output_tokens.value_or(0)});
    if (state.m_context_tokens) sink(ev::Context{*state.m_context_tokens});
    sink(ev::Done{state.m_stop_reason});
  }

  // A block that the provider produced itself, and for a web search result its sources.
  void server_block(const json& block, std::string_view type) {
    sink(ev::Server{share_json(block)});
    if (type != "web_search_tool_result") return;
    if (auto sources = sources_from_search_result(block)) sink(std::move(*sources));
  }

  void from_content_block(const json& block) {
    if (auto event = event_from_content_block(block)) sink(std::move(*event));
  }

  void content_block_start(const json& data) {
    const json* block = member(data, "content_block");
    if (!block || !block->is_object()) return;
    const std::uint64_t index = block_index(data);
    const json* type_value = member(*block, "type");
    const std::string type = type_value && type_value->is_string() ? type_value->get<std::string>() : std::string();
    if (type == "redacted_thinking") {
      sink(ev::Server{share_json(*block)});
    } else if (type == "tool_use" || type == "server_tool_use") {
      OpenBlock open;
      open.kind = type;
      open.id = non_empty_string(block, "id").value_or("");
      open.name = non_empty_string(block, "name").value_or("");
      if (const json* input = member(*block, "input")) open.input = share_json(*input);
      state.m_blocks[index] = std::move(open);
    } else if (type == "thinking") {
      OpenBlock open;
      open.kind = "thinking";
      const json* signature = member(*block, "signature");
      if (signature && signature->is_string()) open.signature = signature->get<std::string>();
      state.m_blocks[index] = std::move(open);
      from_content_block(*block);
    } else if (std::string_view(type).ends_with("_tool_result")) {
      server_block(*block, type);
    } else {
      from_content_block(*block);
    }
  }

  void content_block_delta(const json& data) {
    const json* delta = member(data, "delta");
    if (!delta || !delta->is_object()) return;
    const json* type = member(*delta, "type");
    if (!type || !type->is_string()) return;
    const auto open = state.m_blocks.find(block_index(data));
    OpenBlock* block = open == state.m_blocks.end() ? nullptr : &open->second;
    if (*type == "text_delta") {
      if (auto text = non_empty_string(delta, "text")) sink(ev::Delta{std::move(*text)});
    } else if (*type == "thinking_delta") {
      if (auto text = non_empty_string(delta, "thinking")) sink(ev::Reasoning{std::move(*text)});
    } else if (*type == "signature_delta") {
      if (auto piece = non_empty_string(delta, "signature"); piece && block) block->signature += *piece;
    } else if (*type == "input_json_delta") {
      if (auto piece = non_empty_string(delta, "partial_json"); piece && block) block->arguments += *piece;
    }
  }

  void content_block_stop(const json& data) { close_block(block_index(data)); }

  void close_block(std::uint64_t index) {
    const auto open = state.m_blocks.find(index);
    if (open == state.m_blocks.end()) return;
    const OpenBlock block = std::move(open->second);
    state.m_blocks.erase(open);
    close_content_block(block);
  }

  // A step of the fast reader, taken as the general reader takes the same event.
  void fast_step(const FastStep& step) {
    switch (step.kind) {
    case FastStep::Kind::text: sink(ev::Delta{std::string(step.text)}); break;
    case FastStep::Kind::reasoning: sink(ev::Reasoning{std::string(step.text)}); break;
    case FastStep::Kind::open_block: {
      OpenBlock open;
      open.kind = step.text;
      open.id = step.id;
      open.name = step.name;
      open.signature = step.signature;
      if (step.empty_input) open.input = share_json(json::object());
      state.m_blocks[step.index] = std::move(open);
      break;
    }
    case FastStep::Kind::close_block: close_block(step.index); break;
    case FastStep::Kind::signature_piece:
    case FastStep::Kind::input_piece: {
      const auto open = state.m_blocks.find(step.index);
      if (open == state.m_blocks.end()) break;
      (step.kind == FastStep::Kind::signature_piece ? open->second.signature : open->second.arguments) += step.text;
      break;
    }
    case FastStep::Kind::tool_call: {
      auto [it, created] = state.m_tool_calls.try_emplace(step.index);
      OpenBlock& call = it->second;
      if (created) call.kind = "tool_use";
      if (!step.id.empty()) call.id = step.id;
      if (!step.name.empty()) call.name = step.name;
      call.arguments += step.text;
      break;
    }
    case FastStep::Kind::stop_reason: state.m_stop_reason = std::string(step.text); break;
    case FastStep::Kind::finish: finish_reply(); break;
    }
  }

  void anthropic_event(std::string_view text, std::optional<std::string_view> event_name) {
    const json data = json::parse(text, nullptr, false);
    if (data.is_discarded()) return;
    const json* type_value = member(data, "type");
    std::string type;
    if (type_value && type_value->is_string()) {
      type = type_value->get<std::string>();
    } else if (event_name) {
      type = *event_name;
    }
    if (type == "error") {
      const json* error = member(data, "error");
      error_event(error ? *error : data);
    } else if (type == "message_start") {
      anthropic_usage(member(member(data, "message"), "usage"));
    } else if (type == "message_delta") {
      const json* reason = member(member(data, "delta"), "stop_reason");
      if (reason && reason->is_string()) state.m_stop_reason = reason->get<std::string>();
      anthropic_usage(member(data, "usage"));
    } else if (type == "message_stop") {
      finish_reply();
    } else if (type == "content_block_start") {
      content_block_start(data);
    } else if (type == "content_block_delta") {
      content_block_delta(data);
    } else if (type == "content_block_stop") {
      content_block_stop(data);
    }
  }

  void openai_content(const json& content) {
    if (content.is_string()) {
      if (!content.get_ref<const std::string&>().empty()) sink(ev::Delta{content.get<std::string>()});
      return;
    }
    if (!content.is_array()) return;
    for (const json& element : content) {
      const json* type = member(element, "type");
      if (!type || !type->is_string()) continue;
      if (*type == "thinking") {
        std::string text = tool_result_text(member(element, "thinking"));
        if (!text.empty()) sink(ev::Reasoning{std::move(text)});
      } else if (*type == "text") {
        if (auto text = non_empty_string(&element, "text")) sink(ev::Delta{std::move(*text)});
      }
    }
  }

  void openai_tool_calls(const json& calls) {
    if (!calls.is_array()) return;
    for (std::size_t position = 0; position < calls.size(); ++position) {
      const json& element = calls[position];
      const std::uint64_t key = non_negative_integer(member(element, "index")).value_or(position);
      auto [it, created] = state.m_tool_calls.try_emplace(key);
      OpenBlock& call = it->second;
      if (created) call.kind = "tool_use";
      if (auto id = non_empty_string(&element, "id")) call.id = std::move(*id);
      const json* function = member(element, "function");
      if (!function || !function->is_object()) continue;
      if (auto name = non_empty_string(function, "name")) call.name = std::move(*name);
      const json* arguments = member(*function, "arguments");
      if (!arguments) continue;
      if (arguments->is_object()) {
        call.input = share_json(*arguments);
      } else if (arguments->is_string()) {
        call.arguments += arguments->get_ref<const std::string&>();
      }
    }
  }

  void parse_openai_chunk(const json& value) {
    if (const json* error = member(value, "error"); error && !error->is_null()) {
      error_event(*error);
      return;
    }
    const json* choices = member(value, "choices");
    const json* choice = choices && choices->is_array() && !choices->empty() ? &(*choices)[0] : nullptr;
    if (choice) {
      const json* part = member(*choice, "delta");
      if (!part) part = member(*choice, "message");
      if (part && part->is_object()) {
        auto reasoning = non_empty_string(part, "reasoning_content");
        if (!reasoning) reasoning = non_empty_string(part, "reasoning");
        if (reasoning) sink(ev::Reasoning{std::move(*reasoning)});
        if (const json* content = member(*part, "content")) openai_content(*content);
        if (const json* calls = member(*part, "tool_calls")) openai_tool_calls(*calls);
      }
      const json* reason = member(*choice, "finish_reason");
      if (reason && reason->is_string()) state.m_stop_reason = reason->get<std::string>();
      openai_usage(member(*choice, "usage"));
    }
    openai_usage(member(value, "usage"));
    openai_usage(member(member(value, "x_groq"), "usage"));
  }

  void openai_event(std::string_view text) {
    const std::string_view trimmed = trim_unicode(text);
    if (trimmed == "[DONE]") {
      finish_reply();
      return;
    }
    const json value = json::parse(trimmed, nullptr, false);
    if (value.is_discarded()) return;
    parse_openai_chunk(value);
  }

  void anthropic_whole(const json& value) {
    const json* type = member(value, "type");
    if (type && *type == "error") {
      const json* error = member(value, "error");
      error_event(error ? *error : value);
      return;
    }
    if (const json* content = member(value, "content"); content && content->is_array()) {
      for (const json& element : *content) {
        const auto kind = non_empty_string(&element, "type");
        if (!kind) continue;
        if (*kind == "text") {
          from_content_block(element);
        } else if (*kind == "tool_use") {
          const json* input = member(element, "input");
          const json* id = member(element, "id");
          const json* name = member(element, "name");
          sink(ev::ToolUse{id && id->is_string() ? id->get<std::string>() : std::string(),
                           name && name->is_string() ? name->get<std::string>() : std::string(),
                           share_json(input && input->is_object() ? *input : json::object())});
        } else if (*kind == "thinking") {
          from_content_block(element);
          if (auto signature = non_empty_string(&element, "signature")) sink(ev::Signature{std::move(*signature)});
        } else {
          server_block(element, *kind);
        }
      }
    }
    const json* reason = member(value, "stop_reason");
    if (reason && reason->is_string()) state.m_stop_reason = reason->get<std::string>();
    anthropic_usage(member(value, "usage"));
  }
};

ReplyState::ReplyState(ProviderFormat format, ReplyReading reading) : m_anthropic(format == ProviderFormat::anthropic) {
  if (reading == ReplyReading::fast) m_fast = std::make_unique<FastReplyReader>();
}
ReplyState::~ReplyState() = default;
ReplyState::ReplyState(ReplyState&&) noexcept = default;
ReplyState& ReplyState::operator=(ReplyState&&) noexcept = default;

void parse_stream_event(ReplyState& state, std::string_view data, std::optional<std::string_view> event,
                        StreamEventSink sink) {
  if (state.finished()) return;
  ReplyParser parser{state, sink};
  if (state.m_fast && state.m_fast->read(state.anthropic(), data)) {
    for (const FastStep& step : state.m_fast->steps()) parser.fast_step(step);
    return;
  }
  if (state.anthropic()) {
    parser.anthropic_event(data, event);
  } else {
    parser.openai_event(data);
  }
}

std::vector<StreamEvent> parse_stream_event(ReplyState& state, const SseEvent& event) {
  std::vector<StreamEvent> out;
  std::optional<std::string_view> name;
  if (event.event) name = *event.event;
  parse_stream_event(state, event.data, name, [&](StreamEvent&& e) { out.push_back(std::move(e)); });
  return out;
}

std::vector<StreamEvent> finish_stream(ReplyState& state) {
  std::vector<StreamEvent> out;
  if (state.finished()) return out;
  auto collect = [&](StreamEvent&& e) { out.push_back(std::move(e)); };
  ReplyParser parser{state, collect};
  if (state.stop_reason()) {
    parser.finish_reply();
  } else {
    parser.mark_finished();
    out.push_back(ev::Error{std::string(cut_short_text)});
  }
  return out;
}

std::vector<StreamEvent> parse_whole_reply(ReplyState& state, const json& value) {
  std::vector<StreamEvent> out;
  bool visible = false;
  auto collect = [&](StreamEvent&& e) {
    if (e.index() == 0 || e.index() == 1) visible = true;
    out.push_back(std::move(e));
  };
  ReplyParser parser{state, collect};
  if (state.anthropic()) {
    parser.anthropic_whole(value);
  } else {
    parser.parse_openai_chunk(value);
  }
  if (state.finished()) return out;
  if (visible || state.stop_reason()) {
    parser.finish_reply();
  } else {
    parser.mark_finished();
    out.push_back(ev::Error{std::string(unclear_reply_text)});
  }
  return out;
}

} // namespace velmo
