#include "agent/guard/shell_blocks.hpp"

#include "agent/guard/known_output.hpp"
#include "agent/guard/segment_check.hpp"
#include "agent/guard/shell_words.hpp"
#include "agent/guard/word_lists.hpp"
#include "common/ascii.hpp"
#include "common/unicode.hpp"

#include <algorithm>
#include <array>

namespace velmo::guard {

namespace shell_blocks {

using namespace std::string_view_literals;

// A loop body runs once for each of at most this many words.
constexpr std::size_t kMostLoopWords = 16;

constexpr std::array kShapeWords = {"{"sv,    "}"sv,     "("sv,    ")"sv,     "if"sv,    "then"sv,     "else"sv,
                                    "elif"sv, "fi"sv,    "while"sv, "until"sv, "for"sv,   "select"sv,   "do"sv,
                                    "done"sv, "case"sv,  "esac"sv, "!"sv,     "time"sv,  "function"sv, "coproc"sv};
constexpr std::array kPassedWords = {"then"sv, "else"sv, "elif"sv, "do"sv, "!"sv, "time"sv};

enum class Kind { brace, paren, if_block, loop, case_block };

struct OpenBlock {
  Kind kind;
  std::size_t segment;
  std::optional<std::string> function; // the block is this function's body
  std::size_t body_offset = 0;         // where in the segment's text the body begins
  std::optional<LoopPlan> loop;        // a for loop's variable and words
};

bool is_name(std::string_view text) {
  return !text.empty() && !(text[0] >= '0' && text[0] <= '9') &&
         std::all_of(text.begin(), text.end(), [](char c) { return is_ascii_alnum(c) || c == '_' || c == '-' || c == '.'; });
}

// A function's name: bash takes nearly any word (:, a-b, x.y), not only a variable's name.
bool is_function_name(std::string_view text) {
  return !text.empty() && text.find_first_of("$`'\"\\=<>;&|{}[]*?!") == std::string_view::npos;
}

bool is_plain(const MarkedWord& word, std::string_view text) { return word.text == text && word.plain_at(0); }

// One quoted part, escape or substitution at `at`, whole; a plain character alone.
std::size_t skip_unit(std::string_view text, std::size_t at) {
  const char c = text[at];
  const char next = at + 1 < text.size() ? text[at + 1] : '\0';
  const auto past = [&](std::size_t found) { return found == std::string_view::npos ? text.size() : found + 1; };
  if (c == '\\') return std::min(at + 2, text.size());
  if (c == '\'') return past(text.find('\'', at + 1));
  if (c == '$' && next == '\'') return ansi_c_quote_end(text, at);
  if (c == '`') return std::min(backquote_end(text, at) + 1, text.size());
  if (c == '"') {
    for (std::size_t i = at + 1; i < text.size(); ++i) {
      if (text[i] == '\\') ++i;
      else if (text[i] == '"') return i + 1;
    }
    return text.size();
  }
  if ((c == '$' || c == '<' || c == '>') && next == '(') return std::min(substitution_end(text, at + 1) + 1, text.size());
  if (c == '$' && next == '{') {
    int depth = 0;
    for (std::size_t i = at + 1; i < text.size(); ++i) {
      if (text[i] == '{') ++depth;
      if (text[i] == '}' && --depth == 0) return i + 1;
    }
    return text.size();
  }
  return at + 1;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::size_t skip_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() && is_blank(text[at])) ++at;
  return at;
}

// Past one word of the text (its quotes and substitutions included).
std::size_t skip_word(std::string_view text, std::size_t at) {
  while (at < text.size() && !is_blank(text[at])) at = skip_unit(text, at);
  return at;
}

// Where a case item's pattern ends: just past its `)`, from `from` on. None without one.
std::optional<std::size_t> pattern_end(std::string_view text, std::size_t from) {
  int depth = 0;
  std::size_t at = skip_blanks(text, from);
  if (at < text.size() && text[at] == '(') ++at; // the optional ( before a pattern
  while (at < text.size()) {
    const char c = text[at];
    if (c == '(' ) {
      ++depth;
      ++at;
    } else if (c == ')') {
      if (depth == 0) return at + 1;
      --depth;
      ++at;
    } else {
      at = skip_unit(text, at);
    }
  }
  return std::nullopt;
}

// `case WORD in PATTERN)`: where the command after the pattern begins, when the text holds one.
std::optional<std::size_t> case_header_end(std::string_view text, std::size_t from) {
  std::size_t at = skip_word(text, skip_blanks(text, from)); // case
  at = skip_word(text, skip_blanks(text, at));                // the word
  at = skip_blanks(text, at);
  if (text.substr(at, 2) != "in" || (at + 2 < text.size() && !is_blank(text[at + 2]))) return std::nullopt;
  return pattern_end(text, at + 2);
}

// Where a function's body begins in a definition (NAME() {, function NAME {, NAME () ( …): just
// past the brace or parenthesis that opens it.
std::optional<std::size_t> function_body_offset(std::string_view text, std::size_t from) {
  std::size_t at = skip_blanks(text, from);
  if (text.substr(at).starts_with("function") && at + 8 < text.size() && is_blank(text[at + 8]))
    at = skip_blanks(text, at + 8);
  while (at < text.size() && !is_blank(text[at]) && text[at] != '(' && text[at] != '{') ++at; // the name
  at = skip_blanks(text, at);
  if (at < text.size() && text[at] == '(') {
    at = skip_blanks(text, at + 1);
    if (at >= text.size() || text[at] != ')') return std::nullopt;
    at = skip_blanks(text, at + 1);
  }
  if (at < text.size() && (text[at] == '{' || text[at] == '(')) return at + 1;
  return std::nullopt;
}

bool may_shape_blocks(std::string_view text) {
  if (text.empty()) return false;
  if (std::string_view("{}()").find(text.front()) != std::string_view::npos) return true;
  const std::size_t end = std::min(text.find_first_of(" \t();"), text.size());
  // A ) after a command may close a subshell opened in an earlier segment: (cd x && true).
  return is_one_of(text.substr(0, end), kShapeWords) || text.find(')') != std::string_view::npos;
}

// What the segment writes as part of a block's output: nothing for a closing brace alone.
std::optional<std::string> output_in_block(const Segment& segment, const std::optional<std::string>& text,
                                           const ShellState& state) {
  const std::string_view command = text ? std::string_view(*text) : std::string_view(segment.text);
  const std::string_view rest = trim_unicode(command);
  if (rest == "}" || rest == ")" || rest.empty()) return std::string();
  if (rest.starts_with("}") && trim_unicode(rest.substr(1)).empty()) return std::string();
  return known_output(text ? Segment{*text, segment.heredoc_body, segment.pipe, segment.expand} : segment, &state);
}

class Planner {
 public:
  Planner(std::span<const Segment> segments, const ShellState& state)
      : m_segments(segments), m_state(state), m_plans(segments.size()) {}

