/*
 * Cuts a simple command into words and keeps, for each byte of a word, a mark telling whether it
 * was written plain, quoted or inside an expansion. split_marked_words scans the text once and
 * feeds a WordBuilder, which expands braces when a word ends; separate_parentheses is a second
 * pass over the finished words. Both passes trust the marks: a brace, comma or parenthesis acts as
 * syntax just when its mark is plain. The functions that find the end of a quote or substitution
 * call one another for nested forms, and give the text's size when nothing closes.
 */
#include "agent/guard/shell_words.hpp"

#include "common/ascii.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"

#include <algorithm>
#include <optional>

namespace velmo::guard {

namespace shell_words {

// Brace expansion stops adding words past this many from one written word.
constexpr std::size_t kMaxBraceWords = 256;

// ASCII bytes are decided without decoding. When the bytes at `at` don't decode, `length` is left
// as it was, so the caller has to set it beforehand.
bool is_space_at(std::string_view text, std::size_t at, std::size_t* length) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x80) {
    *length = 1;
    return byte == ' ' || (byte >= 9 && byte <= 13);
  }
  const auto decoded = utf8_decode(text, at);
  if (!decoded) return false;
  *length = decoded->length;
  return is_unicode_space(decoded->code_point);
}

// -1 for anything that is no digit of `base`: '8' has the value 8, which is not below 8, so it
// ends an octal number.
int digit_value(char c, int base) {
  int value = -1;
  if (c >= '0' && c <= '9') value = c - '0';
  if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
  return value < base ? value : -1;
}

// Up to `most` digits of `base` at `at`; moves `at` past them. None when there is no digit.
std::optional<char32_t> read_number(std::string_view text, std::size_t& at, int base, int most) {
  // Eight hexadecimal digits, the longest number read here, fill the 32 bits of char32_t exactly,
  // so the product can't overflow.
  char32_t value = 0;
  int count = 0;
  while (count < most && at < text.size() && digit_value(text[at], base) >= 0) {
    value = value * static_cast<char32_t>(base) + static_cast<char32_t>(digit_value(text[at], base));
    ++at;
    ++count;
  }
  if (count == 0) return std::nullopt;
  return value;
}

// The word collected so far.
class WordBuilder {
 public:
  // Text and marks grow together, one mark per byte, so an index into one is valid in the other.
  void add(char c, char mark) {
    m_word.text += c;
    m_word.marks += mark;
    m_has_word = true;
  }
  void add_text(std::string_view text, char mark) {
    for (const char c : text) add(c, mark);
  }
  // Keeps the offset of the first quote only. Setting m_has_word is what makes a bare '' or ""
  // come out as an empty word instead of vanishing.
  void mark_quoted() {
    if (!m_word.quoted) {
      m_word.quoted = true;
      m_word.quote_offset = m_word.text.size();
    }
    m_has_word = true;
  }
  void touch() { m_has_word = true; }
  // A whole $(…), <(…), >(…) or `…` at `at`, quotes and nested substitutions inside it read as
  // the shell reads them; returns how many characters it took (0 when none begins there).
  std::size_t take_region(std::string_view text, std::size_t at) {
    const char c = text[at];
    std::size_t end = 0;
    if ((c == '$' || c == '<' || c == '>') && at + 1 < text.size() && text[at + 1] == '(') {
      end = substitution_end(text, at + 1) + 1;
    } else if (c == '`') {
      end = backquote_end(text, at) + 1;
    } else {
      return 0;
    }
    // For an unclosed region the finders return the text's size, and the + 1 above would then
    // point past the end.
    end = std::min(end, text.size());
    // Marked as an expansion throughout, so braces, commas and parentheses inside $(…) are not
    // taken for syntax of the outer word.
    add_text(text.substr(at, end - at), kExpansionMark);
    return end - at;
  }
  void finish(std::vector<MarkedWord>& words);

 private:
  MarkedWord m_word;
  // Tells an empty word that was written, such as '', from no word at all.
  bool m_has_word = false;
};

// --- Brace expansion ------------------------------------------------------------------------------

