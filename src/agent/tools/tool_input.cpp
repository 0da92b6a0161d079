/*
 * Reads single fields out of a tool call's JSON, tolerating values of the wrong kind instead of
 * throwing. Each public reader looks its field up through member and checks the value's type
 * before taking it. Numbers then go through one of two converters, which differ past the 64-bit
 * range: a JSON number saturates, a text gives nothing.
 */
#include "agent/tools/tool_input.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace velmo::tools {

namespace {

constexpr std::string_view kWhiteSpace = " \t\n\r\f\v";
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

std::string_view trimmed(std::string_view text) {
  std::size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

// The pointer refers into `input`, so it lasts only as long as that object. A member holding JSON
// null is found, and the readers turn it down by its type.
const nlohmann::json* member(const nlohmann::json& input, std::string_view key) {
  if (!input.is_object()) return nullptr;
  auto found = input.find(key);
  return found == input.end() ? nullptr : &*found;
}

std::optional<std::uint64_t> u64_of_number(const nlohmann::json& value) {
  // The unsigned test comes first because is_number_integer is also true for unsigned values, and
  // those above the signed maximum would not survive the signed read.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n < 0) return std::nullopt;
    return static_cast<std::uint64_t>(n);
  }
  double n = value.get<double>();
  // NaN would pass both range comparisons and reach the cast, which is undefined for it. The sign
  // is tested before the fraction is cut, so 2.9 gives 2 but -0.5 gives nothing.
  if (std::isnan(n) || n < 0) return std::nullopt;
  // 2^64 is the first double past the range; every double below it converts exactly.
  if (n >= 18446744073709551616.0) return kMaxU64;
  return static_cast<std::uint64_t>(n);
}

std::optional<std::uint64_t> u64_of_text(std::string_view text) {
  text = trimmed(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  // Keeps a blank text or a lone "+" from reading as 0.
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n never wraps. With n = 1844674407370955161 a next digit 5 fits
    // exactly at the maximum, while 6 lowers the bound to 1844674407370955160 and is refused.
    if (n > (kMaxU64 - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace

Result<std::string> json_required_str(const nlohmann::json& input, std::string_view key) {
  const nlohmann::json* value = member(input, key);
  if (!value || !value->is_string() || trimmed(value->get_ref<const std::string&>()).empty())
    return fail(fmt::format("не задано поле «{}»", key));
  return value->get<std::string>();
}

std::optional<std::uint64_t> json_get_u64(const nlohmann::json& input, std::string_view key) {
  const nlohmann::json* value = member(input, key);
  if (!value) return std::nullopt;
  if (value->is_number()) return u64_of_number(*value);
  if (value->is_string()) return u64_of_text(value->get_ref<const std::string&>());
  return std::nullopt;
}

bool json_get_flag(const nlohmann::json& input, std::string_view key) {
  const nlohmann::json* value = member(input, key);
  if (!value) return false;
  if (value->is_boolean()) return value->get<bool>();
  return value->is_string() && value->get_ref<const std::string&>() == "true";
}

}  // namespace velmo::tools
