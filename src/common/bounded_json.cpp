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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// A parser's message without the text it quotes from what it read ("; last read: '…'"): the line,
// the column and what was expected stay. `last_token` is that quoted text when known; without it,
// everything from the quote on is left out.
std::string without_quote(std::string message, const std::string* last_token) {
  static constexpr std::string_view kQuote = "; last read: '";
  if (last_token) {
    const std::string quoted = std::string(kQuote) + *last_token + "'";
    if (auto at = message.find(quoted); at != std::string::npos) return message.erase(at, quoted.size());
  }
  if (auto at = message.find(kQuote); at != std::string::npos) message.erase(at);
  return message;
}

class BoundedBuilder {
 public:
  BoundedBuilder(const JsonLimits& limits, bool quote_input) : m_limits(limits), m_quote_input(quote_input) {}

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

  bool parse_error(std::size_t /*position*/, const std::string& last_token, const json::exception& error) {
    m_error = JsonError{JsonErrorKind::syntax, m_quote_input ? error.what() : without_quote(error.what(), &last_token)};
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
  const bool m_quote_input;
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

namespace {

std::expected<JsonRead, JsonError> read_json_tree(std::string_view text, const JsonLimits& limits, bool quote_input) {
  if (text.size() > limits.max_bytes) return std::unexpected(size_error(text, limits));
  BoundedBuilder builder(limits, quote_input);
  bool parsed = false;
  try {
    parsed = json::sax_parse(text.data(), text.data() + text.size(), &builder);
  } catch (const json::exception& error) {
    return std::unexpected(
        JsonError{JsonErrorKind::syntax, quote_input ? error.what() : without_quote(error.what(), nullptr)});
  }
  if (auto error = builder.take_error()) return std::unexpected(std::move(*error));
  if (!parsed) return std::unexpected(JsonError{JsonErrorKind::syntax, "not a JSON text"});
  return builder.take_read();
}

}  // namespace

std::expected<JsonRead, JsonError> read_json(std::string_view text, const JsonLimits& limits) {
  return read_json_tree(text, limits, true);
}

std::expected<JsonRead, JsonError> read_json_unquoted(std::string_view text, const JsonLimits& limits) {
  return read_json_tree(text, limits, false);
}


// ---- Reading in place ----

namespace {

// Sixteen bytes of a string's text as masks, one bit a byte, the first byte the lowest.
struct TextBlock {
  unsigned stops;  // the bytes that end a plain run: a quote, a backslash, a control character
  unsigned wide;   // the bytes past ASCII
};

[[gnu::always_inline]] inline TextBlock scan_block(const char* at) {
#if defined(__SSE2__)
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1F)), bytes);
  return {static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), control))),
          static_cast<unsigned>(_mm_movemask_epi8(bytes))};
#else
  TextBlock block{0, 0};
  for (int i = 0; i < 16; ++i) {
    const auto c = static_cast<unsigned char>(at[i]);
    if (c < 0x20 || c == '"' || c == '\\') block.stops |= 1u << i;
    if (c >= 0x80) block.wide |= 1u << i;
  }
  return block;
#endif
}

enum class Utf8Run { valid, invalid, unknown };

// The UTF-8 of a run of string text with bytes past ASCII, checked sixteen bytes at a time when
// its characters are of two bytes or of three led by E1 to EF other than ED (those whose every
// continuation byte may be any of 80 to BF): the letters of most scripts. A run with any other
// character is `unknown`, for the full check. Reads whole blocks of the text, never past it.
Utf8Run check_utf8_run(const char* from, const char* to, const char* text_begin, const char* text_end) {
#if defined(__SSE2__)
  const auto signed_byte = [](unsigned value) { return _mm_set1_epi8(static_cast<char>(value)); };
  unsigned carry = 0;  // the continuation bytes due at the start of the next block
  for (const char* at = from; at < to; at += 16) {
    const int size = static_cast<int>(std::min<std::ptrdiff_t>(16, to - at));
    __m128i bytes;
    int shift = 0;
    if (text_end - at >= 16) {
      bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    } else if (text_end - text_begin >= 16) {
      shift = static_cast<int>(16 - (text_end - at));
      bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text_end - 16));
    } else {
      return Utf8Run::unknown;
    }
    const unsigned in_run = (1u << size) - 1;
    const auto bits = [&](__m128i flags) {
      return (static_cast<unsigned>(_mm_movemask_epi8(flags)) >> shift) & in_run;
    };
    // Compared as signed bytes: 80 to BF are the least, then C0 to FF, then ASCII.
    const unsigned wide = bits(bytes);
    const unsigned continuation = bits(_mm_cmplt_epi8(bytes, signed_byte(0xC0)));
    const unsigned lead2 =
        bits(_mm_and_si128(_mm_cmpgt_epi8(bytes, signed_byte(0xC1)), _mm_cmplt_epi8(bytes, signed_byte(0xE0))));
    const unsigned lead3 = bits(_mm_andnot_si128(
        _mm_cmpeq_epi8(bytes, signed_byte(0xED)),
        _mm_and_si128(_mm_cmpgt_epi8(bytes, signed_byte(0xE0)), _mm_cmplt_epi8(bytes, signed_byte(0xF0)))));
    if ((wide & ~(continuation | lead2 | lead3)) != 0) return Utf8Run::unknown;
    const unsigned due = ((lead2 | lead3) << 1) | (lead3 << 2) | carry;
    if (((due ^ continuation) & in_run) != 0 || (size < 16 && (due >> size) != 0)) return Utf8Run::invalid;
    carry = due >> 16;
  }
  return carry == 0 ? Utf8Run::valid : Utf8Run::invalid;
