// Reading JSON that comes from outside the program with bounds on its size and nesting. Every
// text that this program did not write itself goes through read_json (common/read_json.hpp):
// page messages, the state files of the data directory, messages of other instances. Peers'
// JSON (HTTP bodies, streamed events, extension servers' messages) must come through here too.
//
// Values are copied, compared and written out recursively, so a value nested many thousand
// levels deep would overflow the stack later, far from where it was read; and pretty-printing
// it grows with the square of its depth. The bound is therefore applied while parsing: no value
// deeper than the limit is ever built, and values made by the program itself are shallow by
// construction.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

// Containers (objects and arrays) inside one another: the top-level value is level 1.
inline constexpr std::size_t kJsonMaxDepth = 256;

// What a member of the top-level object that nests deeper than the limit does to the read.
enum class DeepMember {
  refuse,  // the whole text is refused
  drop,    // the member is left out and named in JsonRead::dropped; the rest is read
};

struct JsonLimits {
  std::size_t max_bytes;  // a longer text is refused before it is parsed
  std::size_t max_depth = kJsonMaxDepth;
  DeepMember deep_member = DeepMember::refuse;
};

enum class JsonErrorKind { syntax, too_deep, too_large };

struct JsonError {
  JsonErrorKind kind;
  std::string message;  // the parser's own description, or which limit the text broke
};

// A member given more than once in one object; the value read is the last one.
struct RepeatedKey {
  std::vector<std::string> object;  // the object's place: member names (array positions as
                                    // decimal numbers) from the top; empty for the top level
  std::string key;
};

// ---- Reading in place ----
//
// read_json's reading without a tree, for texts read in great numbers (the events of a streamed
// model reply), where building a tree for each would cost more than reading it: the text is kept
// as a flat list of its values, strings as views into it (those with escapes decoded into the
// reader's own buffer). It takes and refuses the texts that read_json takes and refuses, with the
// same limits and errors, except that a text too deep is always refused (DeepMember is not used).

class JsonViewReader;

// One value of the text a JsonViewReader read last, or no value (a member that is not there):
// every question about no value answers "no", and every member of it is no value either, so
// members can be looked up in a chain. Valid until the reader reads again or goes.
class JsonView {
 public:
  JsonView() = default;

  // Whether there is a value (null counts as one).
  explicit operator bool() const { return m_reader != nullptr; }
  bool is_null() const;
  bool is_string() const;
  bool is_array() const;
  bool is_object() const;

  // The text of a string, escapes decoded.
  std::optional<std::string_view> string() const;
  // A number written without a fraction or an exponent that is at least 0 and fits 64 bits (a
  // number nlohmann reads as an integer).
  std::optional<std::uint64_t> non_negative_integer() const;

  // The member `key` of an object, the last one when the key is given more than once.
  JsonView operator[](std::string_view key) const;
  // The first element of an array.
  JsonView front() const;

  // The elements of an array, in order; none for anything else.
  class Elements;
  Elements elements() const;
  // The members of an object in text order, a name given twice met twice; none for anything
  // else. For reading several members of one object in one pass, each name compared once.
  class Members;
  Members members() const;

  // The value as a tree, as read_json would give it (null for no value). Recurses once per
  // level, never deeper than the limit the text was read with.
  nlohmann::json to_json() const;

 private:
  friend class JsonViewReader;
  JsonView(const JsonViewReader* reader, std::size_t index) : m_reader(reader), m_index(index) {}

  const JsonViewReader* m_reader = nullptr;
  std::size_t m_index = 0;
};

class JsonViewReader {
 public:
  // Reads one text within `limits` (and shorter than 4 GiB). The text must outlive the views.
  [[nodiscard]] std::expected<JsonView, JsonError> read(std::string_view text, const JsonLimits& limits);

 private:
  friend class JsonView;
  friend struct JsonViewParse;

  enum class Kind : unsigned char { null, boolean, integer, real, string, array, object };
  struct Node {
    Kind kind;
    bool decoded = false;      // a string whose text is in m_decoded, not in the text read
    std::uint32_t at = 0;      // where a string or a number stands; a boolean's truth
    std::uint32_t length = 0;  // a string's or a number's length; a container's nodes after its own
  };