bool is_assignment_word(const MarkedWord& word) {
  // NAME= or NAME+=, judged by the first =. The name's bytes must all be plain: 'a'=1 is no
  // assignment, a+=1 is one.
  const std::size_t eq = word.text.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  if (word.text[0] >= '0' && word.text[0] <= '9') return false;
  for (std::size_t i = 0; i < eq; ++i) {
    const char c = word.text[i];
    if (!word.plain_at(i) || !(is_ascii_alnum(c) || c == '_' || (c == '+' && i + 1 == eq))) return false;
  }
  return true;
}

// The part starts without the quoted flag and offset of `word`; callers that need them set them
// again.
MarkedWord slice(const MarkedWord& word, std::size_t from, std::size_t to) {
  MarkedWord part;
  part.text = word.text.substr(from, to - from);
  part.marks = word.marks.substr(from, to - from);
  return part;
}

void append(MarkedWord& word, const MarkedWord& more) {
  word.text += more.text;
  word.marks += more.marks;
}

// A sequence {A..B} or {A..B..STEP} of whole numbers or single letters: its words.
std::optional<std::vector<std::string>> sequence_words(std::string_view inside) {
  // "1..9..2" gives the parts 1, 9 and 2; one part, or more than three, is no sequence.
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const std::size_t dots = inside.find("..", at);
    parts.push_back(inside.substr(at, dots == std::string_view::npos ? inside.npos : dots - at));
    if (dots == std::string_view::npos) break;
    at = dots + 2;
  }
  if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
  const auto number = [](std::string_view text) -> std::optional<long> {
    std::size_t at = text.starts_with('-') || text.starts_with('+') ? 1 : 0;
    // At most nine characters, sign included, so std::stol can't throw and the additions below
    // stay under two billion, within even a 32-bit long.
    if (at >= text.size() || text.size() > 9) return std::nullopt;
    for (std::size_t i = at; i < text.size(); ++i)
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
    return std::stol(std::string(text));
  };
  long step = 1;
  if (parts.size() == 3) {
    const auto given = number(parts[2]);
    if (!given) return std::nullopt;
    // The direction comes from the two ends, so the sign of the step is dropped, and a step of 0
    // counts as 1: {5..1..-2} gives 5, 3, 1.
    step = *given == 0 ? 1 : (*given < 0 ? -*given : *given);
  }
  std::vector<std::string> out;
  const auto first = number(parts[0]);
  const auto last = number(parts[1]);
  if (first && last) {
    // The size test bounds the work as well as the result: {1..999999999} stops after 256 words.
    for (long value = *first; out.size() < kMaxBraceWords; value += (*first <= *last ? step : -step)) {
      if ((*first <= *last && value > *last) || (*first > *last && value < *last)) break;
      out.push_back(std::to_string(value));
    }
    return out;
  }
  const auto letter = [](std::string_view text) { return text.size() == 1 && is_ascii_alnum(text[0]); };
  if (!letter(parts[0]) || !letter(parts[1])) return std::nullopt;
  const int from = parts[0][0];
  const int to = parts[1][0];
  // Walks the character codes, so {a..e..2} gives a, c, e, and a range from upper to lower case
  // also passes through the punctuation between them.
  for (int value = from; out.size() < kMaxBraceWords; value += (from <= to ? step : -step)) {
    if ((from <= to && value > to) || (from > to && value < to)) break;
    out.emplace_back(1, static_cast<char>(value));
  }
  return out;
}

// The alternatives of the first brace expression of `word` from `from` on: where it opens and
// closes, and each alternative's bytes. None when the word holds no expression.
struct BraceExpression {
  std::size_t open = 0;
  std::size_t close = 0;
  std::vector<MarkedWord> alternatives;
};

