// Reads an event's JSON without building a JSON tree of our own and without an allocation per
// event: the compact forms in which text and reasoning pieces nearly always come by hand, the
// rest with simdjson. Objects are read field by field with the last of duplicate members
// winning, as in the general reader; anything it does not know for certain is declined, before
// any step is kept.
#include "llm/reply_fast.hpp"

#include <cstring>
#include <optional>
#include <string>

#include <simdjson.h>

#include "common/json_text.hpp"

namespace velmo {

namespace {

namespace dom = simdjson::dom;
using namespace std::string_view_literals;
using Kind = FastStep::Kind;

// The string of an element, when it is one.
std::optional<std::string_view> string_of(dom::element value) {
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
  return text;
}

std::optional<std::string_view> string_of(std::optional<dom::element> value) {
  return value ? string_of(*value) : std::nullopt;
}

// The text of a member that is a non-empty string; empty otherwise.
std::string_view non_empty(std::optional<dom::element> value) { return string_of(value).value_or(std::string_view()); }

// A block index or tool-call key: a non-negative integer, else `otherwise` (a number with a
// fraction or an exponent never counts, however whole).
std::uint64_t index_of(std::optional<dom::element> value, std::uint64_t otherwise) {
  std::uint64_t index = 0;
  if (!value || value->get_uint64().get(index) != simdjson::SUCCESS) return otherwise;
  return index;
}

using Member = std::optional<dom::element>;

// The members of `object` named in `wanted`, each the last one of its name, as the general
// reader keeps a member given twice. Members not named are passed over.
void pick_members(dom::element object, std::initializer_list<std::pair<std::string_view, Member*>> wanted) {
  for (const auto field : dom::object(object)) {
    for (const auto& [key, value] : wanted) {
      if (field.key == key) {
        *value = field.value;
        break;
      }
    }
  }
}

bool is_empty_object(dom::element value) {
  dom::object object;
  return value.get_object().get(object) == simdjson::SUCCESS && object.begin() == object.end();
}

// The JSON string whose text starts at `text` (after its opening quote): appends its value to
// `out` and returns the length of its text with the closing quote, or 0 when it has an escape
// other than the short ones, a control character or no end.
std::size_t read_plain_string(std::string_view text, std::string& out) {
  std::size_t i = 0;
  while (true) {
    const std::size_t plain = json_plain_prefix(text.substr(i));
    out.append(text.substr(i, plain));
    i += plain;
    if (i + 1 >= text.size()) return 0;
    if (text[i] == '"') return i + 1;
    if (text[i] != '\\') return 0; // a control character
    switch (text[i + 1]) {
    case '"': out += '"'; break;
    case '\\': out += '\\'; break;
    case '/': out += '/'; break;
    case 'b': out += '\b'; break;
    case 'f': out += '\f'; break;
    case 'n': out += '\n'; break;
    case 'r': out += '\r'; break;
    case 't': out += '\t'; break;
    default: return 0; // \u escapes are left to the parser
    }
    i += 2;
  }
}

// A block index as written in the compact form: 0, or up to 19 digits without a leading zero.
std::size_t read_small_index(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && digits < 20 && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits == 20 || (digits > 1 && text[0] == '0')) return 0;
  return digits;
}

// A chunk of the OpenAI-compatible format in the compact form that text and reasoning pieces
// nearly always come in: an object of plain members (strings, whole numbers, null, true, false)
// and one "choices" array of one choice {"index":N,"delta":{...},"finish_reason":null} whose
// delta holds only strings and nulls. Read without a parser; anything else is refused, and so
// are members whose meaning the parser's reading decides (errors, usage, tool calls, a finish
// reason, a message).
class CompactChunk {
 public:
  CompactChunk(std::string_view data, std::string& strings) : m_text(data), m_strings(strings) {}

  // The piece texts, once read() succeeded.
  std::string_view content() const { return view(m_content); }
  std::string_view reasoning() const {
    const std::string_view first = view(m_reasoning_content);
    return first.empty() ? view(m_reasoning) : first;
  }