  std::size_t after(std::size_t index) const {
    const Node& node = m_nodes[index];
    return index + 1 + (node.kind == Kind::array || node.kind == Kind::object ? node.length : 0);
  }
  std::string_view text_of(const Node& node) const {
    return {(node.decoded ? m_decoded.data() : m_text.data()) + node.at, node.length};
  }
  // The lengths first: most names differ in theirs.
  bool text_is(const Node& node, std::string_view text) const {
    return node.length == text.size() && text_of(node) == text;
  }
  nlohmann::json tree(std::size_t index) const;

  std::string_view m_text;
  std::string m_decoded;
  std::vector<Node> m_nodes;  // every value in text order, an object's members as key and value;
  std::size_t m_used = 0;     // the first m_used of them, the rest kept for the next text
  std::vector<std::uint32_t> m_open;  // room for the stack of open containers
};

class JsonView::Elements {
 public:
  class iterator {
   public:
    JsonView operator*() const { return JsonView(m_reader, m_index); }
    iterator& operator++() {
      m_index = m_reader->after(m_index);
      return *this;
    }
    bool operator==(const iterator&) const = default;

   private:
    friend class Elements;
    iterator(const JsonViewReader* reader, std::size_t index) : m_reader(reader), m_index(index) {}
    const JsonViewReader* m_reader;
    std::size_t m_index;
  };
  iterator begin() const { return {m_reader, m_begin}; }
  iterator end() const { return {m_reader, m_end}; }

 private:
  friend class JsonView;
  Elements(const JsonViewReader* reader, std::size_t begin, std::size_t end)
      : m_reader(reader), m_begin(begin), m_end(end) {}
  const JsonViewReader* m_reader;
  std::size_t m_begin;
  std::size_t m_end;
};

// One member of an object: its name, escapes decoded, and its value.
struct JsonMember {
  std::string_view key;
  JsonView value;
};

class JsonView::Members {
 public:
  class iterator {
   public:
    JsonMember operator*() const {
      return {m_reader->text_of(m_reader->m_nodes[m_index]), JsonView(m_reader, m_index + 1)};
    }
    iterator& operator++() {
      m_index = m_reader->after(m_index + 1);
      return *this;
    }
    bool operator==(const iterator&) const = default;

   private:
    friend class Members;
    iterator(const JsonViewReader* reader, std::size_t index) : m_reader(reader), m_index(index) {}
    const JsonViewReader* m_reader;
    std::size_t m_index;
  };
  iterator begin() const { return {m_reader, m_begin}; }
  iterator end() const { return {m_reader, m_end}; }

 private:
  friend class JsonView;
  Members(const JsonViewReader* reader, std::size_t begin, std::size_t end)
      : m_reader(reader), m_begin(begin), m_end(end) {}
  const JsonViewReader* m_reader;
  std::size_t m_begin;
  std::size_t m_end;
};

inline bool JsonView::is_null() const { return m_reader && m_reader->m_nodes[m_index].kind == JsonViewReader::Kind::null; }
inline bool JsonView::is_string() const {
  return m_reader && m_reader->m_nodes[m_index].kind == JsonViewReader::Kind::string;
}
inline bool JsonView::is_array() const { return m_reader && m_reader->m_nodes[m_index].kind == JsonViewReader::Kind::array; }
inline bool JsonView::is_object() const {
  return m_reader && m_reader->m_nodes[m_index].kind == JsonViewReader::Kind::object;
}

inline std::optional<std::string_view> JsonView::string() const {
  if (!is_string()) return std::nullopt;
  return m_reader->text_of(m_reader->m_nodes[m_index]);
}

inline JsonView JsonView::operator[](std::string_view key) const {
  if (!is_object()) return {};
  const std::size_t end = m_reader->after(m_index);
  JsonView found;
  for (std::size_t at = m_index + 1; at < end; at = m_reader->after(at + 1)) {
    if (m_reader->text_is(m_reader->m_nodes[at], key)) found = JsonView(m_reader, at + 1);
  }
  return found;
}

inline JsonView JsonView::front() const {
  return is_array() && m_reader->m_nodes[m_index].length > 0 ? JsonView(m_reader, m_index + 1) : JsonView();
}

inline JsonView::Elements JsonView::elements() const {
  if (!is_array()) return {m_reader, 0, 0};
  return {m_reader, m_index + 1, m_reader->after(m_index)};
}

inline JsonView::Members JsonView::members() const {
  if (!is_object()) return {m_reader, 0, 0};
  return {m_reader, m_index + 1, m_reader->after(m_index)};
}

}  // namespace velmo
