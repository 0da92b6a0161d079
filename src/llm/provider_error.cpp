// Provider error bodies: JSON objects of several layouts, arrays, plain text or HTML pages.
#include "llm/provider_error.hpp"

#include "common/bounded_json.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "providers/provider.hpp"

#include <nlohmann/json.hpp>

namespace velmo {

namespace {

using json = nlohmann::json;

constexpr std::size_t kErrorTextChars = 300;
// An error body is read as JSON only up to this size; a larger one is taken as plain text.
constexpr std::size_t kErrorJsonBytes = std::size_t{4} << 20;

bool is_given(const json* value) {
  return value && !value->is_null() && !(value->is_string() && value->get_ref<const std::string&>().empty());
}

const json* member(const json& object, const char* key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// The provider's message in a JSON body, as text; none when it holds none.
std::optional<std::string> json_message(const json& body) {
  const json* top = &body;
  if (body.is_array()) {
    if (body.empty()) return std::nullopt;
    top = &body.front();
  }
  if (!top->is_object()) return std::nullopt;
  const json* error = member(*top, "error");
  const json* nested = error && error->is_object() ? member(*error, "message") : nullptr;
  for (const json* candidate : {nested, error, member(*top, "message"), member(*top, "detail")}) {
    if (!is_given(candidate)) continue;
    if (candidate->is_string()) return candidate->get<std::string>();
    return candidate->dump(-1, ' ', false, json::error_handler_t::replace);
  }
  return std::nullopt;
}

std::optional<std::string> body_message(std::string_view trimmed) {
  if (trimmed.empty()) return std::nullopt;
  if (auto read = read_json(trimmed, JsonLimits{.max_bytes = kErrorJsonBytes})) return json_message(read->value);
  if (trimmed.starts_with('<')) return std::nullopt;
  return std::string(trimmed);
}

void mask(std::string& text, std::string_view key) {
  if (key.empty()) return;
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 3))
    text.replace(at, key.size(), "***");
}

}  // namespace

ProviderError provider_error_text(std::uint16_t status, std::string_view body, std::optional<std::string_view> key) {
  ProviderError error{.text = std::nullopt, .status = status};
  const std::string repaired = utf8_lossy(body);
  auto message = body_message(trim_unicode(repaired));
  if (!message) return error;
  std::string text = collapse_whitespace(*message);
  if (key) mask(text, trim_unicode(*key));
  if (text.empty()) return error;
  error.text = truncate_chars(text, kErrorTextChars);
  return error;
}

}  // namespace velmo
