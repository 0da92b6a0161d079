// The bounded reader: nlohmann's parser is iterative, so its SAX events are counted here and the
// value is built by hand, never deeper than the limit.
#include "common/bounded_json.hpp"
#include "common/read_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "common/utf8.hpp"

namespace velmo {

namespace {

using nlohmann::json;

JsonError depth_error(const JsonLimits& limits) {
  return JsonError{JsonErrorKind::too_deep, fmt::format("JSON nested deeper than {} levels", limits.max_depth)};
}

JsonError size_error(std::string_view text, const JsonLimits& limits) {
  return JsonError{JsonErrorKind::too_large,
                   fmt::format("JSON text of {} bytes, more than {}", text.size(), limits.max_bytes)};
}

// The first quote, backslash or control character from `p` on (or `end`), eight bytes at a time as
// json_plain_prefix; `wide` tells whether a byte past ASCII came before it (so that the run needs
// its UTF-8 checked).
const char* plain_end(const char* p, const char* end, bool& wide) {
  static_assert(std::endian::native == std::endian::little, "the first byte of a word is its lowest");
  constexpr std::uint64_t ones = 0x0101010101010101u;
  constexpr std::uint64_t highs = 0x8080808080808080u;
  std::uint64_t seen = 0;
  for (; end - p >= 8; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    const std::uint64_t quote = word ^ (ones * '"');
    const std::uint64_t backslash = word ^ (ones * '\\');
    // The lowest byte flagged is the first to stop at: no borrow reaches it from below.
    if (const std::uint64_t stops = ((word - ones * 0x20) | (quote - ones) | (backslash - ones)) & ~word & highs) {
      const int before = std::countr_zero(stops) / 8;
      seen |= word & ((std::uint64_t{1} << (8 * before)) - 1);
      wide = (seen & highs) != 0;
      return p + before;
    }
    seen |= word;
  }
  for (; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == '"' || c == '\\') break;
    seen |= c;
  }
  wide = (seen & highs) != 0;
  return p;
}

// A number with a fraction or an exponent (or too long for 64 bits) as a double, read without
// regard to the program's locale.
double real_value(std::string_view token) {
  static const locale_t c_numbers = newlocale(LC_NUMERIC_MASK, "C", nullptr);
  const std::string copy(token);
  return strtod_l(copy.c_str(), nullptr, c_numbers);
}

// A number as nlohmann reads it: a whole one as a 64-bit integer when it fits (signed when
// negative), anything else as a double.
json number_value(std::string_view token, bool whole) {
  const char* const end = token.data() + token.size();
  if (whole && token.front() == '-') {
    std::int64_t value = 0;
    if (std::from_chars(token.data(), end, value).ec == std::errc()) return value;
  } else if (whole) {
    std::uint64_t value = 0;
    if (std::from_chars(token.data(), end, value).ec == std::errc()) return value;
  }
  return real_value(token);
}

class BoundedBuilder {
 public:
  explicit BoundedBuilder(const JsonLimits& limits) : m_limits(limits) {}

  bool null() { return scalar(nullptr); }
  bool boolean(bool value) { return scalar(value); }
  bool number_integer(json::number_integer_t value) { return scalar(value); }
  bool number_unsigned(json::number_unsigned_t value) { return scalar(value); }
  bool number_float(json::number_float_t value, const json::string_t& /*text*/) { return scalar(value); }
  bool string(json::string_t& value) { return scalar(std::move(value)); }
  bool binary(json::binary_t& value) { return scalar(json::binary(std::move(value))); }

  bool start_object(std::size_t /*elements*/) { return open(json::value_t::object); }
  bool start_array(std::size_t /*elements*/) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& key) {
    if (m_skipping > 0) return true;
    auto& members = m_stack.back()->get_ref<json::object_t&>();
    auto [member, inserted] = members.try_emplace(std::move(key));
    if (!inserted) m_read.repeated.push_back({place_of_top(), member->first});
    // The map's nodes stay where they are, so the key is kept by address, not copied.
    m_last_key = &member->first;
    if (m_stack.size() == 1) m_top_key = &member->first;
    m_slot = &member->second;
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/, const json::exception& error) {
    m_error = JsonError{JsonErrorKind::syntax, error.what()};
    return false;
  }

