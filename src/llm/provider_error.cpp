// Provider error bodies: JSON objects of several layouts, arrays, plain text or HTML pages.
#include "llm/provider_error.hpp"

#include "common/ascii.hpp"
#include "common/read_json.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace velmo {

namespace {

using json = nlohmann::json;

constexpr std::size_t kErrorTextChars = 300;
constexpr std::uint64_t kLongWait = 999'999'999;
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

// A JSON integer that is not negative, as an unsigned number.
std::optional<std::uint64_t> non_negative_integer(const json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

// The number after the first ">" that follows the first "max_tokens" of the text (blanks may come
// between); none without digits or past 64 bits.
std::optional<std::uint64_t> max_tokens_limit(std::string_view text) {
  std::size_t name = text.find("max_tokens");
  if (name == std::string_view::npos) return std::nullopt;
  std::size_t sign = text.find('>', name);
  if (sign == std::string_view::npos) return std::nullopt;
  std::string_view rest = trim_unicode_start(text.substr(sign + 1));
  std::uint64_t number = 0;
  std::size_t digits = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') break;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return number;
}

// At the first phrase of refusal in a text about tools or functions, drops "tools" (and
// "tool_choice"); a body without tools goes on to the other checks.
bool strip_tools(json& body, std::string_view text) {
  if (text.find("tool") == std::string_view::npos && text.find("function") == std::string_view::npos) return false;
  for (std::string_view phrase :
       {"not support", "unsupported", "not allowed", "unknown", "unrecognized", "extra field", "extra inputs"}) {
    if (text.find(phrase) == std::string_view::npos) continue;
    if (body.erase("tools") == 0) return false;
    body.erase("tool_choice");
    return true;
  }
  return false;
}

bool lower_max_tokens(json& body, std::string_view text) {
  auto limit = max_tokens_limit(text);
  if (!limit || *limit == 0) return false;
  auto sent = non_negative_integer(body.contains("max_tokens") ? &body["max_tokens"] : nullptr);
  if (!sent || *sent <= *limit) return false;
  body["max_tokens"] = *limit;
  auto thinking = body.find("thinking");
  if (thinking != body.end() && thinking->is_object()) {
    auto budget = non_negative_integer(thinking->contains("budget_tokens") ? &(*thinking)["budget_tokens"] : nullptr);
    if (budget && *budget >= *limit) body.erase("thinking");
  }
  return true;
}

bool strip_openai_param(json& body, std::string_view text) {
  if (text.find("stream_options") != std::string_view::npos && body.contains("stream_options")) {
    body.erase("stream_options");
    return true;
  }
  if (text.find("max_completion_tokens") != std::string_view::npos && body.contains("max_tokens")) {
    json value = std::move(body["max_tokens"]);
    body.erase("max_tokens");
    body["max_completion_tokens"] = std::move(value);
    return true;
  }
  if (text.find("temperature") != std::string_view::npos) return body.erase("temperature") > 0;
  return false;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A text as a key is looked for in it: without blanks and with ASCII letters made small, so that
// a key the provider echoed in capitals or wrapped over lines is still found; and where each of
// the remaining characters stands in the text.
struct FoldedText {
  std::string text;
  std::vector<std::size_t> places;
};

FoldedText folded_key_text(std::string_view text) {
  FoldedText folded;
  folded.text.reserve(text.size());
  folded.places.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_blank(text[i])) continue;
    folded.text += ascii_lower(text[i]);
    folded.places.push_back(i);
  }
  return folded;
}

std::string_view status_phrase(std::uint16_t status) {
  switch (status) {
    case 400: return "неверный запрос";
    case 401: return "ключ не подошёл";
    case 402: return "закончились средства на счёте";
    case 403: return "нет доступа";
    case 404: return "не найдено — проверьте адрес API и название модели";
    case 408:
    case 504: return "провайдер не дождался ответа";
    case 413: return "запрос слишком большой";
    case 429: return "слишком много запросов или закончилась квота";
    default: break;
  }
  if (status >= 500 && status <= 599) return "сбой на стороне провайдера";
  return "без пояснений";
}

}  // namespace

std::string provider_status_message(const ProviderError& error) {
  std::string message = "Провайдер ответил ошибкой " + std::to_string(error.status) + ": ";
  message += status_phrase(error.status);
  if (error.status == 429) message += "; " + retry_hint(error.retry_after);
  if (error.text) message += fmt::format(". Ответ провайдера: «{}»", *error.text);
  return message;
}

std::optional<std::uint64_t> retry_after_seconds(std::string_view value, std::chrono::system_clock::time_point now) {
  value = trim_unicode(value);
  if (value.empty()) return std::nullopt;
  if (std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; })) {
    // More than a year's worth of digits is read as "a long time", never as an overflow.
    if (value.size() > 9) return kLongWait;
    std::uint64_t seconds = 0;
    for (char c : value) seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
    return seconds;
  }
  const std::string date(value);
  const time_t at = curl_getdate(date.c_str(), nullptr);
  if (at < 0) return std::nullopt;
  const auto wait = std::chrono::system_clock::from_time_t(at) - now;
  if (wait <= std::chrono::seconds::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(wait).count());
}

std::string retry_hint(std::optional<std::uint64_t> seconds) {
  if (!seconds) return "повторите через минуту";
  if (*seconds == 0) return "можно повторить сейчас";
  if (*seconds < 120) return fmt::format("повторите через {} с", *seconds);
  if (*seconds < 2 * 3600) return fmt::format("повторите через {} мин", (*seconds + 59) / 60);
  return fmt::format("повторите через {} ч", (*seconds + 3599) / 3600);
}

bool strip_unsupported_params(bool anthropic, json& body, std::string_view error_text) {
  if (!body.is_object()) return false;
  const std::string text = unicode_lower(error_text);
  if (strip_tools(body, text)) return true;
  return anthropic ? lower_max_tokens(body, text) : strip_openai_param(body, text);
}

void mask_key(std::string& text, std::optional<std::string_view> key) {
  if (!key) return;
  const std::string needle = folded_key_text(*key).text;
  if (needle.empty()) return;
  const FoldedText folded = folded_key_text(text);
  // Each match as the span of `text` from its first character to its last, blanks inside included.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (std::size_t at = folded.text.find(needle); at != std::string::npos;
       at = folded.text.find(needle, at + needle.size())) {
    const std::size_t first = folded.places[at];
    spans.emplace_back(first, folded.places[at + needle.size() - 1] + 1 - first);
  }
  for (auto span = spans.rbegin(); span != spans.rend(); ++span) text.replace(span->first, span->second, "***");
}

ProviderError provider_error_text(std::uint16_t status, std::string_view body, std::optional<std::string_view> key) {
  ProviderError error{.text = std::nullopt, .status = status, .retry_after = std::nullopt};
  const std::string repaired = utf8_lossy(body);
  auto message = body_message(trim_unicode(repaired));
  if (!message) return error;
  std::string text = collapse_whitespace(*message);
  mask_key(text, key);
  if (text.empty()) return error;
  error.text = truncate_chars(text, kErrorTextChars);
  return error;
}

}  // namespace velmo
