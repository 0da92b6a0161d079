// Small readers of content-block shapes that the reply parsers, the conversation code and the
// agent share: events from blocks, error texts, search sources, tool inputs, tool-result texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "llm/stream_event.hpp"

namespace velmo {

// The member `key` of `object` when `object` is a JSON object and that member a non-empty string.
std::optional<std::string> non_empty_string(const nlohmann::json* object, const char* key);

// Delta for a "text" block with non-empty text, Reasoning for a "thinking" block with
// non-empty "thinking"; nothing for anything else.
std::optional<StreamEvent> event_from_content_block(const nlohmann::json& block);

// The text of a provider's error value: a string itself, an object's string "message", else the
// value as compact JSON; trimmed and cut to 300 characters.
std::string error_event_from_json(const nlohmann::json& error);

// One item of a web search result's "content" array as a source: an object with a string "url"
// (the empty string counts), titled by its string "title", else by the url.
std::optional<SourceItem> source_item(const nlohmann::json& item);

// Sources from the "content" array of a web search result: one item per `source_item`. Nothing
// when no item comes out.
std::optional<StreamEvent> sources_from_search_result(const nlohmann::json& block);

// The input of a finished tool call: the streamed arguments parsed as a JSON object when they
// are not blank (anything else, a text past the reply's limits included, becomes
// {"__invalid_json": the text}); for blank arguments the given input when it is an object, else
// an empty object.
nlohmann::json tool_input_from_json(std::string_view arguments, const nlohmann::json* given);

// A string itself; an array's strings and its objects' string "text" members, concatenated;
// empty for anything else or nothing.
std::string tool_result_text(const nlohmann::json* value);

// The error texts of the service's own models, as its users should read them: a 401 sentence
// becomes "Вход в Вельмо истёк — войдите снова (внизу слева)" and sets `login_expired`; another
// status sentence keeps only the provider's words after its first ": ". Other events pass as they
// are.
StreamEvent humanize_llm_error(StreamEvent event, bool& login_expired);

// An answer body that is empty after leading white space, or begins with "<" (a gateway's page).
bool looks_like_html(std::string_view body);

// Cuts `suffix` off the end of `text` when the text ends with it.
void strip_suffix_in_place(std::string& text, std::string_view suffix);

// Each character other than an ASCII letter, digit or "-" becomes one "_".
std::string sanitize_tool_name(std::string_view name);

} // namespace velmo
