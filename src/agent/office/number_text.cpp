#include "agent/office/number_text.hpp"

#include "common/unicode.hpp"
#include "common/utf8.hpp"

#include <locale.h>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace velmo::office {

namespace {

constexpr std::size_t kMaxNumberTextBytes = 24;

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view without_leading_minus(std::string_view s) {
  while (s.starts_with('-')) s.remove_prefix(1);
  return s;
}

// The stretches of `s` between blanks and no-break spaces.
std::vector<std::string_view> thousands_groups(std::string_view s) {
  std::vector<std::string_view> groups;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size();) {
    std::size_t gap = 0;
    if (i == s.size()) {
      gap = 1;
    } else if (s[i] == ' ') {
      gap = 1;
    } else if (s.substr(i).starts_with("\u00A0")) {
      gap = 2;
    }
    if (gap == 0) {
      ++i;
      continue;
    }
    groups.push_back(s.substr(start, i - start));
    i += gap;
    start = i;
  }
  return groups;
}

// Thousands groups in the integer part: when there are separators, a first group of one to
// three bytes and then groups of exactly three digits.
bool thousands_groups_well_formed(std::string_view t) {
  std::string_view integer = without_leading_minus(t.substr(0, t.find_first_of(",.")));
  std::vector<std::string_view> groups = thousands_groups(integer);
  if (groups.size() < 2) return true;
  if (groups[0].empty() || groups[0].size() > 3) return false;
  for (std::size_t i = 1; i < groups.size(); ++i) {
    if (groups[i].size() != 3 || !is_decimal_digit(groups[i][0]) || !is_decimal_digit(groups[i][1]) ||
        !is_decimal_digit(groups[i][2]))
      return false;
  }
  return true;
}

std::string without_unicode_space(std::string_view t) {
  std::string s;
  for (std::size_t i = 0; i < t.size();) {
    std::optional<Utf8Char> c = utf8_decode(t, i);
    std::size_t length = c ? c->length : 1;
    if (!c || !is_unicode_space(c->code_point)) s.append(t.substr(i, length));
    i += length;
  }
  return s;
}

// The decimal floating-point syntax: an optional sign, digits with at most one point (at least
// one digit in all), then an optional exponent of "e" or "E", an optional sign and digits.
bool has_decimal_syntax(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && is_decimal_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_decimal_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exponent_digits = 0;
    while (i < s.size() && is_decimal_digit(s[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return i == s.size();
}

// Reads a text of decimal syntax whatever the process's locale; an out-of-range exponent gives
// an infinity or zero as the nearest double.
double parse_c_decimal(const std::string& s) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return strtod_l(s.c_str(), nullptr, c_locale);
}

// The shortest plain decimal text that reads back as `value`.
std::string shortest_plain_decimal(double value) {
  char buffer[512];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (error != std::errc()) return {};
  return std::string(buffer, end);
}

}  // namespace

std::optional<std::string> detect_number(std::string_view text) {
  std::string_view t = trim_unicode(text);
  if (t.empty() || t.size() > kMaxNumberTextBytes || t.starts_with('+')) return std::nullopt;
  if (!thousands_groups_well_formed(t)) return std::nullopt;
  std::string s = without_unicode_space(t);
  bool percent = s.ends_with('%');
  if (percent) s.pop_back();
  std::string_view unsigned_part = without_leading_minus(s);
  if (unsigned_part.size() >= 2 && unsigned_part[0] == '0' && unsigned_part[1] != ',' && unsigned_part[1] != '.')
    return std::nullopt;
  if (s.find(',') != std::string::npos && s.find('.') == std::string::npos) {
    for (char& c : s) {
      if (c == ',') c = '.';
    }
  }
  if (!has_decimal_syntax(s)) return std::nullopt;
  double value = parse_c_decimal(s);
  if (!std::isfinite(value)) return std::nullopt;
  if (percent) return shortest_plain_decimal(value / 100);
  return s;
}

}  // namespace velmo::office