  bool read() {
    m_strings.clear();
    if (!take('{')) return false;
    bool choices = false;
    if (take('}')) return false;
    do {
      const auto key = name();
      if (!key) return false;
      if (*key == "choices") {
        if (choices || !choice()) return false;
        choices = true;
      } else if (*key == "error" || *key == "usage" || *key == "x_groq" || !plain_value()) {
        return false;
      }
    } while (take(','));
    return take('}') && m_at == m_text.size() && choices;
  }

 private:
  struct Span {
    std::size_t at = 0;
    std::size_t size = 0;
    bool null = true;
    bool in_text = false; // in the chunk's text, else in the strings read
  };

  std::string_view view(const Span& span) const {
    return (span.in_text ? m_text : std::string_view(m_strings)).substr(span.at, span.size);
  }

  bool take(char c) {
    if (m_at >= m_text.size() || m_text[m_at] != c) return false;
    ++m_at;
    return true;
  }
  bool take(std::string_view word) {
    if (!m_text.substr(m_at).starts_with(word)) return false;
    m_at += word.size();
    return true;
  }

  // A string: where its value stands in the text when it has no escape, else its value
  // appended to the strings read.
  std::optional<Span> string() {
    if (!take('"')) return std::nullopt;
    const std::string_view rest = m_text.substr(m_at);
    const std::size_t plain = json_plain_prefix(rest);
    if (plain < rest.size() && rest[plain] == '"') {
      const Span span{m_at, plain, false, true};
      m_at += plain + 1;
      return span;
    }
    Span span{m_strings.size(), 0, false};
    const std::size_t length = read_plain_string(m_text.substr(m_at), m_strings);
    if (length == 0) return std::nullopt;
    m_at += length;
    span.size = m_strings.size() - span.at;
    return span;
  }

  // A member's name and its colon; names with escapes are refused.
  std::optional<std::string_view> name() {
    const auto span = string();
    if (!span || !span->in_text || !take(':')) return std::nullopt;
    return view(*span);
  }

  bool plain_value() {
    if (take("null"sv) || take("true"sv) || take("false"sv)) return true;
    if (m_at < m_text.size() && m_text[m_at] == '"') {
      const auto span = string();
      if (!span) return false;
      if (!span->in_text) m_strings.resize(span->at);
      return true;
    }
    // A whole number: -?(0|[1-9][0-9]*), at most 19 characters.
    const std::size_t start = m_at;
    take('-');
    if (take('0')) {
    } else if (m_at < m_text.size() && m_text[m_at] >= '1' && m_text[m_at] <= '9') {
      while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9') ++m_at;
    } else {
      return false;
    }
    if (m_at < m_text.size() && (m_text[m_at] == '.' || m_text[m_at] == 'e' || m_text[m_at] == 'E')) return false;
    return m_at - start <= 19;
  }

  // [{"index":N,"delta":{...},"finish_reason":null}], with "logprobs":null allowed before the end.
  bool choice() {
    if (!take(R"([{"index":)"sv) || !plain_value() || !take(R"(,"delta":{)"sv)) return false;
    if (!take('}')) {
      do {
        const auto key = name();
        if (!key) return false;
        Span* piece = *key == "content" ? &m_content
                      : *key == "reasoning_content" ? &m_reasoning_content
                      : *key == "reasoning" ? &m_reasoning
                      : nullptr;
        if (*key == "tool_calls") return false;
        if (take("null"sv)) {
          if (piece) *piece = Span{};
          continue;
        }
        const auto span = string();
        if (!span) return false;
        if (piece) {
          *piece = *span;
        }
      } while (take(','));
      if (!take('}')) return false;
    }
    take(R"(,"logprobs":null)"sv);
    return take(R"(,"finish_reason":null}])"sv);
  }

  std::string_view m_text;
  std::size_t m_at = 0;
  std::string& m_strings;
  Span m_content, m_reasoning_content, m_reasoning;
};

} // namespace

struct FastReplyReader::Impl {
  dom::parser parser;
  std::string padded; // the event's data with the padding the parser reads past its end
  std::string piece;  // the text of a piece read in its compact form
  std::vector<FastStep>* steps = nullptr;