// Tries each plain { from the left and matches it with its } by depth. Only commas at depth 1
// separate its alternatives: {a,{b,c}} has the two alternatives a and {b,c}, and the inner braces
// wait for expand_into's next round.
std::optional<BraceExpression> find_brace_expression(const MarkedWord& word) {
  for (std::size_t open = 0; open < word.text.size(); ++open) {
    if (word.text[open] != '{' || !word.plain_at(open)) continue;
    int depth = 0;
    std::vector<std::size_t> commas;
    std::optional<std::size_t> close;
    for (std::size_t at = open; at < word.text.size(); ++at) {
      if (!word.plain_at(at)) continue;
      const char c = word.text[at];
      if (c == '{') ++depth;
      if (c == '}' && --depth == 0) {
        close = at;
        break;
      }
      if (c == ',' && depth == 1) commas.push_back(at);
    }
    if (!close) return std::nullopt; // no later brace can close either
    BraceExpression found{open, *close, {}};
    if (!commas.empty()) {
      std::size_t start = open + 1;
      // The closing brace serves as a last comma, so the loop also cuts the final alternative.
      // Neighbouring separators give an empty one: {,x} has the alternatives "" and x.
      commas.push_back(*close);
      for (const std::size_t comma : commas) {
        found.alternatives.push_back(slice(word, start, comma));
        start = comma + 1;
      }
      return found;
    }
    // Without a comma only a sequence counts. Otherwise the search goes on at the next {, which
    // may lie inside this pair: in {x{a,b}} the outer braces stay as text and the inner ones
    // expand.
    const MarkedWord inside = slice(word, open + 1, *close);
    // One quoted or expanded byte rules a sequence out: {1..'3'} stays as written.
    const bool all_plain = std::all_of(inside.marks.begin(), inside.marks.end(), [](char m) { return m == kPlainMark; });
    if (all_plain) {
      if (auto sequence = sequence_words(inside.text)) {
        for (std::string& text : *sequence)
          found.alternatives.push_back(MarkedWord{text, std::string(text.size(), kQuotedMark)});
        return found;
      }
    }
  }
  return std::nullopt;
}

// Replaces the leftmost expression by each alternative and expands the result again, which handles
// nested and later expressions in the shell's order: a{b,c}{d,e} gives abd, abe, acd, ace. Each
// round removes a pair of plain braces, so it ends. A call adds at most one word itself, so the
// test on entry keeps `out` within the limit.
void expand_into(const MarkedWord& word, std::vector<MarkedWord>& out) {
  if (out.size() >= kMaxBraceWords) return;
  const auto expression = find_brace_expression(word);
  if (!expression) {
    out.push_back(word);
    return;
  }
  const MarkedWord before = slice(word, 0, expression->open);
  const MarkedWord after = slice(word, expression->close + 1, word.text.size());
  for (const MarkedWord& alternative : expression->alternatives) {
    MarkedWord joined = before;
    append(joined, alternative);
    append(joined, after);
    expand_into(joined, out);
  }
}

std::vector<MarkedWord> expand_braces(const MarkedWord& word) {
  const bool has_brace = std::any_of(word.text.begin(), word.text.end(), [](char c) { return c == '{'; });
  // The shell expands no braces in an assignment: A={1,2} stays one word.
  if (!has_brace || is_assignment_word(word)) return {word};
  // The parentheses that open a subshell, ({npx,} …), are no part of the word: only what follows
  // them is expanded, and they stay before its first word.
  std::size_t opening = 0;
  while (opening < word.text.size() && word.text[opening] == '(' && word.plain_at(opening)) ++opening;
  // `rest` no longer begins with a plain parenthesis, so this recursion goes one level deep. A
  // word made of parentheses alone skips this branch.
  if (opening > 0 && opening < word.text.size()) {
    MarkedWord rest = slice(word, opening, word.text.size());
    rest.quoted = word.quoted;
    // Offsets count from the start of the word, so they shift down by the removed parentheses here
    // and up again once these are put back.
    rest.quote_offset = word.quote_offset > opening ? word.quote_offset - opening : 0;
    std::vector<MarkedWord> expanded = expand_braces(rest);
    // ({,} expands to nothing, but its parenthesis still needs a word to stand in.
    if (expanded.empty()) expanded.emplace_back();
    MarkedWord first = slice(word, 0, opening);
    append(first, expanded.front());
    first.quoted = expanded.front().quoted;
    first.quote_offset = expanded.front().quote_offset + opening;
    expanded.front() = std::move(first);
    return expanded;
  }
  std::vector<MarkedWord> expanded;
  expand_into(word, expanded);
  // When the word holds no expression, expand_into has copied it unchanged, quote fields included,
  // and the work below isn't needed.
  if (expanded.size() == 1) return expanded;
  std::vector<MarkedWord> kept;
  for (MarkedWord& part : expanded) {
    // The written word's offset means nothing in the expanded parts, so each takes the place of
    // its own first quoted byte, or its end when it has none.
    const auto quoted_at = part.marks.find(kQuotedMark);
    part.quoted = word.quoted;
    part.quote_offset = quoted_at == std::string::npos ? part.text.size() : quoted_at;
    // An empty alternative leaves no word behind ({,} gives nothing, {'k'ubectl,} one word):
    // quotes elsewhere in the word are not its own.
    if (!part.text.empty()) kept.push_back(std::move(part));
  }
  // {,}"": every alternative empty but quoted.
  if (kept.empty() && word.quoted) {
    kept.emplace_back();
    kept.back().quoted = true;
  }
  return kept;
}

