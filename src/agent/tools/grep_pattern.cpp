#include "agent/tools/grep_pattern.hpp"

#include <re2/re2.h>

#include <fmt/format.h>

#include <cctype>
#include <cstring>
#include <optional>

namespace velmo::tools {

namespace {

// "^" and "$" at every line start and end.
constexpr std::string_view kMultiLine = "(?m)";
// Enough for the engine's automaton to stay on its fast path through files of 8 MiB.
constexpr std::int64_t kEngineMemory = std::int64_t(64) << 20;
// A shorter required text rarely rules a file out and costs a scan of its own.
constexpr std::size_t kShortestRequired = 2;

RE2::Options engine_options(bool case_insensitive, bool multiline) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kEngineMemory);
  options.set_case_sensitive(!case_insensitive);
  options.set_dot_nl(multiline);
  return options;
}

std::unique_ptr<RE2> compile_engine(const std::string& expression, bool case_insensitive, bool multiline) {
  return std::make_unique<RE2>(expression, engine_options(case_insensitive, multiline));
}

// The engine's message without the multi-line prefix that this tool put before the pattern.
std::string engine_error(const RE2& re) {
  std::string arg = re.error_arg();
  std::string text = re.error();
  if (!arg.starts_with(kMultiLine) || !text.ends_with(arg)) return text;
  return text.substr(0, text.size() - arg.size()) + arg.substr(kMultiLine.size());
}

bool is_escapable_punctuation(char c) {
  return static_cast<unsigned char>(c) < 0x80 && std::ispunct(static_cast<unsigned char>(c)) && c != '_';
}

bool is_metacharacter(char c) { return std::strchr(".+*?()|[]{}^$", c) != nullptr && c != '\0'; }

// Bytes of the UTF-8 character led by `lead` (1 for a byte that leads none).
std::size_t utf8_length_of(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

// How far to step past an empty match at `at` so as not to land inside a character.
std::size_t step_after(std::string_view buffer, std::size_t at) {
  if (at >= buffer.size()) return 1;
  return std::min(utf8_length_of(static_cast<unsigned char>(buffer[at])), buffer.size() - at);
}

// One piece of an expression as the required-text scan reads it.
struct ScanToken {
  bool known = true;  // false: the scan gives up
  bool literal = false;
  std::string bytes;  // the literal's bytes
};

// Reads past a bracket class that starts at `at` ("[" included); npos when it is not closed.
std::size_t skip_class(std::string_view p, std::size_t at) {
  std::size_t i = at + 1;
  if (i < p.size() && p[i] == '^') ++i;
  if (i < p.size() && p[i] == ']') ++i;
  while (i < p.size() && p[i] != ']') {
    if (p[i] == '\\') {
      i += 2;
    } else if (p.substr(i, 2) == "[:") {
      std::size_t close = p.find(":]", i + 2);
      if (close == std::string_view::npos) return close;
      i = close + 2;
    } else {
      ++i;
    }
  }
  return i < p.size() ? i + 1 : std::string_view::npos;
}

// Reads past a group that starts at `at` ("(" included); npos when it is not closed.
std::size_t skip_group(std::string_view p, std::size_t at) {
  std::size_t depth = 0;
  std::size_t i = at;
  while (i < p.size()) {
    char c = p[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == '[') {
      i = skip_class(p, i);
      if (i == std::string_view::npos) return i;
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')' && --depth == 0) return i + 1;
    ++i;
  }
  return std::string_view::npos;
}

// The token at `i`, moving `i` past it.
ScanToken scan_token(std::string_view p, std::size_t& i) {
  char c = p[i];
  if (c == '\\') {
    if (i + 1 >= p.size()) return {.known = false};
    char e = p[i + 1];
    i += 2;
    if (is_escapable_punctuation(e)) return {.literal = true, .bytes = std::string(1, e)};
    if (e == 'n') return {.literal = true, .bytes = "\n"};
    if (e == 't') return {.literal = true, .bytes = "\t"};
    // Quoting, octal and back references read further than one letter: not worth it here.
    if (e == 'Q' || std::isdigit(static_cast<unsigned char>(e))) return {.known = false};
    if (e == 'p' || e == 'P' || e == 'x') {
      if (i < p.size() && p[i] == '{') {
        std::size_t close = p.find('}', i);
        if (close == std::string_view::npos) return {.known = false};
        i = close + 1;
      } else {
        i += e == 'x' ? 2 : 1;
      }
    }
    return {};
  }
  if (c == '[') {
    i = skip_class(p, i);
    return {.known = i != std::string_view::npos};
  }
  if (c == '(') {
    // "(?i)" and its kind change how the rest of the expression reads.
    if (p.substr(i, 2) == "(?" && p.substr(i, 3) != "(?:" && p.substr(i, 3) != "(?P") return {.known = false};
    i = skip_group(p, i);
    return {.known = i != std::string_view::npos};
  }
  if (c == '.' || c == '^' || c == '$') {
    ++i;
    return {};
  }
  if (is_metacharacter(c)) return {.known = false};
  std::size_t length = std::min(utf8_length_of(static_cast<unsigned char>(c)), p.size() - i);
  ScanToken token{.literal = true, .bytes = std::string(p.substr(i, length))};
  i += length;
  return token;
}

// A repetition after a token: whether there is one, and the least number of times it allows.
struct Repetition {
  bool present = false;
  std::uint64_t least = 1;
};

// The repetition at `i`, moving `i` past it and its lazy "?"; none when the scan gives up.
std::optional<Repetition> scan_repetition(std::string_view p, std::size_t& i) {
  if (i >= p.size()) return Repetition{};
  Repetition repetition{.present = true};
  char c = p[i];
  if (c == '*' || c == '?') {
    repetition.least = 0;
    ++i;
  } else if (c == '+') {
    ++i;
  } else if (c == '{') {
    std::size_t close = p.find('}', i);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view inside = p.substr(i + 1, close - i - 1);
    std::string_view digits = inside.substr(0, inside.find(','));
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    repetition.least = 0;
    for (char d : digits) {
      if (!std::isdigit(static_cast<unsigned char>(d))) return std::nullopt;
      repetition.least = repetition.least * 10 + std::uint64_t(d - '0');
    }
    i = close + 1;
  } else {
    return Repetition{};
  }
  if (i < p.size() && p[i] == '?') ++i;
  return repetition;
}

}  // namespace

