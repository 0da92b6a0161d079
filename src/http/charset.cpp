/*
 * Finds the character set in a Content-Type value and turns a body in that set into UTF-8. The
 * answer of content_type_charset is meant for decode_body_text, which uses iconv only for a named
 * set other than UTF-8 that iconv knows; in the other cases the body goes through utf8_lossy.
 */
#include "http/charset.hpp"

#include "common/ascii.hpp"
#include "common/utf8.hpp"

#include <iconv.h>

#include <algorithm>
#include <cerrno>

namespace velmo::http {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool names_utf8(std::string_view name) { return ascii_lower(name) == "utf-8" || ascii_lower(name) == "utf8"; }

// Owns one iconv descriptor, so it cannot be copied: two owners would close it twice. convert()
// may be called only when usable() is true.
class Converter {
 public:
  explicit Converter(const std::string& charset) : m_cd(::iconv_open("UTF-8", charset.c_str())) {}
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  ~Converter() {
    if (usable()) ::iconv_close(m_cd);
  }
  bool usable() const { return m_cd != reinterpret_cast<iconv_t>(-1); }

  std::string convert(std::string_view bytes) {
    std::string out;
    char buffer[4096];
    auto* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
      char* next = buffer;
      std::size_t room = sizeof buffer;
      std::size_t done = ::iconv(m_cd, &in, &in_left, &next, &room);
      out.append(buffer, static_cast<std::size_t>(next - buffer));
      if (done != static_cast<std::size_t>(-1)) continue;
      // The buffer is full, not the input bad: iconv has already moved `in` and `in_left` past
      // what it converted, and the next round starts with an empty buffer.
      if (errno == E2BIG) continue;
      // An undecodable byte, or a sequence cut off at the end: one replacement, then go on.
      out += kReplacement;
      // The input ends inside a sequence, so the single replacement stands for all its leftover
      // bytes.
      if (errno == EINVAL) break;
      // Steps over one byte only, as the next may start a good character, and then resets the
      // shift state.
      ++in;
      --in_left;
      ::iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
    }
    // For some character sets iconv holds back a character that the next might combine with; a
    // call without input writes it out.
    char* next = buffer;
    std::size_t room = sizeof buffer;
    ::iconv(m_cd, nullptr, nullptr, &next, &room);
    out.append(buffer, static_cast<std::size_t>(next - buffer));
    return out;
  }

 private:
  iconv_t m_cd;
};

} // namespace

std::optional<std::string> content_type_charset(std::string_view content_type) {
  std::size_t at = content_type.find(';');
  while (at != std::string_view::npos) {
    std::string_view rest = content_type.substr(at + 1);
    std::size_t end = rest.find(';');
    std::string_view parameter = trim(rest.substr(0, end));
    // `end` counts from `rest`, which starts at `at + 1`. In "a;b=1;charset=x" `at` is 1 and `end`
    // is 3, so the next semicolon is at 5. Set before the tests below, so that their `continue`
    // moves on to the next parameter.
    at = end == std::string_view::npos ? end : at + 1 + end;
    std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos) continue;
    if (ascii_lower(trim(parameter.substr(0, equals))) != "charset") continue;
    std::string_view value = trim(parameter.substr(equals + 1));
    // The size test keeps a lone quote from being taken as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::string decode_body_text(std::string_view body, const std::optional<std::string>& charset) {
  if (!charset || names_utf8(*charset)) return utf8_lossy(body);
  Converter converter(*charset);
  if (!converter.usable()) return utf8_lossy(body);
  return converter.convert(body);
}

} // namespace velmo::http
