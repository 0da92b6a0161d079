/*
 * Reads an XML text as a sequence of events and decodes attribute values and references on
 * request. Each call of next() looks at the byte at m_pos and hands over to the function for a
 * tag, an end tag, a reference or text, which checks its piece, moves m_pos past it and returns
 * the event. Between calls, m_open holds the names of the open elements and m_root_seen whether a
 * root has begun. The first error or the end of the input is final, and later calls repeat it.
 * Names, tags and text in events are undecoded slices of the input.
 */
#include "agent/office/xml_reader.hpp"

#include "common/utf8.hpp"

#include <array>
#include <cstring>

namespace velmo::office {

namespace {

// Bit flags, so one table entry can carry several classes: a letter both starts and continues a
// name, a digit only continues one.
enum CharClass : unsigned char { other = 0, name_start = 1, name_rest = 2, space = 4 };

constexpr std::array<unsigned char, 256> make_classes() {
  std::array<unsigned char, 256> classes{};
  for (int c = 'a'; c <= 'z'; ++c) classes[c] = name_start | name_rest;
  for (int c = 'A'; c <= 'Z'; ++c) classes[c] = name_start | name_rest;
  // Bytes from 0x80 up belong to multi-byte UTF-8 characters. All of them count as name
  // characters, so names outside ASCII pass without being decoded.
  for (int c = 0x80; c <= 0xff; ++c) classes[c] = name_start | name_rest;
  classes['_'] = classes[':'] = name_start | name_rest;
  for (int c = '0'; c <= '9'; ++c) classes[c] = name_rest;
  classes['-'] = classes['.'] = name_rest;
  classes[' '] = classes['\t'] = classes['\r'] = classes['\n'] = space;
  return classes;
}

constexpr std::array<unsigned char, 256> k_classes = make_classes();

// The cast matters where char is signed: a byte from 0x80 up would otherwise be a negative index.
bool has_class(char c, unsigned char cls) { return (k_classes[static_cast<unsigned char>(c)] & cls) != 0; }

bool is_space(char c) { return has_class(c, space); }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the XML name that starts at `at`; 0 when none does.
std::size_t name_length(std::string_view text, std::size_t at) {
  if (at >= text.size() || !has_class(text[at], name_start)) return 0;
  std::size_t end = at + 1;
  while (end < text.size() && has_class(text[end], name_rest)) ++end;
  return end - at;
}

// Element names are short: a loop of our own beats a call of memcmp for each end tag.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

std::size_t skip_spaces(std::string_view text, std::size_t at) {
  while (at < text.size() && is_space(text[at])) ++at;
  return at;
}

// The length of the well-formed reference ("&" to ";" inclusive) starting at the "&" at `at`;
// 0 when the "&" begins none.
std::size_t reference_length(std::string_view text, std::size_t at) {
  std::size_t p = at + 1;
  if (p < text.size() && text[p] == '#') {
    ++p;
    // Only a lower-case "x" marks a hexadecimal reference, as XML requires.
    bool hex = p < text.size() && text[p] == 'x';
    if (hex) ++p;
    std::size_t digits = p;
    while (p < text.size() && (hex ? is_hex_digit(text[p]) : is_digit(text[p]))) ++p;
    // A "#" or "#x" without digits is no reference.
    if (p == digits) return 0;
  } else {
    std::size_t length = name_length(text, p);
    if (length == 0) return 0;
    p += length;
  }
  if (p >= text.size() || text[p] != ';') return 0;
  return p + 1 - at;
}

// How a tag ended: `open` at ">", `empty` at "/>", `malformed` on a syntax error, `cut` when the
// input ran out inside the tag. Callers report the last two with different messages.
enum class TagEnd { open, empty, malformed, cut };

// Reads the attributes of the tag whose name ends at `at`, up to and including its ">" or "/>".
// `on_attribute(key, raw value)` returns true to stop early (the result is then `open`).
// `end` receives the offset just after the tag.
template <class F>
TagEnd scan_attributes(std::string_view text, std::size_t at, std::size_t& end, F&& on_attribute) {
  std::size_t p = at;
  for (;;) {
    // `p` stays at the end of the previous piece, so comparing it with `after_space` below shows
    // whether any white space stood between.
    std::size_t after_space = skip_spaces(text, p);
    if (after_space >= text.size()) return TagEnd::cut;
    char c = text[after_space];
    if (c == '>') {
      end = after_space + 1;
      return TagEnd::open;
    }
    if (c == '/') {
      if (after_space + 1 >= text.size()) return TagEnd::cut;
      if (text[after_space + 1] != '>') return TagEnd::malformed;
      end = after_space + 2;
      return TagEnd::empty;
    }
    if (after_space == p) return TagEnd::malformed;  // attributes are separated by white space
    std::size_t key_length = name_length(text, after_space);
    if (key_length == 0) return TagEnd::malformed;
    std::string_view key = text.substr(after_space, key_length);
    p = skip_spaces(text, after_space + key_length);
    if (p >= text.size()) return TagEnd::cut;
    if (text[p] != '=') return TagEnd::malformed;
    p = skip_spaces(text, p + 1);
    if (p >= text.size()) return TagEnd::cut;
    char quote = text[p];
    if (quote != '"' && quote != '\'') return TagEnd::malformed;
    // The value runs to the same kind of quote that opened it, so a ">" or the other quote inside
    // it does not end the tag.
    const void* close = std::memchr(text.data() + p + 1, quote, text.size() - p - 1);
    if (close == nullptr) return TagEnd::cut;
    std::size_t value_end = static_cast<const char*>(close) - text.data();
    // `end` is not set on this path, so a caller that stops early must not use it.
    if (on_attribute(key, text.substr(p + 1, value_end - p - 1))) return TagEnd::open;
    p = value_end + 1;
  }
}

// Reads the digits of a character reference: "41" in base 16 gives 4, then 4 * 16 + 1 = 65, the
// letter "A". Empty input, a digit outside the base, zero, surrogates and values above 0x10FFFF
// give nullopt.
std::optional<char32_t> parse_code_point(std::string_view digits, int base) {
  char32_t value = 0;
  for (char c : digits) {
    int d = is_digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0 || d >= base) return std::nullopt;
    value = value * base + d;
    // Tested after each digit, so the value stays small enough that the next multiplication cannot
    // overflow, however many digits follow.
    if (value > 0x10FFFF) return std::nullopt;
  }
  if (digits.empty() || value == 0 || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return value;
}

}  // namespace

XmlReader::XmlReader(std::string_view input) : m_input(input) {
  // Only the position moves; event offsets still count from the start of the input, mark included.
  if (input.starts_with("\xEF\xBB\xBF")) m_pos = 3;  // a UTF-8 byte-order mark before the prolog
}

XmlEvent XmlReader::fail(std::size_t at, std::string description) {
  // Stored before the event is built, because the event's text is taken from the member.
  m_description = std::move(description);
  m_last = XmlEvent{.kind = XmlEventKind::error, .begin = at, .end = at, .text = m_description};
  m_done = true;
  m_pos = m_input.size();
  return m_last;
}

// Reached when the input is used up between two pieces of markup or text. That is a proper end
// only if each element was closed and a root was seen.
XmlEvent XmlReader::finish() {
  if (!m_open.empty()) return fail(m_input.size(), "unexpected end of input");
  if (!m_root_seen) return fail(m_input.size(), "no root element");
  m_last = XmlEvent{.kind = XmlEventKind::end_of_file, .begin = m_input.size(), .end = m_input.size()};
  m_done = true;
  return m_last;
}

// Comments, CDATA sections, processing instructions and declarations are passed over in the loop
// without an event; the first piece of another kind ends the call.
XmlEvent XmlReader::next() {
  if (m_done) return m_last;
  while (m_pos < m_input.size()) {
    std::size_t begin = m_pos;
    char c = m_input[begin];
    if (c == '<') {
      const char second = begin + 1 < m_input.size() ? m_input[begin + 1] : '\0';
      // Start tags are sent off before the prefix comparisons below. A "<" as the last byte also
      // goes this way, and read_tag reports the end of input.
      if (second != '!' && second != '?' && second != '/') return read_tag(begin);
      std::string_view rest = m_input.substr(begin);
      if (rest.starts_with("<!--")) {
        // The search starts behind the opening characters, so their own dashes cannot count as
        // part of the terminator.
        if (!skip_until(begin + 4, "-->")) return fail(begin, "unexpected end of input");
        continue;
      }
      if (rest.starts_with("<![CDATA[")) {
        if (!skip_until(begin + 9, "]]>")) return fail(begin, "unexpected end of input");
        continue;
      }
      if (rest.starts_with("<?")) {
        if (!skip_until(begin + 2, "?>")) return fail(begin, "unexpected end of input");
        continue;
      }
      // Must come after the tests for comments and CDATA, which also begin with "<!" but end at
      // their own terminators, not at the first free ">".
      if (rest.starts_with("<!")) {
        if (!skip_declaration(begin + 2)) return fail(begin, "unexpected end of input");
        continue;
      }
      if (rest.starts_with("</")) return read_end_tag(begin);
      return read_tag(begin);
    }
    if (c == '&') {
      // An "&" that begins no reference falls through and is handled as text.
      if (auto reference = read_reference(begin)) return *reference;
    }
    if (m_open.empty()) {
      // Outside the root only white space may stand, up to the next markup or the end; an error
      // points at the first other character.
      std::size_t after = skip_spaces(m_input, begin);
      if (after == m_input.size() || m_input[after] == '<') {
        m_pos = after;
        continue;
      }
      return fail(after, "text outside the root element");
    }
    return read_text(begin);
  }
  return finish();
}

bool XmlReader::skip_until(std::size_t from, std::string_view terminator) {
  std::size_t found = m_input.find(terminator, from);
  if (found == std::string_view::npos) return false;
  m_pos = found + terminator.size();
  return true;
}

// A declaration ("<!DOCTYPE", "<!ELEMENT", …) up to its ">", passing over quoted literals and a
// bracketed internal subset with the comments and declarations inside it.
bool XmlReader::skip_declaration(std::size_t from) {
  std::size_t p = from;
  bool in_subset = false;
  while (p < m_input.size()) {
    char c = m_input[p];
    if (c == '"' || c == '\'') {
      std::size_t close = m_input.find(c, p + 1);
      if (close == std::string_view::npos) return false;
      // Passed as a whole, so a ">" or a bracket inside a literal has no effect.
      p = close + 1;
    } else if (in_subset && m_input.substr(p).starts_with("<!--")) {
      // Skipping the comment whole keeps an apostrophe in it from being taken for the start of a
      // literal.
      std::size_t close = m_input.find("-->", p + 4);
      if (close == std::string_view::npos) return false;
      p = close + 3;
    } else if (c == '[') {
      in_subset = true;
      ++p;
    } else if (c == ']') {
      in_subset = false;
      ++p;
    } else if (c == '>' && !in_subset) {
      // Inside the subset a ">" ends only an inner declaration, so the outer one ends at the first
      // ">" after the "]".
      m_pos = p + 1;
      return true;
    } else {
      ++p;
    }
  }
  return false;
}

// Checks the whole tag before any state changes, so m_pos and m_open move only for a tag that is
// accepted.
XmlEvent XmlReader::read_tag(std::size_t begin) {
  std::size_t length = name_length(m_input, begin + 1);
  if (begin + 1 >= m_input.size()) return fail(begin, "unexpected end of input");
  if (length == 0) return fail(begin, "malformed tag");
  std::string_view name = m_input.substr(begin + 1, length);
  std::size_t end = 0;
  TagEnd kind =
      scan_attributes(m_input, begin + 1 + length, end, [](std::string_view, std::string_view) { return false; });
  if (kind == TagEnd::cut) return fail(begin, "unexpected end of input");
  if (kind == TagEnd::malformed) return fail(begin, "malformed attributes in <" + std::string(name) + ">");
  if (m_open.empty() && m_root_seen) return fail(begin, "more than one root element");
  m_root_seen = true;
  m_pos = end;
  XmlEvent event{.begin = begin, .end = end, .name = name, .tag = m_input.substr(begin, end - begin)};
  if (kind == TagEnd::empty) {
    // An empty element is not put on m_open, since no end tag will follow; callers get this one
    // event for it.
    event.kind = XmlEventKind::empty_element;
  } else {
    event.kind = XmlEventKind::start_tag;
    m_open.push_back(name);
  }
  return event;
}

XmlEvent XmlReader::read_end_tag(std::size_t begin) {
  std::size_t length = name_length(m_input, begin + 2);
  if (begin + 2 >= m_input.size()) return fail(begin, "unexpected end of input");
  if (length == 0) return fail(begin, "malformed end tag");
  std::string_view name = m_input.substr(begin + 2, length);
  std::size_t p = skip_spaces(m_input, begin + 2 + length);
  if (p >= m_input.size()) return fail(begin, "unexpected end of input");
  if (m_input[p] != '>') return fail(begin, "malformed end tag </" + std::string(name) + ">");
  if (m_open.empty()) return fail(begin, "end tag </" + std::string(name) + "> without a start tag");
  // Elements must close in reverse order of opening, so only the innermost open name can match.
  if (!same_name(m_open.back(), name)) {
    return fail(begin, "end tag </" + std::string(name) + "> does not match <" + std::string(m_open.back()) + ">");
  }
  m_open.pop_back();
  m_pos = p + 1;
  return XmlEvent{.kind = XmlEventKind::end_tag, .begin = begin, .end = p + 1, .name = name};
}

// Returns nullopt, with m_pos unchanged, when the "&" begins no reference. Otherwise the event's
// name leaves out the "&" and the ";": a reference to "amp" is 5 bytes long and gives the 3 bytes
// "amp". Whether the name is known is not checked here.
std::optional<XmlEvent> XmlReader::read_reference(std::size_t begin) {
  std::size_t length = reference_length(m_input, begin);
  if (length == 0) return std::nullopt;
  if (m_open.empty()) return fail(begin, "reference outside the root element");
  m_pos = begin + length;
  return XmlEvent{.kind = XmlEventKind::reference,
                  .begin = begin,
                  .end = begin + length,
                  .name = m_input.substr(begin + 1, length - 2)};
}

// Text up to the next markup or well-formed reference; an "&" that begins no reference is text.
XmlEvent XmlReader::read_text(std::size_t begin) {
  const char* data = m_input.data();
  std::size_t size = m_input.size();
  const void* lt = std::memchr(data + begin, '<', size - begin);
  std::size_t limit = lt ? static_cast<const char*>(lt) - data : size;
  std::size_t p = begin;
  for (;;) {
    // The search stops at the next "<", so an "&" in later markup is not looked at.
    const void* amp = std::memchr(data + p, '&', limit - p);
    if (amp == nullptr) {
      p = limit;
      break;
    }
    std::size_t at = static_cast<const char*>(amp) - data;
    // An "&" at `begin` has already been refused by next(), so it is taken as text without a
    // second test. This also keeps the event from being empty, so the reader always moves on.
    if (at > begin && reference_length(m_input, at) != 0) {
      p = at;
      break;
    }
    p = at + 1;
  }
  m_pos = p;
  return XmlEvent{.kind = XmlEventKind::text, .begin = begin, .end = p, .text = m_input.substr(begin, p - begin)};
}

// Expects a tag as an event carries it, from "<" on. The key must match in full, prefix included,
// and the first match wins. An attribute with an empty value gives an empty string, a missing one
// nullopt. The scan stops at the match, so errors behind it go unnoticed here.
std::optional<std::string> xml_attribute(std::string_view tag, std::string_view key) {
  if (tag.empty() || tag[0] != '<') return std::nullopt;
  std::size_t length = name_length(tag, 1);
  if (length == 0) return std::nullopt;
  std::optional<std::string_view> found;
  std::size_t end = 0;
  TagEnd kind = scan_attributes(tag, 1 + length, end, [&](std::string_view name, std::string_view value) {
    if (name != key) return false;
    found = value;
    return true;
  });
  if (kind == TagEnd::malformed || kind == TagEnd::cut || !found) return std::nullopt;
  return unescape_xml(*found);
}

// Takes the name without "&" and ";": "#x41" gives "A", "lt" gives "<". A name other than the five
// predefined ones, or a number that is no valid code point, gives an empty string.
std::string resolve_xml_reference(std::string_view name) {
  if (name.starts_with('#')) {
    bool hex = name.size() > 1 && name[1] == 'x';
    if (auto code_point = parse_code_point(name.substr(hex ? 2 : 1), hex ? 16 : 10)) {
      std::string out;
      append_code_point(out, *code_point);
      return out;
    }
    return {};
  }
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "quot") return "\"";
  if (name == "apos") return "'";
  return {};
}

// Leaves references as they are; read_text ends its slice before a well-formed one, which comes as
// an event of its own.
std::string xml_text_utf8(std::string_view raw) { return utf8_lossy(raw); }

void append_xml_text(std::string& out, std::string_view raw) { append_utf8_lossy(out, raw); }

// Makes a single pass, and what a reference yields is not scanned again: an escaped ampersand
// followed by "lt;" stays an ampersand and "lt;" instead of becoming "<".
std::string unescape_xml(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t p = 0;
  while (p < raw.size()) {
    std::size_t amp = raw.find('&', p);
    if (amp == std::string_view::npos) {
      append_utf8_lossy(out, raw.substr(p));
      break;
    }
    append_utf8_lossy(out, raw.substr(p, amp - p));
    std::size_t length = reference_length(raw, amp);
    if (length == 0) {
      // A stray "&" is kept, and the scan goes on right behind it.
      out += '&';
      p = amp + 1;
    } else {
      out += resolve_xml_reference(raw.substr(amp + 1, length - 2));
      p = amp + length;
    }
  }
  return out;
}

}  // namespace velmo::office