  std::vector<SegmentPlan> run() {
    for (std::size_t i = 0; i < m_segments.size(); ++i) {
      const std::string_view text = m_segments[i].text;
      std::size_t from = 0;
      const bool in_case = !m_stack.empty() && m_stack.back().kind == Kind::case_block;
      // A pattern comes after ;; (or ;&, ;;&) and first after the header's `in`; a command of an
      // item's body that begins with ( is no pattern: ((x)).
      const bool pattern_due = i > 0 && (m_segments[i - 1].next == 'c' ||
                                         (in_case && m_stack.back().segment == i - 1 && !m_plans[i - 1].text));
      if (in_case && pattern_due && !text.starts_with("esac")) {
        if (const auto end = pattern_end(text, 0)) {
          from = *end;
          m_plans[i].text = std::string(trim_unicode(text.substr(from)));
        }
      }
      read_shape(i, from);
    }
    // A function whose body the line never closes runs to its end.
    for (const OpenBlock& open : m_stack)
      if (open.function) define_function(open, m_segments.size(), open.kind == Kind::paren);
    return std::move(m_plans);
  }

 private:
  void read_shape(std::size_t index, std::size_t from) {
    const std::string_view text = std::string_view(m_segments[index].text).substr(from);
    if (!may_shape_blocks(trim_unicode(text))) return;
    const std::vector<MarkedWord> words = separate_parentheses(split_marked_words(text));
    std::size_t at = 0;
    // Where the next word stands in the text: the words before the command are plain keywords,
    // braces and parentheses, written as they read.
    std::size_t raw = 0;
    const auto step = [&](std::size_t count) {
      for (std::size_t i = 0; i < count && at < words.size(); ++i, ++at) {
        raw = skip_blanks(text, raw);
        if (text.substr(raw).starts_with(words[at].text)) raw += words[at].text.size();
      }
    };
    std::optional<std::string> defining;
    std::size_t defined_at = 0;
    const auto closer = [](const MarkedWord& word) -> std::optional<Kind> {
      if (!word.plain_at(0)) return std::nullopt;
      if (word.text == "}") return Kind::brace;
      if (word.text == ")") return Kind::paren;
      if (word.text == "fi") return Kind::if_block;
      if (word.text == "done") return Kind::loop;
      if (word.text == "esac") return Kind::case_block;
      return std::nullopt;
    };
    while (at < words.size()) {
      const auto kind = closer(words[at]);
      if (!kind) break;
      close(*kind, index);
      step(1);
    }
    while (at < words.size()) {
      const MarkedWord& word = words[at];
      const std::string& w = word.text;
      if (!word.plain_at(0)) break;
      if (w == "{" || w == "(") {
        open(w == "{" ? Kind::brace : Kind::paren, index, from + defined_at, defining);
        step(1);
      } else if (w == "if") {
        open(Kind::if_block, index, from, std::nullopt);
        step(1);
      } else if (w == "while" || w == "until") {
        open(Kind::loop, index, from, std::nullopt);
        step(1);
      } else if (w == "for" || w == "select") {
        open(Kind::loop, index, from, std::nullopt);
        if (w == "for") m_stack.back().loop = loop_header(words, at + 1);
        return;
      } else if (w == "case") {
        open(Kind::case_block, index, from, std::nullopt);
        if (const auto end = case_header_end(text, skip_blanks(text, raw))) {
          m_plans[index].text = std::string(trim_unicode(text.substr(*end)));
          read_shape(index, from + *end);
        }
        return;
      } else if (is_one_of(std::string_view(w), kPassedWords) || w == "coproc") {
        step(1);
      } else if (w == "function" && at + 1 < words.size()) {
        defining = words[at + 1].text;
        defined_at = skip_blanks(text, raw);
        step(2);
        if (at + 1 < words.size() && is_plain(words[at], "(") && is_plain(words[at + 1], ")")) step(2);
      } else if (at + 2 < words.size() && is_function_name(w) && is_plain(words[at + 1], "(") && is_plain(words[at + 2], ")")) {
        defining = w;
        defined_at = skip_blanks(text, raw);
        step(3);
      } else {
        break;
      }
    }
    // Closing parentheses after the command end this segment's own subshell, else an earlier one.
    for (; at < words.size(); ++at)
      if (is_plain(words[at], ")")) close(Kind::paren, index);
  }