// Does nothing but reset when no word was begun, so a run of blanks adds no empty words.
void WordBuilder::finish(std::vector<MarkedWord>& words) {
  if (m_has_word) {
    if (m_word.text.find('{') == std::string::npos) {
      words.push_back(std::move(m_word));
    } else {
      for (MarkedWord& word : expand_braces(m_word)) words.push_back(std::move(word));
    }
  }
  // The word may have been moved from; the next one must start from a fresh value.
  m_word = MarkedWord{};
  m_has_word = false;
}

// --- Parentheses ----------------------------------------------------------------------------------

MarkedWord paren_word(char c) { return MarkedWord{std::string(1, c), std::string(1, kPlainMark)}; }

// NAME=( or NAME+=( at the start of the word: where the ( stands.
std::optional<std::size_t> array_open(const MarkedWord& word) {
  // The ( must be plain and directly after the first =. The part up to the = is then tested as an
  // assignment of its own.
  const std::size_t eq = word.text.find('=');
  if (eq == std::string::npos || eq + 1 >= word.text.size() || word.text[eq + 1] != '(' || !word.plain_at(eq + 1))
    return std::nullopt;
  MarkedWord name = slice(word, 0, eq + 1);
  return is_assignment_word(name) ? std::optional(eq + 1) : std::nullopt;
}

// Cuts one word at its plain parentheses; pattern groups such as @(a|b) stay whole.
void cut_at_parentheses(const MarkedWord& word, std::vector<MarkedWord>& out) {
  // (ls) becomes the three words (, ls and ). `start` is where the piece not yet emitted begins.
  std::size_t start = 0;
  int pattern_depth = 0;
  const auto emit = [&](std::size_t end) {
    if (end > start) {
      MarkedWord part = slice(word, start, end);
      const auto quoted_at = part.marks.find(kQuotedMark);
      // Each piece gets its own quote fields. Empty quotes leave no quoted byte to find, so the
      // second branch uses the word's offset: in (''ls the offset 1 falls at the start of ls,
      // which becomes quoted at 0.
      if (quoted_at != std::string::npos) {
        part.quoted = true;
        part.quote_offset = quoted_at;
      } else if (word.quoted && word.quote_offset >= start && word.quote_offset <= end) {
        part.quoted = true;
        part.quote_offset = word.quote_offset - start;
      }
      // Nothing is emitted between two neighbouring parentheses; the branch below keeps a word
      // that is just empty quotes.
      out.push_back(std::move(part));
    } else if (word.quoted && word.quote_offset == start && word.text.empty()) {
      out.push_back(word);
    }
  };
  for (std::size_t at = 0; at < word.text.size(); ++at) {
    const char c = word.text[at];
    if ((c != '(' && c != ')') || !word.plain_at(at)) continue;
    // This test comes before the depth check, so a group inside a group, @(a|!(b)), is counted and
    // closed in turn.
    if (c == '(' && at > 0 && word.plain_at(at - 1) && std::string_view("@!+*?").find(word.text[at - 1]) != std::string_view::npos) {
      ++pattern_depth;
      continue;
    }
    if (pattern_depth > 0) {
      if (c == ')') --pattern_depth;
      continue;
    }
    emit(at);
    out.push_back(paren_word(c));
    start = at + 1;
  }
  emit(word.text.size());
}

} // namespace shell_words