  // A text or reasoning piece in the compact form in which it nearly always comes,
  // {"type":"content_block_delta","index":N,"delta":{"type":"text_delta","text":"..."}} (or
  // thinking_delta and "thinking"), read without a parser. False for any other form.
  bool compact_piece(std::string_view data) {
    constexpr std::string_view head = R"({"type":"content_block_delta","index":)";
    constexpr std::string_view delta = R"(,"delta":{"type":")";
    constexpr std::string_view text_kind = R"(text_delta","text":")";
    constexpr std::string_view thinking_kind = R"(thinking_delta","thinking":")";
    constexpr std::string_view tail = R"(}})";
    if (!data.starts_with(head)) return false;
    std::string_view rest = data.substr(head.size());
    const std::size_t digits = read_small_index(rest);
    if (digits == 0) return false;
    rest.remove_prefix(digits);
    if (!rest.starts_with(delta)) return false;
    rest.remove_prefix(delta.size());
    Kind kind;
    if (rest.starts_with(text_kind)) {
      kind = Kind::text;
      rest.remove_prefix(text_kind.size());
    } else if (rest.starts_with(thinking_kind)) {
      kind = Kind::reasoning;
      rest.remove_prefix(thinking_kind.size());
    } else {
      return false;
    }
    // Most pieces have no escape and are used where they stand.
    std::string_view text = rest.substr(0, json_plain_prefix(rest));
    std::size_t string_size = text.size() + 1;
    if (text.size() == rest.size() || rest[text.size()] != '"') {
      piece.clear();
      string_size = read_plain_string(rest, piece);
      text = piece;
    }
    if (string_size == 0 || rest.substr(string_size) != tail) return false;
    if (!simdjson::validate_utf8(text.data(), text.size())) return false;
    add_piece(kind, text);
    return true;
  }

  // The parsed document, or nothing when the data is not JSON.
  std::optional<dom::element> parse(std::string_view data) {
    if (padded.size() < data.size() + simdjson::SIMDJSON_PADDING) padded.resize(data.size() + simdjson::SIMDJSON_PADDING);
    std::memcpy(padded.data(), data.data(), data.size());
    dom::element root;
    if (parser.parse(padded.data(), data.size(), false).get(root) != simdjson::SUCCESS) return std::nullopt;
    return root;
  }

  FastStep& add(Kind kind, std::string_view text = {}) {
    FastStep& step = steps->emplace_back();
    step.kind = kind;
    step.text = text;
    return step;
  }

  void add_piece(Kind kind, std::string_view text, std::uint64_t index = 0) {
    if (!text.empty()) add(kind, text).index = index;
  }

  bool anthropic(std::string_view data) {
    if (compact_piece(data)) return true;
    const auto root = parse(data);
    if (!root || !root->is_object()) return false;
    Member type, index, delta, content_block;
    pick_members(*root, {{"type", &type}, {"index", &index}, {"delta", &delta}, {"content_block", &content_block}});
    const auto type_text = string_of(type);
    if (!type_text) return false;
    if (*type_text == "ping") return true;
    if (*type_text == "content_block_delta") return block_delta(delta, index_of(index, 0));
    if (*type_text == "content_block_stop") {
      add(Kind::close_block).index = index_of(index, 0);
      return true;
    }
    if (*type_text == "content_block_start") return block_start(content_block, index_of(index, 0));
    return false;
  }

  bool block_delta(std::optional<dom::element> delta, std::uint64_t index) {
    if (!delta || !delta->is_object()) return true; // nothing happens for such a delta
    Member type, text, thinking, signature, partial_json;
    pick_members(*delta, {{"type", &type},
                          {"text", &text},
                          {"thinking", &thinking},
                          {"signature", &signature},
                          {"partial_json", &partial_json}});
    const auto kind = string_of(type);
    if (!kind) return true;
    if (*kind == "text_delta") {
      add_piece(Kind::text, non_empty(text));
    } else if (*kind == "thinking_delta") {
      add_piece(Kind::reasoning, non_empty(thinking));
    } else if (*kind == "signature_delta") {
      add_piece(Kind::signature_piece, non_empty(signature), index);
    } else if (*kind == "input_json_delta") {
      add_piece(Kind::input_piece, non_empty(partial_json), index);
    }
    return true;
  }

  bool block_start(std::optional<dom::element> block, std::uint64_t index) {
    if (!block || !block->is_object()) return true;
    Member type, text, thinking, signature, id, name, input;
    pick_members(*block, {{"type", &type},
                          {"text", &text},
                          {"thinking", &thinking},
                          {"signature", &signature},
                          {"id", &id},
                          {"name", &name},
                          {"input", &input}});
    const std::string_view kind = string_of(type).value_or(std::string_view());
    if (kind == "text") {
      add_piece(Kind::text, non_empty(text));
    } else if (kind == "thinking") {
      FastStep& open = add(Kind::open_block, "thinking");
      open.index = index;
      open.signature = string_of(signature).value_or(std::string_view());
      add_piece(Kind::reasoning, non_empty(thinking));
    } else if (kind == "tool_use" || kind == "server_tool_use") {
      if (input && !is_empty_object(*input)) return false; // the general reader keeps the input given
      FastStep& open = add(Kind::open_block, kind == "tool_use" ? "tool_use" : "server_tool_use");
      open.index = index;
      open.id = non_empty(id);
      open.name = non_empty(name);
      open.empty_input = input.has_value();
    } else {
      return false;
    }
    return true;
  }

  bool openai(std::string_view data) {
    if (data == "[DONE]") {
      add(Kind::finish);
      return true;
    }
    if (CompactChunk chunk(data, piece); chunk.read() && simdjson::validate_utf8(data.data(), data.size())) {
      add_piece(Kind::reasoning, chunk.reasoning());
      add_piece(Kind::text, chunk.content());
      return true;
    }
    const auto root = parse(data);
    if (!root || !root->is_object()) return false;
    Member choices, error, usage, x_groq;
    pick_members(*root, {{"choices", &choices}, {"error", &error}, {"usage", &usage}, {"x_groq", &x_groq}});
    if ((error && !error->is_null()) || (usage && !usage->is_null()) || x_groq) return false;
    if (!choices || !choices->is_array()) return false;
    dom::element choice;
    if (dom::array(*choices).at(0).get(choice) != simdjson::SUCCESS || !choice.is_object()) return false;
    Member delta, message, finish_reason, choice_usage;
    pick_members(choice,
                 {{"delta", &delta}, {"message", &message}, {"finish_reason", &finish_reason}, {"usage", &choice_usage}});
    if (choice_usage && !choice_usage->is_null()) return false;
    const std::optional<dom::element> part = delta ? delta : message;
    if (part && part->is_object() && !openai_part(*part)) return false;
    if (const auto reason = string_of(finish_reason)) add(Kind::stop_reason, *reason);
    return true;
  }

  bool openai_part(dom::element part) {
    Member reasoning_content, reasoning, content, tool_calls;
    pick_members(part, {{"reasoning_content", &reasoning_content},
                        {"reasoning", &reasoning},
                        {"content", &content},
                        {"tool_calls", &tool_calls}});
    if (content && !content->is_string() && !content->is_null()) return false;
    std::string_view thought = non_empty(reasoning_content);
    if (thought.empty()) thought = non_empty(reasoning);
    add_piece(Kind::reasoning, thought);
    add_piece(Kind::text, non_empty(content));
    if (!tool_calls || !tool_calls->is_array()) return true;
    std::uint64_t position = 0;
    for (const dom::element element : dom::array(*tool_calls)) {
      if (!tool_call(element, position++)) return false;
    }
    return true;
  }

  bool tool_call(dom::element element, std::uint64_t position) {
    if (!element.is_object()) return false;
    Member index, id, function;
    pick_members(element, {{"index", &index}, {"id", &id}, {"function", &function}});
    FastStep& call = add(Kind::tool_call);
    call.index = index_of(index, position);
    call.id = non_empty(id);
    if (!function || !function->is_object()) return true;
    Member name, arguments;
    pick_members(*function, {{"name", &name}, {"arguments", &arguments}});
    if (arguments && arguments->is_object()) return false; // the general reader keeps the arguments given
    call.name = non_empty(name);
    call.text = string_of(arguments).value_or(std::string_view());
    return true;
  }
};

FastReplyReader::FastReplyReader() : m_impl(std::make_unique<Impl>()) { m_impl->steps = &m_steps; }
FastReplyReader::~FastReplyReader() = default;

bool FastReplyReader::read(bool anthropic, std::string_view data) {
  m_steps.clear();
  const bool read = anthropic ? m_impl->anthropic(data) : m_impl->openai(data);
  if (!read) m_steps.clear();
  return read;
}

} // namespace velmo
