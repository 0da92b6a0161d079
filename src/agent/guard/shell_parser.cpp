#include "agent/guard/shell_parser.hpp"

#include "agent/guard/known_output.hpp"
#include "agent/guard/segment_check.hpp"
#include "agent/guard/shell_blocks.hpp"
#include "agent/guard/shell_words.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"

#include <algorithm>
#include <unordered_set>

namespace velmo::guard {

namespace {

constexpr std::string_view kTooDeep = "слишком глубоко вложенные команды";
constexpr int kDeepestLevel = 6;

bool is_space_at(std::string_view text, std::size_t at, std::size_t* length) {
  const auto decoded = utf8_decode(text, at);
  if (!decoded) return false;
  *length = decoded->length;
  return is_unicode_space(decoded->code_point);
}

bool ends_with_space(std::string_view text) {
  if (text.empty()) return false;
  const auto decoded = utf8_decode_before(text, text.size());
  return decoded && is_unicode_space(decoded->code_point);
}

void push_segment(std::vector<Segment>& segments, std::string& buffer, bool pipe, char next) {
  const std::string_view trimmed = trim_unicode(buffer);
  if (!trimmed.empty()) segments.push_back(Segment{std::string(trimmed), std::nullopt, pipe, false, next});
  buffer.clear();
}

struct PendingHeredoc {
  std::string delimiter;
  std::size_t segment;
  bool strip_tabs;
  bool expand;
};

// The delimiter of a here-document at `at` (just past "<<" or "<<-"); moves `at` past it.
PendingHeredoc read_heredoc_start(std::string_view text, std::size_t& at, std::size_t segment, bool strip_tabs) {
  PendingHeredoc heredoc{"", segment, strip_tabs, true};
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  while (at < text.size()) {
    const char c = text[at];
    std::size_t length = 1;
    if (is_space_at(text, at, &length)) break;
    if (std::string_view(";|&<>()").find(c) != std::string_view::npos) break;
    if (c == '"' || c == '\'' || c == '\\') {
      heredoc.expand = false;
      ++at;
      continue;
    }
    const auto decoded = utf8_decode(text, at);
    length = decoded ? decoded->length : 1;
    heredoc.delimiter.append(text.substr(at, length));
    at += length;
  }
  return heredoc;
}

// Fills the pending here-documents from the lines after a newline that ends at `at`; returns
// where reading resumes.
std::size_t fill_heredocs(std::string_view text, std::size_t at, std::vector<PendingHeredoc>& pending,
                          std::vector<Segment>& segments) {
  for (const PendingHeredoc& heredoc : pending) {
    std::string body;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      const bool last = end == std::string_view::npos;
      if (last) end = text.size();
      const std::string_view line = text.substr(at, end - at);
      at = last ? text.size() : end + 1;
      std::string_view compared = line;
      if (heredoc.strip_tabs)
        while (compared.starts_with('\t')) compared.remove_prefix(1);
      compared = trim_unicode_end(compared);
      if (compared == heredoc.delimiter) break;
      body.append(line);
      body += '\n';
    }
    if (heredoc.segment < segments.size()) {
      segments[heredoc.segment].heredoc_body = std::move(body);
      segments[heredoc.segment].expand = heredoc.expand;
    }
  }
  pending.clear();
  return at;
}

// The first word of a segment's command, past the parentheses, braces and keywords of the
// compound commands around it: "case" in "( case x in".
std::string_view leading_word(std::string_view text) {
  for (;;) {
    const std::size_t start = text.find_first_not_of(" \t({");
    if (start == std::string_view::npos) return {};
    const std::size_t end = text.find_first_of(" \t(", start);
    const std::string_view word = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    if (end == std::string_view::npos || !(word == "then" || word == "do" || word == "else" || word == "!")) return word;
    text.remove_prefix(end);
  }
}

// Whether the text is `case WORD in` with the first pattern still open (a | there separates
// patterns, not commands).
bool in_case_header_pattern(std::string_view text) {
  if (leading_word(text) != "case") return false;
  text.remove_prefix(text.find("case"));
  // The last header counts: case x in a) case y in b|c) has the inner one's pattern open.
  std::size_t in = text.rfind(" in ");
  if (const std::size_t tab = text.rfind("\tin "); tab != std::string_view::npos && (in == std::string_view::npos || tab > in))
    in = tab;
  if (in == std::string_view::npos) return false;
  return text.find(')', in) == std::string_view::npos;
}

// Where the patterns of `case … esac` stand: after `in` and after each `;;`, up to their `)`.
class CaseTracker {
 public:
  // A segment is about to be pushed.
  void segment(std::string_view text) {
    const std::string_view first = leading_word(text);
    if (first == "case") {
      ++m_depth;
      const std::string_view trimmed = trim_unicode(text);
      m_pattern_next = trimmed.ends_with(" in") || trimmed.ends_with("\tin");
    } else if (first == "esac") {
      m_depth = std::max(0, m_depth - 1);
      m_pattern_next = false;
    }
  }
  void item_ended() {
    if (m_depth > 0) m_pattern_next = true;
  }
  void pattern_closed() { m_pattern_next = false; }
  bool in_pattern(std::string_view buffer) const {
    if (leading_word(buffer) == "esac") return false;
    return m_pattern_next || in_case_header_pattern(buffer);
  }