std::string plain_text_of(std::string_view pattern) {
  std::string text;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (is_metacharacter(c)) return {};
    if (c != '\\') {
      text += c;
      continue;
    }
    if (++i >= pattern.size()) return {};
    char e = pattern[i];
    if (is_escapable_punctuation(e))
      text += e;
    else if (e == 'n')
      text += '\n';
    else if (e == 't')
      text += '\t';
    else
      return {};
  }
  return text;
}

std::string required_text_of(std::string_view pattern) {
  std::string best, run;
  auto close_run = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  std::size_t i = 0;
  while (i < pattern.size()) {
    ScanToken token = scan_token(pattern, i);
    if (!token.known) return {};
    std::optional<Repetition> repetition = scan_repetition(pattern, i);
    if (!repetition) return {};
    if (!token.literal) {
      close_run();
      continue;
    }
    if (!repetition->present) {
      run += token.bytes;
      continue;
    }
    // A repeated character is required only when it must occur, and it ends the run: what
    // follows need not touch its first copy.
    if (repetition->least >= 1) run += token.bytes;
    close_run();
  }
  close_run();
  return best.size() >= kShortestRequired ? best : std::string();
}

Result<GrepPattern> compile_grep_pattern(std::string_view pattern, bool case_insensitive, bool multiline) {
  GrepPattern compiled{.case_insensitive = case_insensitive, .multiline = multiline};
  std::string searched(pattern);
  auto re = compile_engine(std::string(kMultiLine) + searched, case_insensitive, multiline);
  if (!re->ok()) {
    std::string first_error = engine_error(*re);
    searched = RE2::QuoteMeta(re2::StringPiece(pattern.data(), pattern.size()));
    re = compile_engine(std::string(kMultiLine) + searched, case_insensitive, multiline);
    if (!re->ok()) return fail(fmt::format("неверное регулярное выражение: {}", first_error));
    compiled.note = fmt::format("\n(«{}» — не регулярное выражение: искал его как обычный текст)", pattern);
    if (!case_insensitive) compiled.literal = std::string(pattern);
  } else if (!case_insensitive) {
    compiled.literal = plain_text_of(pattern);
  }
  compiled.expression = std::string(kMultiLine) + searched;
  if (compiled.literal.empty() && !case_insensitive) compiled.required = required_text_of(searched);
  // The place after a final line feed: a line feed before it and nothing after.
  re2::StringPiece after_last_line("\n", 1);
  compiled.matches_after_last_line = re->Match(after_last_line, 1, 1, RE2::UNANCHORED, nullptr, 0);
  return compiled;
}

