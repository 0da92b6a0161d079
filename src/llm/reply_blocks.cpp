/*
 * Turns loosely shaped JSON from model replies into stream events, sources, tool inputs and plain
 * text. Types are checked before values are taken, so a block of an unexpected shape gives nothing
 * or a fallback rather than an exception. The functions keep no state between calls; the only
 * thing reported on the side is the expired login, through the caller's flag.
 */
#include "llm/reply_blocks.hpp"

#include <nlohmann/json.hpp>

#include "common/bounded_json.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "llm/reply_stream.hpp"

namespace velmo {

// Only the empty string is refused: a text of blanks passes, so spaces and line breaks between
// pieces of a reply survive.
std::optional<std::string> non_empty_string(const nlohmann::json* object, const char* key) {
  if (!object || !object->is_object()) return std::nullopt;
  const auto it = object->find(key);
  if (it == object->end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<StreamEvent> event_from_content_block(const nlohmann::json& block) {
  if (!block.is_object()) return std::nullopt;
  const auto type = block.find("type");
  if (type == block.end() || !type->is_string()) return std::nullopt;
  if (*type == "text") {
    if (auto text = non_empty_string(&block, "text")) return ev::Delta{std::move(*text)};
  } else if (*type == "thinking") {
    if (auto text = non_empty_string(&block, "thinking")) return ev::Reasoning{std::move(*text)};
  }
  return std::nullopt;
}

// An object whose "message" is not a string is shown whole: {"message": 5} gives that same JSON.
// The replace handler matters because a plain `dump` throws on invalid UTF-8.
std::string error_event_from_json(const nlohmann::json& error) {
  std::string text;
  if (error.is_string()) {
    text = error.get<std::string>();
  } else if (error.is_object() && error.contains("message") && error["message"].is_string()) {
    text = error["message"].get<std::string>();
  } else {
    text = error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  // Trimmed before the cut, so leading blanks do not use up the 300 characters.
  return truncate_chars(trim_unicode(text), 300);
}

std::optional<SourceItem> source_item(const nlohmann::json& item) {
  if (!item.is_object()) return std::nullopt;
  const auto url = item.find("url");
  if (url == item.end() || !url->is_string()) return std::nullopt;
  const auto title = item.find("title");
  // An empty "title" still counts as a title; the url stands in only when the title is missing or
  // not a string.
  const bool titled = title != item.end() && title->is_string();
  return SourceItem{titled ? title->get<std::string>() : url->get<std::string>(), url->get<std::string>()};
}

std::optional<StreamEvent> sources_from_search_result(const nlohmann::json& block) {
  if (!block.is_object()) return std::nullopt;
  const auto content = block.find("content");
  if (content == block.end() || !content->is_array()) return std::nullopt;
  ev::Sources sources;
  // An unusable item is skipped and the others keep their order.
  for (const auto& item : *content) {
    if (auto source = source_item(item)) sources.items.push_back(std::move(*source));
  }
  if (sources.items.empty()) return std::nullopt;
  return sources;
}

// `given` matters only while the arguments are blank; broken arguments do not fall back to it.
nlohmann::json tool_input_from_json(std::string_view arguments, const nlohmann::json* given) {
  const std::string_view text = trim_unicode(arguments);
  if (text.empty()) {
    if (given && given->is_object()) return *given;
    return nlohmann::json::object();
  }
  JsonViewReader reader;
  auto parsed = reader.read(text, JsonLimits{.max_bytes = kReplyJsonMaxBytes});
  // Valid JSON of another kind, such as [1], also ends in the marker below, whose text is cut to
  // 2000 characters.
  if (parsed && parsed->is_object()) return parsed->to_json();
  return nlohmann::json{{"__invalid_json", truncate_chars(text, 2000)}};
}

// Pieces are joined with nothing between them: ["a", {"text": "b"}] gives "ab".
std::string tool_result_text(const nlohmann::json* value) {
  if (!value) return {};
  if (value->is_string()) return value->get<std::string>();
  if (!value->is_array()) return {};
  std::string text;
  for (const auto& item : *value) {
    if (item.is_string()) {
      text += item.get_ref<const std::string&>();
    } else if (item.is_object()) {
      const auto member = item.find("text");
      if (member != item.end() && member->is_string()) text += member->get_ref<const std::string&>();
    }
  }
  return text;
}

// `login_expired` is only ever set to true, so the caller must initialise it.
StreamEvent humanize_llm_error(StreamEvent event, bool& login_expired) {
  auto* error = std::get_if<ev::Error>(&event);
  if (!error) return event;
  constexpr std::string_view status_sentence = "Провайдер ответил ошибкой ";
  std::string& message = error->message;
  // Has to precede the general branch, whose prefix a 401 sentence also matches.
  if (message.starts_with("Провайдер ответил ошибкой 401")) {
    message = "Вход в Вельмо истёк — войдите снова (внизу слева)";
    login_expired = true;
  } else if (message.starts_with(status_sentence)) {
    // "Провайдер ответил ошибкой 500: сбой" becomes "сбой"; without a colon and blank the message
    // stays whole.
    const std::size_t colon = message.find(": ", status_sentence.size());
    if (colon != std::string::npos) message.erase(0, colon + 2);
  }
  return event;
}

bool looks_like_html(std::string_view body) {
  body = trim_unicode_start(body);
  return body.empty() || body.front() == '<';
}

// Cuts once: "aaa" without "a" is "aa".
void strip_suffix_in_place(std::string& text, std::string_view suffix) {
  if (text.ends_with(suffix)) text.resize(text.size() - suffix.size());
}

// Different names can meet: "a.b" and "a_b" both give "a_b".
std::string sanitize_tool_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t at = 0; at < name.size();) {
    const char c = name[at];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
      out += c;
      ++at;
      continue;
    }
    out += '_';
    // Steps over the whole UTF-8 character, so a two-byte letter gives one "_"; an undecodable
    // byte counts as one character, which keeps the loop moving.
    auto decoded = utf8_decode(name, at);
    at += decoded ? decoded->length : 1;
  }
  return out;
}

} // namespace velmo