 private:
  int m_depth = 0;
  bool m_pattern_next = false;
};

// A command or process substitution of a command line: `$`, '`', `<` or `>` and its text.
struct Substitution {
  char kind;
  std::string text;
};

std::vector<Substitution> find_substitutions(std::string_view text) {
  std::vector<Substitution> found;
  bool single = false;
  bool dquote = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (!single && c == '\\') {
      i += 2;
      continue;
    }
    if (!single && !dquote && c == '$' && i + 1 < text.size() && text[i + 1] == '\'') {
      i = ansi_c_quote_end(text, i);
      continue;
    }
    if (c == '\'' && !dquote) {
      single = !single;
    } else if (c == '"' && !single) {
      dquote = !dquote;
    } else if (c == '`' && !single) {
      const std::size_t end = backquote_end(text, i);
      found.push_back({'`', std::string(text.substr(i + 1, end - i - 1))});
      i = end + 1;
      continue;
    } else if (c == '(' && !single && i > 0 &&
               (text[i - 1] == '$' || (!dquote && (text[i - 1] == '<' || text[i - 1] == '>')))) {
      const std::size_t end = substitution_end(text, i);
      found.push_back({text[i - 1], std::string(text.substr(i + 1, end - i - 1))});
      i = end + 1;
      continue;
    }
    ++i;
  }
  return found;
}

} // namespace