// `body` is what stands between $' and the closing quote. A backslash with nothing after it is
// kept as text.
std::string decode_ansi_c(std::string_view body) {
  std::string out;
  for (std::size_t at = 0; at < body.size();) {
    const char c = body[at];
    if (c != '\\' || at + 1 >= body.size()) {
      out += c;
      ++at;
      continue;
    }
    const char escape = body[at + 1];
    at += 2;
    std::optional<char32_t> value;
    switch (escape) {
      case 'a': value = 7; break;
      case 'b': value = 8; break;
      case 'e': case 'E': value = 27; break;
      case 'f': value = 12; break;
      case 'n': value = '\n'; break;
      case 'r': value = '\r'; break;
      case 't': value = '\t'; break;
      case 'v': value = 11; break;
      case '\\': case '\'': case '"': case '?': value = static_cast<unsigned char>(escape); break;
      case 'x': value = shell_words::read_number(body, at, 16, 2); break;
      case 'u': value = shell_words::read_number(body, at, 16, 4); break;
      case 'U': value = shell_words::read_number(body, at, 16, 8); break;
      case 'c':
        // Control characters keep the low five bits: \cA is 0x41 & 0x1F, which is 1.
        if (at < body.size()) value = static_cast<char32_t>(static_cast<unsigned char>(body[at++]) & 0x1F);
        break;
      default:
        if (escape >= '0' && escape <= '7') {
          // The first octal digit was already passed as the escape letter, so step back to count
          // it: \101 is 65, the letter A.
          --at;
          value = shell_words::read_number(body, at, 8, 3);
        }
    }
    if (!value) { // not an escape: the backslash stays
      out += '\\';
      out += escape;
      continue;
    }
    if (*value == 0) break; // the shell's text ends at a zero byte
    if (escape == 'x' || (escape >= '0' && escape <= '7')) {
      out += static_cast<char>(*value & 0xFF);
    } else {
      append_code_point(out, *value);
    }
  }
  return out;
}

// Returns the position just past the closing quote, unlike backquote_end and substitution_end,
// which return that of the closing character itself.
std::size_t ansi_c_quote_end(std::string_view text, std::size_t dollar) {
  for (std::size_t at = dollar + 2; at < text.size(); ++at) {
    if (text[at] == '\\') {
      ++at;
    } else if (text[at] == '\'') {
      return at + 1;
    }
  }
  return text.size();
}

// A backslash hides the next character, so the \` of a nested substitution doesn't end the outer
// one.
std::size_t backquote_end(std::string_view text, std::size_t tick) {
  for (std::size_t at = tick + 1; at < text.size(); ++at) {
    if (text[at] == '\\') {
      ++at;
    } else if (text[at] == '`') {
      return at;
    }
  }
  return text.size();
}

namespace shell_words {

bool breaks_word(char c) { return std::string_view(" \t\n;&|()<>").find(c) != std::string_view::npos; }

// Past a double-quoted part that begins at `quote`.
std::size_t double_quote_end(std::string_view text, std::size_t quote) {
  // Quotes inside a nested substitution belong to it: in "$(echo "x")" the second quote doesn't
  // end the string. The finders leave `at` on the closing character and the loop steps past it.
  for (std::size_t at = quote + 1; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '\\') {
      ++at;
    } else if (c == '"') {
      return at + 1;
    } else if (c == '`') {
      at = backquote_end(text, at);
    } else if (c == '$' && at + 1 < text.size() && text[at + 1] == '(') {
      at = substitution_end(text, at + 1);
    }
  }
  return text.size();
}

} // namespace shell_words