  // The variable and words of `for NAME in WORDS`; none when a word is not spelled out.
  static std::optional<LoopPlan> loop_header(const std::vector<MarkedWord>& words, std::size_t at) {
    if (at + 1 >= words.size() || words[at + 1].text != "in") return std::nullopt;
    LoopPlan loop{words[at].text, {}, 0, 0};
    for (std::size_t i = at + 2; i < words.size(); ++i) {
      const std::string& value = words[i].text;
      if (value.find_first_of("$`") != std::string::npos) return std::nullopt;
      loop.values.push_back(value);
    }
    if (loop.values.empty() || loop.values.size() > kMostLoopWords) return std::nullopt;
    return loop;
  }

  void open(Kind kind, std::size_t index, std::size_t from, std::optional<std::string>& defining) {
    OpenBlock block{kind, index, std::nullopt, 0, std::nullopt};
    if (kind == Kind::paren) ++m_plans[index].subshells_opened;
    if (defining) {
      if (const auto offset = function_body_offset(m_segments[index].text, from)) {
        block.function = std::move(*defining);
        block.body_offset = *offset;
      }
      defining.reset();
    }
    m_stack.push_back(std::move(block));
  }
  void open(Kind kind, std::size_t index, std::size_t from, std::nullopt_t) {
    std::optional<std::string> none;
    open(kind, index, from, none);
  }