std::vector<Segment> cut_segments(std::string_view text) {
  std::vector<Segment> segments;
  std::vector<PendingHeredoc> pending;
  std::string buffer;
  char quote = 0;
  std::size_t escaped_end = std::string::npos; // the buffer's size just after an escaped character
  CaseTracker cases;
  std::size_t i = 0;
  const auto next_is = [&](std::size_t at, char c) { return at + 1 < text.size() && text[at + 1] == c; };
  const auto push = [&](bool pipe, char next = 0) {
    cases.segment(buffer);
    push_segment(segments, buffer, pipe, pipe ? '|' : next);
  };
  while (i < text.size()) {
    const char c = text[i];
    if (quote == '"' && ((c == '$' && next_is(i, '(')) || c == '`')) {
      const std::size_t end = std::min(c == '`' ? backquote_end(text, i) + 1 : substitution_end(text, i + 1) + 1, text.size());
      buffer.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    if (quote != 0) {
      buffer += c;
      if (c == quote) {
        quote = 0;
      } else if (quote == '"' && c == '\\' && i + 1 < text.size()) {
        buffer += text[++i];
      }
      ++i;
      continue;
    }
    // $'…' ends at an unescaped quote: $'\'' is one quote character, not an open quote.
    if (c == '$' && next_is(i, '\'')) {
      const std::size_t end = ansi_c_quote_end(text, i);
      buffer.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    // A substitution is taken whole: what it holds is cut when it is checked.
    if (((c == '$' || c == '<' || c == '>') && next_is(i, '(')) || c == '`') {
      const std::size_t end = std::min(c == '`' ? backquote_end(text, i) + 1 : substitution_end(text, i + 1) + 1, text.size());
      buffer.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    switch (c) {
      case '\n':
        push(false);
        i = pending.empty() ? i + 1 : fill_heredocs(text, i + 1, pending, segments);
        continue;
      case '"':
      case '\'':
        buffer += c;
        quote = c;
        ++i;
        continue;
      case '#':
        // A blank written as `\ ` belongs to the word, so the # after it does too.
        if (buffer.empty() || (ends_with_space(buffer) && escaped_end != buffer.size())) {
          const std::size_t newline = text.find('\n', i);
          i = newline == std::string_view::npos ? text.size() : newline;
        } else {
          buffer += c;
          ++i;
        }
        continue;
      case '&':
        if (next_is(i, '&')) {
          push(false, 'a');
          i += 2;
        } else if (next_is(i, '>') || (i > 0 && (text[i - 1] == '>' || text[i - 1] == '<'))) {
          buffer += c;
          ++i;
        } else {
          push(false, '&');
          ++i;
        }
        continue;
      case ';':
        if (next_is(i, ';') || next_is(i, '&')) {
          push(false, 'c');
          cases.item_ended();
        } else {
          push(false);
        }
        ++i;
        continue;
      case '|':
        if ((i > 0 && text[i - 1] == '>') || (!next_is(i, '|') && !next_is(i, '&') && cases.in_pattern(buffer))) {
          buffer += c;
          ++i;
        } else if (next_is(i, '|')) {
          push(false, 'o');
          i += 2;
        } else if (next_is(i, '&')) {
          push(true);
          i += 2;
        } else {
          push(true);
          ++i;
        }
        continue;
      case '\\':
        buffer += c;
        if (i + 1 < text.size()) buffer += text[i + 1];
        escaped_end = buffer.size();
        i += 2;
        continue;
      case '<':
        if (text.substr(i).starts_with("<<<")) {
          buffer += "<<<";
          i += 3;
        } else if (next_is(i, '<')) {
          i += 2;
          const bool strip_tabs = i < text.size() && text[i] == '-';
          if (strip_tabs) ++i;
          PendingHeredoc heredoc = read_heredoc_start(text, i, segments.size(), strip_tabs);
          buffer += "<<";
          buffer += heredoc.delimiter;
          if (!heredoc.delimiter.empty()) pending.push_back(std::move(heredoc));
        } else {
          buffer += c;
          ++i;
        }
        continue;
      case ')':
        cases.pattern_closed();
        buffer += c;
        ++i;
        continue;
      default:
        buffer += c;
        ++i;
        continue;
    }
  }
  push(false);
  return segments;
}

std::vector<std::string> extract_substitutions(std::string_view text) {
  std::vector<std::string> texts;
  for (Substitution& substitution : find_substitutions(text)) texts.push_back(std::move(substitution.text));
  return texts;
}

std::vector<ShellWord> split_words(std::string_view text) {
  std::vector<ShellWord> words;
  for (MarkedWord& word : split_marked_words(text))
    words.push_back(ShellWord{std::move(word.text), word.quoted, word.quote_offset});
  return words;
}

namespace {

// The word a substitution becomes in the words of its command ("$(echo x)", "<(printf y)").
std::string substitution_word(const Substitution& substitution) {
  const std::string written = substitution.kind == '`' ? "`" + substitution.text + "`"
                                                       : std::string(1, substitution.kind) + "(" + substitution.text + ")";
  std::vector<MarkedWord> words = split_marked_words(written);
  return words.size() == 1 ? std::move(words.front().text) : written;
}

// Keeps what a substitution whose text the line spells out writes, for the commands that read it.
void remember_output(const Substitution& substitution, const ShellState& state) {
  if (!state.facts || substitution.kind == '>') return;
  auto output = known_command_output(substitution.text);
  if (!output) return;
  if (substitution.kind != '<')
    while (output->ends_with('\n')) output->pop_back();
  state.facts->outputs.emplace(substitution_word(substitution), std::move(*output));
}

// What a >(…) of the segment reads: what the segment writes, when that is known.
StdinSource output_substitution_input(const Segment& segment, const ShellState& state) {
  if (auto written = known_output(segment, &state)) return StdinSource::known_text(std::move(*written));
  return StdinSource{StdinSource::Kind::piped, {}};
}

void append_to(Findings& findings, Findings more) {
  findings.insert(findings.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// The findings of a command line whose first command reads `input`.
Findings check_command_reading(std::string_view text, const StdinSource& input, const ShellState& state) {
  if (state.depth > kDeepestLevel) return {GuardFinding(kTooDeep)};
  const std::vector<Segment> segments = cut_segments(text);
  Findings findings;
  for (const Segment& segment : segments) {
    std::vector<Substitution> inner = find_substitutions(segment.text);
    if (segment.heredoc_body && segment.expand) {
      std::vector<Substitution> more = find_substitutions(*segment.heredoc_body);
      inner.insert(inner.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    for (const Substitution& substitution : inner) {
      const StdinSource reads = substitution.kind == '>' ? output_substitution_input(segment, state) : StdinSource{};
      append_to(findings, check_command_reading(substitution.text, reads, child_shell_state(state)));
      remember_output(substitution, state);
    }
  }
  ShellState current = state;
  append_to(findings, check_segments(segments, input, current));
  return findings;
}

// A for loop over words the line spells out: its body checked once for each word, with the
// variable set as the loop sets it (and left set after it, as the shell leaves it). False when
// the line has checked too many bodies already: the body is then checked once as it stands.
bool check_loop(const LoopPlan& loop, std::span<const Segment> segments, const StdinSource& input, ShellState& state,
                Findings& findings) {
  if (!state.facts || state.facts->bodies_checked + loop.values.size() > kMostBodyChecks) return false;
  state.facts->bodies_checked += loop.values.size();
  const auto body = segments.subspan(loop.body_begin, loop.body_end - loop.body_begin);
  for (const std::string& value : loop.values) {
    state.variables[loop.variable] = expand_vars(state, value);
    append_to(findings, check_segments(body, input, state));
  }
  return true;
}

// The folders a shell is in; a subshell or a pipeline element gives them back when it ends.
struct Folders {
  std::optional<std::string> working;
  std::optional<std::string> previous;
  std::optional<std::string> if_cd_failed;

  static Folders of(const ShellState& state) {
    return {state.working_folder, state.previous_folder, state.folder_if_cd_failed};
  }
  void restore(ShellState& state) const {
    state.working_folder = working;
    state.previous_folder = previous;
    state.folder_if_cd_failed = if_cd_failed;
  }
};

// The command after a folder change that may have failed, judged in the folder it then runs in.
Findings check_in_failed_cd_folder(const Segment& command, const StdinSource& stdin_source, const ShellState& state) {
  if (!state.folder_if_cd_failed) return {};
  ShellState there = state;
  there.working_folder = state.folder_if_cd_failed->empty() ? std::nullopt : state.folder_if_cd_failed;
  there.folder_if_cd_failed.reset();
  StdinSource same_stdin = stdin_source;
  return check_segment(command, same_stdin, there);
}

bool ends_the_shell(const Segment& segment) {
  const std::vector<ShellWord> words = split_words(segment.text);
  return !words.empty() && (words.front().text == "exit" || words.front().text == "return");
}

} // namespace

Findings check_segments(std::span<const Segment> segments, const StdinSource& input, ShellState& state) {
  const std::vector<SegmentPlan> plans = plan_blocks(segments, state);
  Findings findings;
  std::vector<Folders> subshells;
  std::optional<std::string> previous_output;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const SegmentPlan& plan = plans[i];
    const Segment& segment = segments[i];
    StdinSource stdin_source = i == 0 ? input : StdinSource{};
    if (segment.heredoc_body) {
      stdin_source = StdinSource::known_text(segment.expand ? expand_known_text(state, *segment.heredoc_body)
                                                            : *segment.heredoc_body);
    } else if (i > 0 && segments[i - 1].pipe) {
      stdin_source = previous_output ? StdinSource::known_text(*previous_output) : StdinSource{StdinSource::Kind::piped, {}};
    } else if (stdin_source.kind == StdinSource::Kind::none && plan.block_stdin) {
      stdin_source = *plan.block_stdin;
    }
    if (plan.function_name) state.functions[*plan.function_name] = plan.function_body;
    // The command without its case pattern, when it has one.
    const Segment command =
        plan.text ? Segment{*plan.text, segment.heredoc_body, segment.pipe, segment.expand, segment.next} : segment;
    for (int k = 0; k < plan.subshells_opened; ++k) subshells.push_back(Folders::of(state));
    const Folders before = Folders::of(state);
    append_to(findings, check_in_failed_cd_folder(command, stdin_source, state));
    append_to(findings, check_segment(command, stdin_source, state));
    // A pipeline's elements and a command in the background run in subshells of their own.
    if (segment.pipe || segment.next == '&' || (i > 0 && segments[i - 1].pipe)) before.restore(state);
    // cd DIR || exit: what follows runs only where the change worked.
    if (segment.next == 'o' && i + 1 < segments.size() && ends_the_shell(segments[i + 1]))
      state.folder_if_cd_failed.reset();
    for (int k = 0; k < plan.subshells_closed && !subshells.empty(); ++k) {
      subshells.back().restore(state);
      subshells.pop_back();
    }
    if (plan.closes_block) {
      previous_output = plan.block_output;
    } else {
      previous_output = segment.pipe ? known_output(command, &state) : std::nullopt;
      if (segment.pipe && !previous_output && stdin_source.kind == StdinSource::Kind::text && passes_input_through(command))
        previous_output = stdin_source.text;
    }
    if (plan.loop && check_loop(*plan.loop, segments, plans[plan.loop->body_begin].block_stdin.value_or(StdinSource{}),
                                state, findings))
      i = plan.loop->body_end - 1;
  }
  return findings;
}

Findings check_command(std::string_view text, const ShellState& state) {
  return check_command_reading(text, StdinSource{}, state);
}

Findings check_bash_command(std::string_view command, const tools::ProjectFiles& project,
                            const std::filesystem::path& data_dir) {
  const ShellState state{.project = &project,
                         .data_dir = data_dir,
                         .written = std::make_shared<WrittenFiles>(),
                         .facts = std::make_shared<CommandLineFacts>()};
  Findings all = check_command(command, state);
  Findings unique;
  std::unordered_set<std::string_view> seen;
  for (GuardFinding& finding : all)
    if (seen.insert(finding).second) unique.push_back(finding);
  return unique;
}

} // namespace velmo::guard