// `open` is the position of the (, already counted in `depth`. A ) that ends a case pattern has no
// partner and must not be counted: in $(case x in a) ls;; esac) the first ) only clears
// pattern_next, `;;` sets it again, `esac` clears it, and the last ) brings the depth to 0.
std::size_t substitution_end(std::string_view text, std::size_t open) {
  int depth = 1;
  int cases = 0;             // case commands open inside
  bool header = false;       // after `case`, before its `in`
  bool pattern_next = false; // the next ) ends a case pattern
  bool pattern_fresh = false; // nothing of that pattern read yet (an opening ( may come first)
  bool word_start = true;
  std::size_t at = open + 1;
  while (at < text.size()) {
    const char c = text[at];
    const bool blank = c == ' ' || c == '\t' || c == '\n';
    if (!blank && c != '(') pattern_fresh = false;
    // Words are taken whole, so the keywords are not found inside longer names such as staircase.
    if (word_start && (is_ascii_alnum(c) || c == '_')) {
      std::size_t end = at;
      while (end < text.size() && (is_ascii_alnum(text[end]) || text[end] == '_')) ++end;
      const std::string_view word = text.substr(at, end - at);
      // Something like case-x is one shell word and no keyword, so the name must also end at a
      // breaking character.
      if (end == text.size() || shell_words::breaks_word(text[end])) {
        if (word == "case") {
          ++cases;
          header = true;
        } else if (word == "in" && header) {
          header = false;
          pattern_next = true;
          pattern_fresh = true;
        } else if (word == "esac" && cases > 0) {
          // Only the innermost case ends; when an outer one is still open, its next `;;` starts a
          // pattern again.
          --cases;
          pattern_next = false;
        }
      }
      at = end;
      word_start = false;
      continue;
    }
    std::size_t next = at + 1;
    switch (c) {
      case '\\': next = at + 2; break;
      case '\'': {
        const std::size_t close = text.find('\'', at + 1);
        next = close == std::string_view::npos ? text.size() : close + 1;
        break;
      }
      case '"': next = shell_words::double_quote_end(text, at); break;
      case '`': next = backquote_end(text, at) + 1; break;
      case '$':
        if (at + 1 < text.size() && text[at + 1] == '\'') {
          next = ansi_c_quote_end(text, at);
        } else if (at + 1 < text.size() && text[at + 1] == '(') {
          // The recursion gives the nested substitution its own depth and case state.
          next = substitution_end(text, at + 1) + 1;
        } else if (at + 1 < text.size() && text[at + 1] == '{') {
          // A parenthesis inside ${…} is text, as in ${x#)}, so the whole expansion is skipped by
          // counting its braces.
          int braces = 0;
          for (next = at + 1; next < text.size(); next = text[next] == '\\' ? next + 2 : next + 1) {
            if (text[next] == '{') ++braces;
            if (text[next] == '}' && --braces == 0) break;
          }
          next = std::min(next + 1, text.size());
        }
        break;
      case '#':
        // A # within a word, as in a#b, starts no comment. The newline is left unread, so that it
        // begins a new word in the next round.
        if (word_start) {
          const std::size_t newline = text.find('\n', at);
          next = newline == std::string_view::npos ? text.size() : newline;
        }
        break;
      case '(':
        // The optional ( before a pattern, as in `in (a) ls`, pairs with the ) that ends the
        // pattern, and neither changes the depth.
        if (pattern_next && pattern_fresh) {
          pattern_fresh = false;
        } else {
          ++depth;
        }
        break;
      case ')':
        if (pattern_next) {
          pattern_next = false;
        } else if (--depth == 0) {
          return at;
        }
        break;
      case ';':
        // Takes `;;` and `;;&`; the branch below takes `;&`. After each of them a pattern or
        // `esac` comes next.
        if (cases > 0 && at + 1 < text.size() && text[at + 1] == ';') {
          pattern_next = true;
          pattern_fresh = true;
          next = at + 2;
          if (next < text.size() && text[next] == '&') ++next;
        } else if (cases > 0 && at + 1 < text.size() && text[at + 1] == '&') {
          pattern_next = true;
          pattern_fresh = true;
          next = at + 2;
        }
        break;
      default: break;
    }
    // Judged by the character the step began with: after a quoted part or a nested substitution
    // the same word goes on.
    word_start = shell_words::breaks_word(c);
    at = std::min(next, text.size());
  }
  return text.size();
}