GrepMatcher::GrepMatcher(const GrepPattern& pattern) : m_pattern(&pattern) {
  if (pattern.literal.empty()) m_re = compile_engine(pattern.expression, pattern.case_insensitive, pattern.multiline);
}

GrepMatcher::GrepMatcher(GrepMatcher&&) noexcept = default;
GrepMatcher::~GrepMatcher() = default;

bool GrepMatcher::may_match(std::string_view buffer) const {
  const std::string& needle = m_pattern->required;
  return needle.empty() || ::memmem(buffer.data(), buffer.size(), needle.data(), needle.size()) != nullptr;
}

bool GrepMatcher::find_raw(std::string_view buffer, std::size_t from, MatchSpan& match) {
  if (from > buffer.size()) return false;
  if (!m_re) {
    const std::string& literal = m_pattern->literal;
    const void* at = ::memmem(buffer.data() + from, buffer.size() - from, literal.data(), literal.size());
    if (!at) return false;
    match.begin = std::size_t(static_cast<const char*>(at) - buffer.data());
    match.end = match.begin + literal.size();
    return true;
  }
  re2::StringPiece text(buffer.data(), buffer.size());
  re2::StringPiece found;
  if (!m_re->Match(text, from, buffer.size(), RE2::UNANCHORED, &found, 1)) return false;
  match.begin = std::size_t(found.data() - buffer.data());
  match.end = match.begin + found.size();
  return true;
}

bool GrepMatcher::find(std::string_view buffer, std::size_t from, MatchSpan& match) {
  if (!find_raw(buffer, from, match)) return false;
  bool after_last_line = match.begin == buffer.size() && (buffer.empty() || buffer.back() == '\n');
  return !after_last_line;
}

bool GrepMatcher::any(std::string_view buffer) {
  if (buffer.empty() || !may_match(buffer)) return false;
  if (!m_re)
    return ::memmem(buffer.data(), buffer.size(), m_pattern->literal.data(), m_pattern->literal.size()) != nullptr;
  re2::StringPiece text(buffer.data(), buffer.size());
  if (!m_re->Match(text, 0, buffer.size(), RE2::UNANCHORED, nullptr, 0)) return false;
  if (!m_pattern->matches_after_last_line || buffer.back() != '\n') return true;
  // The quick answer may have been the empty match after the last line: look where it starts.
  MatchSpan match;
  return find(buffer, 0, match);
}

namespace {

// Calls `on_match` for each non-overlapping match, left to right. An empty match right where
// the previous match ended is passed over, as the common engines' iterators do.
template <class OnMatch>
void for_each_match(GrepMatcher& matcher, std::string_view buffer, OnMatch&& on_match) {
  std::size_t from = 0;
  std::optional<std::size_t> last_end;
  MatchSpan match;
  while (matcher.find(buffer, from, match)) {
    if (match.begin == match.end && last_end == match.begin) {
      from = match.begin + step_after(buffer, match.begin);
      continue;
    }
    on_match(match);
    last_end = match.end;
    from = match.end;
  }
}

}  // namespace

std::uint64_t GrepMatcher::count(std::string_view buffer) {
  if (buffer.empty() || !may_match(buffer)) return 0;
  std::uint64_t found = 0;
  for_each_match(*this, buffer, [&](const MatchSpan&) { ++found; });
  return found;
}

std::vector<MatchedLine> matched_lines(GrepMatcher& matcher, std::string_view buffer) {
  std::vector<MatchedLine> lines;
  if (buffer.empty() || !matcher.any(buffer)) return lines;
  MatchedLine current;      // the line that holds `scanned`
  std::size_t scanned = 0;  // line feeds before this are counted
  for_each_match(matcher, buffer, [&](const MatchSpan& match) {
    while (scanned < match.begin) {
      const void* feed = std::memchr(buffer.data() + scanned, '\n', match.begin - scanned);
      if (!feed) {
        scanned = match.begin;
        break;
      }
      scanned = std::size_t(static_cast<const char*>(feed) - buffer.data()) + 1;
      ++current.index;
      current.offset = scanned;
    }
    if (lines.empty() || lines.back().index != current.index) lines.push_back(current);
  });
  return lines;
}

}  // namespace velmo::tools