  std::optional<JsonError> take_error() { return std::move(m_error); }
  JsonRead take_read() { return std::move(m_read); }

 private:
  bool scalar(json value) {
    if (m_skipping == 0) put(std::move(value));
    return true;
  }

  bool open(json::value_t kind) {
    if (m_skipping > 0) {
      ++m_skipping;
      return true;
    }
    if (m_stack.size() >= m_limits.max_depth) return too_deep();
    Place place = place_of_next();
    m_stack.push_back(put(json(kind)));
    m_place.push_back(place);
    return true;
  }

  bool close() {
    if (m_skipping > 0) {
      --m_skipping;
      return true;
    }
    m_stack.pop_back();
    m_place.pop_back();
    return true;
  }

  // Inside a member of a top-level object, DeepMember::drop skips the rest of that member: the
  // containers open in it and the one being opened.
  bool too_deep() {
    bool in_member = !m_stack.empty() && m_stack.front()->is_object();
    if (m_limits.deep_member == DeepMember::drop && in_member) {
      m_skipping = m_stack.size();
      m_stack.resize(1);
      m_place.resize(1);
      std::string name = *m_top_key;
      m_stack.front()->erase(name);
      if (std::find(m_read.dropped.begin(), m_read.dropped.end(), name) == m_read.dropped.end())
        m_read.dropped.push_back(std::move(name));
      return true;
    }
    m_error = depth_error(m_limits);
    return false;
  }

  // Puts a value where the text has it: the top, the end of the open array, or the member whose
  // key came last.
  json* put(json value) {
    if (m_stack.empty()) {
      m_read.value = std::move(value);
      return &m_read.value;
    }
    json& parent = *m_stack.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *m_slot = std::move(value);
    return m_slot;
  }

  // Where a container lies in its parent: under a member's key, or at an array position. Made
  // into text only for the rare repeated member.
  struct Place {
    const std::string* key = nullptr;
    std::size_t index = 0;
  };

  Place place_of_next() const {
    if (m_stack.empty()) return {};
    if (m_stack.back()->is_array()) return {nullptr, m_stack.back()->size()};
    return {m_last_key, 0};
  }

  std::vector<std::string> place_of_top() const {
    std::vector<std::string> names;
    for (std::size_t i = 1; i < m_place.size(); ++i)
      names.push_back(m_place[i].key ? *m_place[i].key : std::to_string(m_place[i].index));
    return names;
  }

  const JsonLimits& m_limits;
  JsonRead m_read;
  std::vector<json*> m_stack;  // the open containers, outermost first
  std::vector<Place> m_place;  // where each of them lies in its parent
  json* m_slot = nullptr;      // the member whose key came last
  const std::string* m_last_key = nullptr;
  const std::string* m_top_key = nullptr;  // the member of the top-level object being read
  std::size_t m_skipping = 0;              // containers open in a member being dropped
  std::optional<JsonError> m_error;
};

}  // namespace

std::expected<JsonRead, JsonError> read_json(std::string_view text, const JsonLimits& limits) {
  if (text.size() > limits.max_bytes) return std::unexpected(size_error(text, limits));
  BoundedBuilder builder(limits);
  bool parsed = false;
  try {
    parsed = json::sax_parse(text.data(), text.data() + text.size(), &builder);
  } catch (const json::exception& error) {
    return std::unexpected(JsonError{JsonErrorKind::syntax, error.what()});
  }
  if (auto error = builder.take_error()) return std::unexpected(std::move(*error));
  if (!parsed) return std::unexpected(JsonError{JsonErrorKind::syntax, "not a JSON text"});
  return builder.take_read();
}


// ---- Reading in place ----

// One pass over the text, without recursion: the open containers are a stack no deeper than the
// limit. It takes the grammar nlohmann's parser takes (a byte order mark before the value, the
// four blanks of JSON between tokens, strings of well-formed UTF-8, escaped surrogates only in
// pairs, numbers within the range of a double) and meets its errors in the same order, so a text
// is refused for the same reason.
struct JsonViewParse {
  using Kind = JsonViewReader::Kind;
  using Node = JsonViewReader::Node;

  JsonViewReader& reader;
  const char* const begin;
  const char* const end;
  const JsonLimits& limits;
  const char* p = begin;