#else
  (void)from, (void)to, (void)text_begin, (void)text_end;
  return Utf8Run::unknown;
#endif
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

}  // namespace

// One pass over the text, without recursion: the open containers are a stack no deeper than the
// limit. It takes the grammar nlohmann's parser takes (a byte order mark before the value, the
// four blanks of JSON between tokens, strings of well-formed UTF-8, escaped surrogates only in
// pairs, numbers within the range of a double) and meets its errors in the same order, so a text
// is refused for the same reason.
//
// The position, the next node and the stack are locals of run(), kept in registers; what is rare
// (strings with escapes, numbers with a fraction or an exponent, more room for nodes, text past
// ASCII) is a call that takes and returns values.
struct JsonViewParse {
  using Kind = JsonViewReader::Kind;
  using Node = JsonViewReader::Node;

  JsonViewReader& reader;
  const char* const begin;
  const char* const end;
  const JsonLimits& limits;

  // With `kRoomMade`, reader.m_nodes has room for every node the text can have, and none is
  // looked for.
  template <bool kRoomMade>
  std::optional<JsonError> run() {
    // Copies the compiler can keep in registers: stores of nodes could otherwise be taken to
    // change the members.
    const char* const first = begin;
    const char* const last = end;
    const char* p = first;
    if (last - p >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;
    Node* nodes = reader.m_nodes.data();
    Node* out = nodes;
    Node* room_end = nodes + reader.m_nodes.size();
    std::uint32_t* const open = reader.m_open.data();
    std::size_t depth = 0;
    const std::size_t max_depth = limits.max_depth;
    char closer = 0;  // what ends the innermost open container

    const auto at_offset = [&](const char* at) __attribute__((always_inline)) {
      return static_cast<std::uint32_t>(at - first);
    };
    const auto add = [&](Node node) __attribute__((always_inline)) {
      if (!kRoomMade && out == room_end) [[unlikely]] {
        const std::size_t used = static_cast<std::size_t>(out - nodes);
        nodes = grow();
        out = nodes + used;
        room_end = nodes + reader.m_nodes.size();
      }
      *out++ = node;
    };
    const auto index_of_next = [&]() __attribute__((always_inline)) {
      return static_cast<std::uint32_t>(out - nodes);
    };
    const auto close = [&]() __attribute__((always_inline)) {
      const std::uint32_t index = open[--depth];
      nodes[index].length = index_of_next() - index - 1;
      closer = depth == 0 ? 0 : nodes[open[depth - 1]].kind == Kind::object ? '}' : ']';
    };

    // A string from its opening quote: in place when it has no escape, else decoded.
    const auto string = [&]() __attribute__((always_inline)) -> bool {
      const char* const start = p + 1;
      const char* s = start;
      unsigned wide = 0;  // the bytes passed past ASCII
      while (true) {
        TextBlock block;
        if (last - s >= 16) [[likely]] {
          block = scan_block(s);
        } else if (s == last) {
          break;
        } else if (last - first >= 16) {
          // The last bytes: the block that ends with the text, shifted so that it starts at `s`.
          const int before = static_cast<int>(16 - (last - s));
          block = scan_block(last - 16);
          block.stops >>= before;
          block.wide >>= before;
          if (block.stops == 0) {
            wide |= block.wide;
            s = last;
            break;
          }
        } else {
          while (s != last && static_cast<unsigned char>(*s) >= 0x20 && *s != '"' && *s != '\\')
            wide |= static_cast<unsigned char>(*s++) & 0x80;
          break;
        }
        if (block.stops != 0) {
          const int before = std::countr_zero(block.stops);
          if (block.wide != 0) wide |= block.wide & ((1u << before) - 1);
          s += before;
          break;
        }
        wide |= block.wide;
        s += 16;
      }
      if (wide != 0 && !plain_is_utf8(start, s)) return false;
      if (s != last && *s == '"') [[likely]] {
        add(Node{.kind = Kind::string, .at = at_offset(start), .length = static_cast<std::uint32_t>(s - start)});
        p = s + 1;
        return true;
      }
      const Decoded decoded = escaped_string(start, s);
      if (!decoded.after) return false;
      add(Node{.kind = Kind::string, .decoded = true, .at = decoded.at, .length = decoded.length});
      p = decoded.after;
      return true;
    };

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    const auto number = [&]() __attribute__((always_inline)) -> bool {
      const char* q = p;
      if (*q == '-') ++q;
      if (q == last || !is_digit(*q)) return false;
      if (*q++ != '0') {
        while (q != last && is_digit(*q)) ++q;
      }
      Kind kind = Kind::integer;
      if (q != last && (*q == '.' || *q == 'e' || *q == 'E')) {
        q = fraction_and_exponent(q);
        if (!q) return false;
        kind = Kind::real;
      }
      // As nlohmann does, a number past the range of a double is refused (a whole one of up to
      // 19 characters always fits 64 bits).
      const auto length = static_cast<std::uint32_t>(q - p);
      if ((kind == Kind::real || length > 19) && !is_finite(p, length)) return false;
      add(Node{.kind = kind, .at = at_offset(p), .length = length});
      p = q;
      return true;
    };

    const auto literal = [&](const char(&word)[6], std::size_t size, Kind kind, std::uint32_t truth)
                             __attribute__((always_inline)) -> bool {
      if (static_cast<std::size_t>(last - p) < size || std::memcmp(p, word, size) != 0) return false;
      p += size;
      add(Node{.kind = kind, .at = truth});
      return true;
    };

    // Blanks are looked for only where the token expected is not there: compact text, the
    // common kind, never pays for them.
  value:
    if (p == last) return syntax("the text ends where a value should be");
    switch (*p) {
      case '"':
        if (!string()) return syntax("not a JSON value");
        goto after;
      case '{':
      case '[': {
        const bool object = *p == '{';
        if (depth >= max_depth) return depth_error(limits);
        open[depth++] = index_of_next();
        add(Node{.kind = object ? Kind::object : Kind::array});
        closer = object ? '}' : ']';
        ++p;
        while (p != last && is_blank(*p)) ++p;
        if (p != last && *p == closer) {
          ++p;
          close();
          goto after;
        }
        if (object) goto key;
        goto value;
      }
      case 't':
        if (!literal("true\0", 4, Kind::boolean, 1)) return syntax("not a JSON value");
        goto after;
      case 'f':
        if (!literal("false", 5, Kind::boolean, 0)) return syntax("not a JSON value");
        goto after;
      case 'n':
        if (!literal("null\0", 4, Kind::null, 0)) return syntax("not a JSON value");
        goto after;
      case ' ':
      case '\n':
      case '\r':
      case '\t':
        ++p;
        goto value;
      default:
        if (!number()) return syntax("not a JSON value");
        goto after;
    }

  key:
    if (p != last && *p == '"') {
      if (!string()) return syntax("a member name should be here");
    } else if (p != last && is_blank(*p)) {
      ++p;
      goto key;
    } else {
      return syntax("a member name should be here");
    }
  colon:
    if (p != last && *p == ':') {
      ++p;
      goto value;
    }
    if (p != last && is_blank(*p)) {
      ++p;
      goto colon;
    }
    return syntax("a colon should follow the member name");

  after:
    if (p != last) {
      const char c = *p;
      if (c == ',' && depth > 0) {
        ++p;
        if (closer == '}') goto key;
        goto value;
      }
      if (c == closer && depth > 0) {
        ++p;
        close();
        goto after;
      }
      if (is_blank(c)) {
        ++p;
        goto after;
      }
    }
    if (depth > 0) return syntax("a comma or the container's end should be here");
    if (p != last) return syntax("text after the value");
    reader.m_used = index_of_next();
    return std::nullopt;
  }

  static std::optional<JsonError> syntax(std::string_view what) {
    return JsonError{JsonErrorKind::syntax, std::string(what)};
  }

  // Twice the room for nodes; returns where they now are.
  [[gnu::noinline]] Node* grow() {
    std::vector<Node>& nodes = reader.m_nodes;
    nodes.resize(std::max<std::size_t>(64, 2 * nodes.size()));
    return nodes.data();
  }

  // Whether the run [from, to) of a string, which has a byte past ASCII, is UTF-8.
  [[gnu::noinline]] bool plain_is_utf8(const char* from, const char* to) const {
    switch (check_utf8_run(from, to, begin, end)) {
      case Utf8Run::valid: return true;
      case Utf8Run::invalid: return false;
      case Utf8Run::unknown: break;
    }
    return is_valid_utf8(std::string_view(from, static_cast<std::size_t>(to - from)));
  }

  [[gnu::noinline]] static bool is_finite(const char* at, std::size_t length) {
    return std::isfinite(real_value(std::string_view(at, length)));
  }

  // The fraction and the exponent of a number from the character after its whole part; returns
  // where the number ends, or null when they are malformed.
  [[gnu::noinline]] const char* fraction_and_exponent(const char* q) const {
    if (*q == '.') {
      const char* const digits = ++q;
      while (q != end && is_digit(*q)) ++q;
      if (q == digits) return nullptr;
    }
    if (q != end && (*q == 'e' || *q == 'E')) {
      ++q;
      if (q != end && (*q == '+' || *q == '-')) ++q;
      const char* const digits = q;
      while (q != end && is_digit(*q)) ++q;
      if (q == digits) return nullptr;
    }
    return q;
  }

  // A string decoded into the reader's buffer: where it stands there, and where the text goes on
  // after its closing quote (null when it is malformed).
  struct Decoded {
    const char* after = nullptr;
    std::uint32_t at = 0;
    std::uint32_t length = 0;
  };

  // The rest of a string whose text starts at `start` and whose first plain run, checked, ends
  // at `stop` (a backslash, a control character or the end).
  [[gnu::noinline]] Decoded escaped_string(const char* start, const char* stop) {
    std::string& out = reader.m_decoded;
    const std::size_t first = out.size();
    out.append(start, stop);
    const char* p = stop;
    while (true) {
      if (p == end) return {};
      if (*p == '"') break;
      if (*p != '\\' || !(p = escape(p, out))) return {};
      const char* const run = p;
      unsigned wide = 0;
      while (p != end && static_cast<unsigned char>(*p) >= 0x20 && *p != '"' && *p != '\\')
        wide |= static_cast<unsigned char>(*p++) & 0x80;
      if (wide != 0 && !plain_is_utf8(run, p)) return {};
      out.append(run, p);
    }
    return {p + 1, static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(out.size() - first)};
  }

  // An escape from its backslash, its character appended to `out`; returns where the text goes on,
  // or null for a malformed escape.
  const char* escape(const char* p, std::string& out) const {
    if (end - p < 2) return nullptr;
    const char c = p[1];
    p += 2;
    switch (c) {
      case '"': out += '"'; return p;
      case '\\': out += '\\'; return p;
      case '/': out += '/'; return p;
      case 'b': out += '\b'; return p;
      case 'f': out += '\f'; return p;
      case 'n': out += '\n'; return p;
      case 'r': out += '\r'; return p;
      case 't': out += '\t'; return p;
      case 'u': break;
      default: return nullptr;
    }
    auto code = hex4(p);
    if (!code || (*code >= 0xDC00 && *code <= 0xDFFF)) return nullptr;
    p += 4;
    if (*code >= 0xD800 && *code <= 0xDBFF) {
      if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return nullptr;
      p += 2;
      const auto low = hex4(p);
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return nullptr;
      p += 4;
      *code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
    }
    append_code_point(out, *code);
    return p;
  }

  std::optional<char32_t> hex4(const char* p) const {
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
    return code;
  }
};

// The longest text whose nodes get their room before it is read (some 50 KiB of nodes).
constexpr std::size_t kRoomMadeUpTo = std::size_t{8} << 10;

std::expected<JsonView, JsonError> JsonViewReader::read(std::string_view text, const JsonLimits& limits) {
  m_text = text;
  m_decoded.clear();
  m_used = 0;
  if (text.size() > limits.max_bytes) return std::unexpected(size_error(text, limits));
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(JsonError{JsonErrorKind::too_large, fmt::format("JSON text of {} bytes", text.size())});
  }
  // Every container opened takes a byte of the text, so the stack needs no more room than that.
  const std::size_t stack = std::min(limits.max_depth, text.size());
  if (m_open.size() < stack) m_open.resize(stack);
  JsonViewParse parse{*this, text.data(), text.data() + text.size(), limits};
  // Each node but the top one follows a byte of its own (a comma, a colon, the bracket or brace
  // that opens its container) and has one of its own (a scalar's, a closed container's last),
  // so a text has at most (size + 1 + open containers) / 2 of them. A short one gets that room
  // at once.
  std::optional<JsonError> error;
  if (text.size() <= kRoomMadeUpTo) {
    const std::size_t most = (text.size() + 1 + stack) / 2 + 1;
    if (m_nodes.size() < most) m_nodes.resize(most);
    error = parse.run<true>();
  } else {
    // A long one gets room for a node per eight bytes (what an index of records takes) up front,
    // so that a large text is not copied from room to room as its nodes come; more as needed.
    const std::size_t guess = std::min<std::size_t>(text.size() / 8, std::size_t{1} << 19);
    if (m_nodes.size() < guess) m_nodes.resize(guess);
    error = parse.run<false>();
  }
  if (error) {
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
