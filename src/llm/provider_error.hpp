// What a provider said when it answered with an error status: a short text from its body, in
// whichever of the usual shapes it came, never showing the API key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmo {

struct ProviderError {
  std::optional<std::string> text;  // words joined by single blanks, at most 300 characters and "…"
  std::uint16_t status = 0;
};

// Reads an error body: from JSON the first non-empty of "/error/message", "error", "message" and
// "detail" (of the first element of an array); from other text that is not an HTML page, the
// text itself. Every occurrence of the key sent (trimmed, when not empty) becomes "***".
ProviderError provider_error_text(std::uint16_t status, std::string_view body, std::optional<std::string_view> key);

}  // namespace velmo