  std::optional<JsonError> run() {
    if (end - p >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;
    enum class Next { value, key, after } next = Next::value;
    while (true) {
      skip_blanks();
      switch (next) {
        case Next::value: {
          if (p == end) return syntax("the text ends where a value should be");
          const char c = *p;
          if (c == '{' || c == '[') {
            if (!open(c == '{' ? Kind::object : Kind::array)) return depth_error(limits);
            ++p;
            skip_blanks();
            if (p != end && *p == (c == '{' ? '}' : ']')) {
              ++p;
              close();
              next = Next::after;
            } else {
              next = c == '{' ? Next::key : Next::value;
            }
            continue;
          }
          if (!scalar()) return syntax("not a JSON value");
          next = Next::after;
          continue;
        }
        case Next::key:
          if (p == end || *p != '"' || !string()) return syntax("a member name should be here");
          skip_blanks();
          if (p == end || *p != ':') return syntax("a colon should follow the member name");
          ++p;
          next = Next::value;
          continue;
        case Next::after: {
          if (reader.m_open.empty()) {
            if (p != end) return syntax("text after the value");
            return std::nullopt;
          }
          const bool object = reader.m_nodes[reader.m_open.back()].kind == Kind::object;
          if (p != end && *p == ',') {
            ++p;
            next = object ? Next::key : Next::value;
            continue;
          }
          if (p != end && *p == (object ? '}' : ']')) {
            ++p;
            close();
            continue;
          }
          return syntax("a comma or the container's end should be here");
        }
      }
    }
  }

  static std::optional<JsonError> syntax(std::string_view what) {
    return JsonError{JsonErrorKind::syntax, std::string(what)};
  }

  // The text read is shorter than 4 GiB, and so is what is decoded from it.
  static std::uint32_t offset(std::size_t value) { return static_cast<std::uint32_t>(value); }
  std::uint32_t offset(const char* at) const { return offset(static_cast<std::size_t>(at - begin)); }

  // Compact text has no blanks: one look settles it.
  void skip_blanks() {
    while (p != end && static_cast<unsigned char>(*p) <= ' ' &&
           (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t'))
      ++p;
  }

  void add(const Node& node) {
    std::vector<Node>& nodes = reader.m_nodes;
    if (reader.m_used == nodes.size()) nodes.resize(std::max<std::size_t>(64, 2 * nodes.size()));
    nodes[reader.m_used++] = node;
  }

  bool open(Kind kind) {
    if (reader.m_open.size() >= limits.max_depth) return false;
    reader.m_open.push_back(reader.m_used);
    add(Node{.kind = kind});
    return true;
  }

  // The container's count of nodes after its own: it ends where the text has got to.
  void close() {
    const std::size_t index = reader.m_open.back();
    reader.m_open.pop_back();
    reader.m_nodes[index].length = offset(reader.m_used - index - 1);
  }

  bool scalar() {
    switch (*p) {
      case '"': return string();
      case 't': return literal("true", Kind::boolean, 1);
      case 'f': return literal("false", Kind::boolean, 0);
      case 'n': return literal("null", Kind::null, 0);
      default: return number();
    }
  }

  bool literal(std::string_view word, Kind kind, std::uint32_t truth) {
    if (static_cast<std::size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) return false;
    p += word.size();
    add(Node{.kind = kind, .at = truth});
    return true;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  std::size_t digits() {
    const char* const start = p;
    while (p != end && is_digit(*p)) ++p;
    return static_cast<std::size_t>(p - start);
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number() {
    const char* const start = p;
    if (*p == '-') ++p;
    if (p == end || !is_digit(*p)) return false;
    if (*p == '0') {
      ++p;
    } else {
      digits();
    }
    Kind kind = Kind::integer;
    if (p != end && *p == '.') {
      ++p;
      if (digits() == 0) return false;
      kind = Kind::real;
    }
    if (p != end && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p != end && (*p == '+' || *p == '-')) ++p;
      if (digits() == 0) return false;
      kind = Kind::real;
    }
    // As nlohmann does, a number past the range of a double is refused (a whole one of up to 19
    // characters always fits 64 bits).
    const std::string_view token(start, static_cast<std::size_t>(p - start));
    if ((kind == Kind::real || token.size() > 19) && !std::isfinite(real_value(token))) return false;
    add(Node{.kind = kind, .at = offset(start), .length = offset(token.size())});
    return true;
  }

  // The bytes from `p` up to a quote, a backslash or a control character, when they are UTF-8.
  std::optional<std::string_view> plain_run() const {
    bool wide = false;
    const char* const stop = plain_end(p, end, wide);
    const std::string_view run(p, static_cast<std::size_t>(stop - p));
    if (wide && !is_valid_utf8(run)) return std::nullopt;
    return run;
  }

  // A string from its opening quote: in place when it has no escape, else decoded.
  bool string() {
    ++p;
    auto run = plain_run();
    if (!run) return false;
    if (run->end() != end && *run->end() == '"') {
      add(Node{.kind = Kind::string, .at = offset(p), .length = offset(run->size())});
      p = run->end() + 1;
      return true;
    }
    std::string& out = reader.m_decoded;
    const std::size_t start = out.size();
    while (true) {
      out.append(*run);
      p = run->end();
      if (p == end) return false;
      if (*p == '"') break;
      if (*p != '\\' || !escape(out)) return false;
      if (!(run = plain_run())) return false;
    }
    ++p;
    add(Node{.kind = Kind::string, .decoded = true, .at = offset(start), .length = offset(out.size() - start)});
    return true;
  }

  // An escape from its backslash, its character appended to `out`.
  bool escape(std::string& out) {
    if (end - p < 2) return false;
    const char c = p[1];
    p += 2;
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    auto code = hex4();
    if (!code || (*code >= 0xDC00 && *code <= 0xDFFF)) return false;
    if (*code >= 0xD800 && *code <= 0xDBFF) {
      if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
      p += 2;
      const auto low = hex4();
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
      *code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
    }
    append_utf8(out, *code);
    return true;
  }

  std::optional<char32_t> hex4() {
    if (end - p < 4) return std::nullopt;
    char32_t code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = p[i];
      int digit = 0;
      if (is_digit(c)) {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return std::nullopt;
      }
      code = code * 16 + static_cast<char32_t>(digit);
    }
    p += 4;
    return code;
  }

  static void append_utf8(std::string& out, char32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
};

std::expected<JsonView, JsonError> JsonViewReader::read(std::string_view text, const JsonLimits& limits) {
  m_text = text;
  m_decoded.clear();
  m_used = 0;
  m_open.clear();
  if (text.size() > limits.max_bytes) return std::unexpected(size_error(text, limits));
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(JsonError{JsonErrorKind::too_large, fmt::format("JSON text of {} bytes", text.size())});
  }
  JsonViewParse parse{*this, text.data(), text.data() + text.size(), limits};
  if (auto error = parse.run()) {
    m_used = 0;
    return std::unexpected(std::move(*error));
  }
  return JsonView(this, 0);
}

json JsonViewReader::tree(std::size_t index) const {
  const Node& node = m_nodes[index];
  switch (node.kind) {
    case Kind::null: return nullptr;
    case Kind::boolean: return node.at != 0;
    case Kind::integer:
    case Kind::real: return number_value(text_of(node), node.kind == Kind::integer);
    case Kind::string: return std::string(text_of(node));
    case Kind::array: {
      json out = json::array();
      for (std::size_t at = index + 1, end = after(index); at < end; at = after(at)) out.push_back(tree(at));
      return out;
    }
    case Kind::object: {
      json out = json::object();
      for (std::size_t at = index + 1, end = after(index); at < end; at = after(at + 1))
        out[std::string(text_of(m_nodes[at]))] = tree(at + 1);
      return out;
    }
  }
  return nullptr;
}

json JsonView::to_json() const { return m_reader ? m_reader->tree(m_index) : json(); }

std::optional<std::uint64_t> JsonView::non_negative_integer() const {
  if (!m_reader) return std::nullopt;
  const JsonViewReader::Node& node = m_reader->m_nodes[m_index];
  if (node.kind != JsonViewReader::Kind::integer) return std::nullopt;
  const std::string_view token = m_reader->text_of(node);
  if (token == "-0") return 0;
  std::uint64_t value = 0;
  if (std::from_chars(token.data(), token.data() + token.size(), value).ec != std::errc()) return std::nullopt;
  return value;
}

}  // namespace velmo
