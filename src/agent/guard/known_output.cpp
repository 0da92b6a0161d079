/*
 * Works out what a shell segment would print without running it: the segment is split into words,
 * what surrounds the command is stripped, and echo, printf or cat is imitated on fixed text.
 * known_output picks the imitation by the first word left, and known_command_output joins the
 * results of several segments, giving up at the first it cannot read. Throughout, an empty
 * optional means the text is not known, while an empty string is a known output of nothing, so
 * callers must keep the two apart.
 */
#include "agent/guard/known_output.hpp"

#include "agent/guard/segment_check.hpp"
#include "agent/guard/shell_parser.hpp"
#include "agent/guard/shell_words.hpp"

#include <algorithm>

namespace velmo::guard {

namespace known_output_text {

bool is_plain_word(const MarkedWord& word, std::string_view text) { return word.text == text && word.plain_at(0); }

// A word before a command that belongs to the compound command around it: ( { do then if …
bool is_leading_keyword(const MarkedWord& word) {
  static constexpr std::string_view kKeywords[] = {"(", "{", "!", "do", "then", "else", "elif", "if", "while", "until", "time"};
  return word.plain_at(0) && std::find(std::begin(kKeywords), std::end(kKeywords), word.text) != std::end(kKeywords);
}

// Whether the word holds a redirection operator the shell reads as one (not quoted).
bool has_redirection(const MarkedWord& word) {
  for (std::size_t at = 0; at < word.text.size(); ++at)
    if ((word.text[at] == '<' || word.text[at] == '>') && word.plain_at(at)) return true;
  return false;
}

// The words of the command itself: without the parentheses and braces of a group around it, and
// without its redirections (2>/dev/null, > file).
std::vector<MarkedWord> command_words(const Segment& segment) {
  std::vector<MarkedWord> words = separate_parentheses(split_marked_words(segment.text));
  // Quoting decides here: in echo ")" the parenthesis is an argument and stays, while the one that
  // closes (echo x) goes.
  std::erase_if(words, [](const MarkedWord& word) { return is_plain_word(word, ")"); });
  if (std::none_of(words.begin(), words.end(), has_redirection)) {
    // Several keywords may stand in a row, as in then ! echo x, so words are dropped up to the
    // first that is not one; later words are left alone, and echo if keeps its argument.
    std::size_t lead = 0;
    while (lead < words.size() && is_leading_keyword(words[lead])) ++lead;
    words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(lead));
    return words;
  }
  std::vector<MarkedWord> kept;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!has_redirection(words[i])) {
      kept.push_back(std::move(words[i]));
      continue;
    }
    const std::string_view text = words[i].text;
    // In 2>/dev/null and 2>&1 characters follow the last operator sign, so the target is already
    // in this word and the next one is kept; in 2> f nothing follows it, so both words go.
    const std::size_t last = text.find_last_of("<>&|");
    if (last + 1 == text.size()) ++i; // the operator alone: its target is the next word
  }
  words = std::move(kept);
  std::size_t lead = 0;
  while (lead < words.size() && is_leading_keyword(words[lead])) ++lead;
  words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(lead));
  return words;
}

// Joins the arguments with single spaces and leaves off the newline echo itself would end with; a
// bare echo gives an empty text, not none.
std::optional<std::string> echo_output(const std::vector<MarkedWord>& words) {
  std::string out;
  // Kept apart from out.empty() because an empty argument still counts: echo "" x gives a space
  // before the x.
  bool any = false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const MarkedWord& word = words[i];
    // Escapes (\x72, \162) that echo -e would turn into other characters.
    if (word.text.find('\\') != std::string::npos) return std::nullopt;
    if (!word.text.empty() && word.text.front() == '-' && !word.quoted) continue;
    if (any) out += ' ';
    out += word.text;
    any = true;
  }
  return out;
}

// The text of a here-string among the words (cat <<< 'text'), as written.
std::optional<std::string> here_string_of(const Segment& segment) {
  const std::vector<MarkedWord> words = split_marked_words(segment.text);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const MarkedWord& word = words[i];
    if (!word.text.starts_with("<<<") || !word.plain_at(0)) continue;
    // <<<text carries its text in the same word, while a lone <<< takes the next word, and with no
    // word after it the result is none.
    if (word.text.size() > 3) return word.text.substr(3);
    if (i + 1 < words.size()) return words[i + 1].text;
  }
  return std::nullopt;
}

