// What a provider said when it answered with an error status: a short text from its body, in
// whichever of the usual shapes it came, never showing the API key.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace velmo {

struct ProviderError {
  std::optional<std::string> text;  // words joined by single blanks, at most 300 characters and "…"
  std::uint16_t status = 0;
  std::optional<std::uint64_t> retry_after;  // seconds, from the answer's Retry-After
};

// Reads an error body: from JSON the first non-empty of "/error/message", "error", "message" and
// "detail" (of the first element of an array); from other text that is not an HTML page, the
// text itself. Every occurrence of the key sent becomes "***" (mask_key).
ProviderError provider_error_text(std::uint16_t status, std::string_view body, std::optional<std::string_view> key);

// Replaces every occurrence of the key (without blanks; nothing for a blank key) in `text` with
// "***": in any case of its ASCII letters, and with blanks or line breaks anywhere inside it.
void mask_key(std::string& text, std::optional<std::string_view> key);

// The sentence shown to the user: "Провайдер ответил ошибкой {status}: {phrase}", for 429 with
// when to try again, and the provider's own words set apart after it: ". Ответ провайдера: «{text}»"
// (they are often English inside the Russian sentence).
std::string provider_status_message(const ProviderError& error);

// The seconds a Retry-After value asks to wait: a whole number of seconds, or an HTTP date
// (counted from `now`, 0 when it has passed); none for anything else.
std::optional<std::uint64_t> retry_after_seconds(std::string_view value, std::chrono::system_clock::time_point now);

// When to try again after a 429, in Russian: "повторите через 30 с" ("… через 2 мин", "… через
// 3 ч"), "можно повторить сейчас" for 0, "повторите через минуту" when the provider did not say.
std::string retry_hint(std::optional<std::uint64_t> seconds);

// For a request rejected with 400 or 422: when the error text names a parameter the provider does
// not take (the tools, "max_tokens > N" in the Anthropic format, "stream_options",
// "max_completion_tokens", "temperature"), drops or changes it in `body` and answers true, so that
// the request is sent again. False when nothing was changed.
bool strip_unsupported_params(bool anthropic, nlohmann::json& body, std::string_view error_text);

}  // namespace velmo
