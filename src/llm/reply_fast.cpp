// Reads an event's JSON without building a JSON tree of our own and without an allocation per
// event beyond the text handed on. Objects are read field by field with the last of duplicate
// members winning, as in the general reader; anything it does not know for certain is declined.
#include "llm/reply_fast.hpp"

#include <cstring>
#include <string>

#include <simdjson.h>

namespace velmo {

namespace {

namespace dom = simdjson::dom;

// The string of an element, when it is one.
std::optional<std::string_view> string_of(dom::element value) {
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
  return text;
}

std::optional<std::string_view> non_empty(std::optional<dom::element> value) {
  if (!value) return std::nullopt;
  auto text = string_of(*value);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

} // namespace

struct FastReplyReader::Impl {
  dom::parser parser;
  std::string padded; // the event's data with the padding the parser reads past its end

  // The parsed document, or nothing when the data is not JSON.
  std::optional<dom::element> parse(std::string_view data) {
    if (padded.size() < data.size() + simdjson::SIMDJSON_PADDING) padded.resize(data.size() + simdjson::SIMDJSON_PADDING);
    std::memcpy(padded.data(), data.data(), data.size());
    dom::element root;
    if (parser.parse(padded.data(), data.size(), false).get(root) != simdjson::SUCCESS) return std::nullopt;
    return root;
  }

  bool anthropic(std::string_view data, StreamEventSink sink) {
    const auto root = parse(data);
    if (!root || !root->is_object()) return false;
    std::optional<dom::element> type, delta;
    for (const auto field : dom::object(*root)) {
      if (field.key == "type") {
        type = field.value;
      } else if (field.key == "delta") {
        delta = field.value;
      }
    }
    const auto type_text = type ? string_of(*type) : std::nullopt;
    if (!type_text) return false;
    if (*type_text == "ping") return true;
    if (*type_text != "content_block_delta") return false;
    if (!delta || !delta->is_object()) return true; // nothing happens for such a delta
    std::optional<dom::element> delta_type, text, thinking;
    for (const auto field : dom::object(*delta)) {
      if (field.key == "type") {
        delta_type = field.value;
      } else if (field.key == "text") {
        text = field.value;
      } else if (field.key == "thinking") {
        thinking = field.value;
      }
    }
    const auto kind = delta_type ? string_of(*delta_type) : std::nullopt;
    if (!kind) return true;
    if (*kind == "text_delta") {
      if (auto piece = non_empty(text)) sink(ev::Delta{std::string(*piece)});
      return true;
    }
    if (*kind == "thinking_delta") {
      if (auto piece = non_empty(thinking)) sink(ev::Reasoning{std::string(*piece)});
      return true;
    }
    return false; // signature and tool-input pieces touch the open blocks
  }

  bool openai(std::string_view data, StreamEventSink sink) {
    const auto root = parse(data);
    if (!root || !root->is_object()) return false;
    std::optional<dom::element> choices;
    for (const auto field : dom::object(*root)) {
      if (field.key == "choices") {
        choices = field.value;
      } else if (field.key == "error" || field.key == "usage") {
        if (!field.value.is_null()) return false;
      } else if (field.key == "x_groq") {
        return false;
      }
    }
    if (!choices || !choices->is_array()) return false;
    dom::element choice;
    if (dom::array(*choices).at(0).get(choice) != simdjson::SUCCESS || !choice.is_object()) return false;
    std::optional<dom::element> delta, message;
    for (const auto field : dom::object(choice)) {
      if (field.key == "delta") {
        delta = field.value;
      } else if (field.key == "message") {
        message = field.value;
      } else if (field.key == "finish_reason") {
        if (field.value.is_string()) return false;
      } else if (field.key == "usage") {
        if (!field.value.is_null()) return false;
      }
    }
    const std::optional<dom::element> part = delta ? delta : message;
    if (!part || !part->is_object()) return true;
    std::optional<dom::element> reasoning_content, reasoning, content;
    for (const auto field : dom::object(*part)) {
      if (field.key == "reasoning_content") {
        reasoning_content = field.value;
      } else if (field.key == "reasoning") {
        reasoning = field.value;
      } else if (field.key == "content") {
        content = field.value;
      } else if (field.key == "tool_calls") {
        if (!field.value.is_null()) return false;
      }
    }
    if (content && !content->is_string() && !content->is_null()) return false;
    auto thought = non_empty(reasoning_content);
    if (!thought) thought = non_empty(reasoning);
    if (thought) sink(ev::Reasoning{std::string(*thought)});
    if (auto text = non_empty(content)) sink(ev::Delta{std::string(*text)});
    return true;
  }
};

FastReplyReader::FastReplyReader() : m_impl(std::make_unique<Impl>()) {}
FastReplyReader::~FastReplyReader() = default;

bool FastReplyReader::read(bool anthropic, std::string_view data, StreamEventSink sink) {
  return anthropic ? m_impl->anthropic(data, sink) : m_impl->openai(data, sink);
}

} // namespace velmo