std::optional<std::string> here_string_text(const Segment& segment, const ShellState* state) {
  auto text = here_string_of(segment);
  if (text && state) *text = expand_known_text(*state, *text);
  return text;
}

} // namespace known_output_text

// tee copies its input to its output whatever files it also writes, so its arguments are not
// looked at. A bare cat passes too, since all_of holds for an empty range.
bool passes_input_through(const Segment& segment) {
  const std::vector<MarkedWord> words = known_output_text::command_words(segment);
  if (words.empty()) return false;
  if (words.front().text == "tee") return true;
  return words.front().text == "cat" && std::all_of(words.begin() + 1, words.end(), [](const MarkedWord& word) {
           return word.text.starts_with('-');
         });
}

// The format is used again while arguments remain, and a %s without one writes nothing: '%s-%s\n'
// with a, b, c gives the lines a-b and c-. The loop ends because another pass needs a %s in the
// format, so each pass takes at least one argument; without %s there is a single pass and the
// arguments are ignored.
std::optional<std::string> printf_output(std::string_view format, const std::vector<std::string>& args) {
  std::string out;
  std::size_t next_arg = 0;
  bool uses_args = false;
  do {
    for (std::size_t at = 0; at < format.size(); ++at) {
      const char c = format[at];
      if (c == '\\' && at + 1 < format.size()) {
        const char escape = format[++at];
        if (escape == 'n') {
          out += '\n';
        } else if (escape == 't') {
          out += '\t';
        } else if (escape == '\\') {
          out += '\\';
        } else {
          return std::nullopt;
        }
      } else if (c == '%' && at + 1 < format.size()) {
        const char directive = format[++at];
        if (directive == '%') {
          out += '%';
        } else if (directive == 's') {
          uses_args = true;
          if (next_arg < args.size()) out += args[next_arg++];
        } else {
          return std::nullopt;
        }
      } else if (c == '\\' || c == '%') {
        // Reached only when the sign is the last character of the format and has nothing to pair
        // with.
        return std::nullopt;
      } else {
        out += c;
      }
    }
  } while (uses_args && next_arg < args.size());
  return out;
}

std::optional<std::string> known_output(const Segment& segment, const ShellState* state) {
  std::vector<MarkedWord> words = known_output_text::command_words(segment);
  // Expansion comes after the split, so a value with spaces stays one word, and it covers the
  // command word before that is compared below.
  if (state)
    for (MarkedWord& word : words)
      if (word.text.find('$') != std::string::npos) word.text = expand_known_text(*state, word.text);
  if (words.empty()) return std::nullopt;
  const std::string& first = words.front().text;
  if (first == "echo") return known_output_text::echo_output(words);
  if (first == "printf") {
    if (words.size() < 2) return std::nullopt;
    // In printf -- '%s' x the format is at index 2 and the arguments start at 3; printf -- alone
    // has no format and gives none.
    std::size_t format = 1;
    if (words[1].text == "--") ++format;
    if (format >= words.size()) return std::nullopt;
    std::vector<std::string> args;
    for (std::size_t i = format + 1; i < words.size(); ++i) args.push_back(words[i].text);
    return printf_output(words[format].text, args);
  }
  if (first == "cat") {
    const bool only_options = std::all_of(words.begin() + 1, words.end(), [](const MarkedWord& word) {
      return word.text.starts_with("<<") || word.text.starts_with('-');
    });
    // A here-document body wins over a here-string. command_words has already dropped the
    // redirections, which is why here_string_text splits the segment's text again.
    if (only_options && segment.heredoc_body) return *segment.heredoc_body;
    if (only_options) return known_output_text::here_string_text(segment, state);
  }
  return std::nullopt;
}

std::optional<std::string> known_command_output(std::string_view text) {
  std::string out;
  for (const Segment& segment : cut_segments(text)) {
    if (segment.pipe) return std::nullopt;
    const auto written = known_output(segment);
    if (!written) return std::nullopt;
    // Puts back the newline that echo_output leaves off: echo a; echo b gives a, a newline and b,
    // with nothing added after the last.
    if (!out.empty() && !out.ends_with('\n')) out += '\n';
    out += *written;
  }
  return out;
}

} // namespace velmo::guard