std::vector<MarkedWord> split_marked_words(std::string_view text) {
  std::vector<MarkedWord> words;
  words.reserve(8);
  shell_words::WordBuilder word;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    std::size_t space_length = 1;
    // Unicode blanks separate words too, so the step is the decoded length, not one byte.
    if (shell_words::is_space_at(text, i, &space_length)) {
      word.finish(words);
      i += space_length;
      continue;
    }
    if (c == '\\') {
      // The escaped character gets the quoted mark, which makes \{ or \( plain text to the later
      // passes, while the word's quoted flag is left alone.
      if (i + 1 < text.size() && text[i + 1] != '\n') word.add(text[i + 1], kQuotedMark);
      word.touch();
      i += 2;
      continue;
    }
    if (c == '$' && i + 1 < text.size() && (text[i + 1] == '\'' || text[i + 1] == '"')) {
      if (text[i + 1] == '"') { // $"…" is a double-quoted text (translated, which changes nothing here)
        ++i;
        continue;
      }
      const std::size_t end = ansi_c_quote_end(text, i);
      // The test on `end` keeps the opening quote of a bare $' at the end of the text from being
      // taken for its closing one.
      const std::size_t body_end = end > i + 2 && text[end - 1] == '\'' ? end - 1 : end;
      word.mark_quoted();
      word.add_text(decode_ansi_c(text.substr(i + 2, body_end - i - 2)), kQuotedMark);
      i = end;
      continue;
    }
    if (c == '\'') {
      word.mark_quoted();
      const std::size_t close = text.find('\'', i + 1);
      const std::size_t end = close == std::string_view::npos ? text.size() : close;
      word.add_text(text.substr(i + 1, end - i - 1), kQuotedMark);
      i = end + 1;
      continue;
    }
    if (c == '"') {
      word.mark_quoted();
      ++i;
      while (i < text.size() && text[i] != '"') {
        // Before any other character the backslash stays in the word: "a\d" keeps all three
        // characters.
        if (text[i] == '\\' && i + 1 < text.size() && std::string_view("\"$\\`").find(text[i + 1]) != std::string_view::npos) {
          word.add(text[i + 1], kQuotedMark);
          i += 2;
          continue;
        }
        // Taken whole, so that a quote inside the substitution doesn't end this string.
        if (text[i] == '`' || (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '(')) {
          i += word.take_region(text, i);
          continue;
        }
        word.add(text[i++], kQuotedMark);
      }
      ++i;
      continue;
    }
    // ${…} is one expansion, whatever braces, blanks or commas it holds.
    if (c == '$' && i + 1 < text.size() && text[i + 1] == '{') {
      int depth = 0;
      std::size_t at = i + 1;
      for (; at < text.size(); ++at) {
        if (text[at] == '{') ++depth;
        if (text[at] == '}' && --depth == 0) break;
      }
      const std::size_t end = std::min(at + 1, text.size());
      word.add_text(text.substr(i, end - i), kExpansionMark);
      i = end;
      continue;
    }
    // $(…), `…`, <(…) and >(…) are each one piece of their word.
    if (const std::size_t consumed = word.take_region(text, i); consumed > 0) {
      i += consumed;
      continue;
    }
    // Only bytes that reach this line are marked plain while scanning; they alone can open,
    // separate or close braces and parentheses later.
    word.add(c, kPlainMark);
    ++i;
  }
  word.finish(words);
  return words;
}

// Expects the words of split_marked_words, with braces already expanded.
std::vector<MarkedWord> separate_parentheses(std::vector<MarkedWord> words) {
  const bool any = std::any_of(words.begin(), words.end(), [](const MarkedWord& word) {
    for (std::size_t at = 0; at < word.text.size(); ++at)
      if ((word.text[at] == '(' || word.text[at] == ')') && word.plain_at(at)) return true;
    return false;
  });
  if (!any) return words;
  std::vector<MarkedWord> out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (shell_words::array_open(words[i])) {
      // NAME=(a b c): one assignment word, up to the word that closes it.
      MarkedWord array = words[i];
      // The blanks between the elements were lost in splitting, so one space stands for each gap:
      // A=(x   y) becomes A=(x y). The words joined here are consumed by advancing `i`.
      while (array.text.find(')') == std::string::npos && i + 1 < words.size()) {
        array.text += ' ';
        array.marks += kExpansionMark;
        shell_words::append(array, words[++i]);
      }
      // With no plain byte left, later readers of the marks won't see the array's parentheses as a
      // subshell.
      std::replace(array.marks.begin(), array.marks.end(), kPlainMark, kExpansionMark);
      out.push_back(std::move(array));
      continue;
    }
    shell_words::cut_at_parentheses(words[i], out);
  }
  return out;
}

} // namespace velmo::guard