  void close(Kind kind, std::size_t index) {
    const auto found = std::find_if(m_stack.rbegin(), m_stack.rend(), [&](const OpenBlock& open) { return open.kind == kind; });
    if (found == m_stack.rend()) return;
    const OpenBlock open = *found;
    m_stack.erase(std::next(found).base(), m_stack.end());
    if (kind == Kind::paren) ++m_plans[index].subshells_closed;
    if (open.function) define_function(open, index, kind == Kind::paren);
    if (open.segment == index) return;
    if (open.loop) {
      LoopPlan loop = *open.loop;
      loop.body_begin = open.segment + 1;
      loop.body_end = index;
      m_plans[open.segment].loop = std::move(loop);
    }
    if (const auto input = redirected_input(m_segments[index], m_state)) {
      for (std::size_t i = open.segment; i < index; ++i)
        if (!m_plans[i].block_stdin) m_plans[i].block_stdin = input;
    }
    if (m_segments[index].pipe) {
      m_plans[index].closes_block = true;
      std::string output;
      for (std::size_t i = open.segment; i <= index; ++i) {
        const auto written = output_in_block(m_segments[i], m_plans[i].text, m_state);
        if (!written) return;
        if (!output.empty() && !written->empty()) output += '\n';
        output += *written;
      }
      m_plans[index].block_output = std::move(output);
    }
  }

  // The body of a function opened by `open` and closed in segment `end` (or the line's end): the
  // text after its opening brace, then the segments up to the closing one (a closing parenthesis
  // stays with the last command and is dropped when it is checked).
  void define_function(const OpenBlock& open, std::size_t end, bool paren) {
    auto body = std::make_shared<FunctionBody>();
    const Segment& first = m_segments[open.segment];
    const std::string_view rest = trim_unicode(std::string_view(first.text).substr(open.body_offset));
    const std::size_t last = open.segment == end || end >= m_segments.size() || paren ? end : end - 1;
    if (!rest.empty())
      body->segments.push_back(
          Segment{std::string(rest), first.heredoc_body, first.pipe && open.segment < last, first.expand, first.next});
    for (std::size_t i = open.segment + 1; i <= last && i < m_segments.size(); ++i) body->segments.push_back(m_segments[i]);
    m_plans[open.segment].function_name = *open.function;
    m_plans[open.segment].function_body = std::move(body);
  }

  std::span<const Segment> m_segments;
  const ShellState& m_state;
  std::vector<SegmentPlan> m_plans;
  std::vector<OpenBlock> m_stack;
};

} // namespace shell_blocks

std::vector<SegmentPlan> plan_blocks(std::span<const Segment> segments, const ShellState& state) {
  if (segments.size() < 2) return std::vector<SegmentPlan>(segments.size());
  return shell_blocks::Planner(segments, state).run();
}

} // namespace velmo::guard
