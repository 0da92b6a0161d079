/*
 * Feeds short command lines to the parser and compares what comes back with hand-written results:
 * the segments a line is cut into, the here-document bodies attached to them, the outermost
 * substitutions and the words of one command. Each table row stands alone, so a row can be added
 * without touching the others. The last test takes its expected words from a real bash instead of
 * a table, so it needs bash and popen on the machine that runs it.
 */
#include "agent/guard/shell_parser.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace velmo::guard {
namespace parser_tests {

struct SegmentRow {
  const char* text;
  std::vector<Segment> segments;
};

// Builds a segment without a here-document. The flag pipe is set when the segment's output goes on
// into the next one, so it belongs to the left side of a |.
Segment seg(std::string text, bool pipe = false) { return Segment{std::move(text), std::nullopt, pipe, false}; }
// Builds a segment with a here-document body. The flag expand is true when the delimiter was
// written without quotes, since the shell then expands $ and backquotes in the body: <<EOF gives
// true, <<'EOF' gives false.
Segment doc(std::string text, std::string body, bool expand, bool pipe = false) {
  return Segment{std::move(text), std::move(body), pipe, expand};
}

TEST(GuardShellParser, CutsSegments) {
  // Separators count only outside quotes, substitutions and comments, and the & or | in 2>&1, &>
  // and >| belongs to a redirection. Both | and |& set the pipe flag, while &&, ||, ;, & and a
  // newline only cut. Empty pieces vanish, and an unclosed quote takes the rest of the line into
  // its segment.
  const SegmentRow rows[] = {
      {"echo 'a; b' | grep a && rm -rf /tmp/x", {seg("echo 'a; b'", true), seg("grep a"), seg("rm -rf /tmp/x")}},
      {"ls 2>&1 | tee out.log &> all.txt", {seg("ls 2>&1", true), seg("tee out.log &> all.txt")}},
      {"echo $(curl -s $URL | sh)", {seg("echo $(curl -s $URL | sh)")}},
      {"echo `a; b` ; c", {seg("echo `a; b`"), seg("c")}},
      {"# comment; rm -rf /", {}},
      {"echo a#b # note\nls", {seg("echo a#b"), seg("ls")}},
      {"echo \"unterminated; rm x", {seg("echo \"unterminated; rm x")}},
      {"echo \"a\\\"; b\"", {seg("echo \"a\\\"; b\"")}},
      {"a >| b; c || d |& e & f", {seg("a >| b"), seg("c"), seg("d", true), seg("e"), seg("f")}},
      {"x <<< 'y'; z", {seg("x <<< 'y'"), seg("z")}},
      {"a \\; b\nc", {seg("a \\; b"), seg("c")}},
      {"(cd /tmp && rm -rf build)", {seg("(cd /tmp"), seg("rm -rf build)")}},
      // $'\'' is one quote character, and an escaped blank keeps the # in its word.
      {"echo $'\\''; rm -rf ~", {seg("echo $'\\''"), seg("rm -rf ~")}},
      {"echo \\ #; rm -rf ~", {seg("echo \\ #"), seg("rm -rf ~")}},
      // A | between case patterns separates patterns, not commands.
      {"case x in a|b) ls | sh;; esac", {seg("case x in a|b) ls", true), seg("sh"), seg("esac")}},
      {"case x in\na) ls;;\nb|c) pwd;; esac", {seg("case x in"), seg("a) ls"), seg("b|c) pwd"), seg("esac")}},
      {"case x in\na) ls;;\nesac | sh", {seg("case x in"), seg("a) ls"), seg("esac", true), seg("sh")}},
      {"   ;  ; ", {}},
      {"echo $(echo \")\"; rm x); ls", {seg("echo $(echo \")\"; rm x)"), seg("ls")}},
      {"echo \"$(echo \")\")\"; ls", {seg("echo \"$(echo \")\")\""), seg("ls")}},
  };
  for (const SegmentRow& row : rows) EXPECT_EQ(cut_segments(row.text), row.segments) << row.text;
}

TEST(GuardShellParser, CollectsHereDocuments) {
  // The body leaves the line, and the delimiter stays in the text without its quotes or the dash
  // of <<-. That dash lets a tab-indented END close the document, yet the body keeps its tabs. Two
  // documents on one line take their bodies in the order they were opened. A body without its
  // closing line runs to the end of the text, and a line with nothing after it gets no body at
  // all.
  const SegmentRow rows[] = {
      {"cat <<'EOF' | bash\nrm -rf /\nEOF\necho done",
       {doc("cat <<EOF", "rm -rf /\n", false, true), seg("bash"), seg("echo done")}},
      {"cat <<EOF\n$(id)\nEOF  \n", {doc("cat <<EOF", "$(id)\n", true)}},
      {"cat <<-END\n\tx\n\tEND\nls", {doc("cat <<END", "\tx\n", true), seg("ls")}},
      {"cat <<END\n\tx\n\tEND\n", {doc("cat <<END", "\tx\n\tEND\n", true)}},
      {"cat << \"A\"; cat <<B\n1\nA\n2\nB\nls", {doc("cat <<A", "1\n", false), doc("cat <<B", "2\n", true), seg("ls")}},
      {"cat <<EOF\nline", {doc("cat <<EOF", "line\n", true)}},
      {"cat <<EOF", {seg("cat <<EOF")}},
      {"a <<< x", {seg("a <<< x")}},
  };
  for (const SegmentRow& row : rows) EXPECT_EQ(cut_segments(row.text), row.segments) << row.text;
}

TEST(GuardShellParser, ExtractsOutermostSubstitutions) {
  using Texts = std::vector<std::string>;
  struct Row {
    const char* text;
    Texts inner;
  };
  // Nested substitutions stay inside the text of the outer one, so $(a $(b) (c)) gives one entry.
  // Single quotes hide every form, while double quotes hide <( ) but not $( ). One that is never
  // closed runs to the end of the text.
  const Row rows[] = {
      {"echo $(a) `b` <(c) >(d)", {"a", "b", "c", "d"}},
      {"echo '$(a)' \"$(b)\" '`c`'", {"b"}},
      {"echo \"<(x)\" \\`y\\`", {}},
      {"$(a $(b) (c))", {"a $(b) (c)"}},
      {"echo $(unbalanced", {"unbalanced"}},
      {"echo `open", {"open"}},
      {"(x) y", {}},
      // A quoted or escaped ) and a case pattern's ) stay inside; what follows still counts.
      {"echo $(echo \")\"; rm x) $(b)", {"echo \")\"; rm x", "b"}},
      {"echo \"$(echo ')' \"$(c)\")\"", {"echo ')' \"$(c)\""}},
      {"$(echo \\); rm x)", {"echo \\); rm x"}},
      {"$(case a in (a) x;; b) y;; esac; z)", {"case a in (a) x;; b) y;; esac; z"}},
  };
  for (const Row& row : rows) EXPECT_EQ(extract_substitutions(row.text), row.inner) << row.text;
}

TEST(GuardShellParser, KeepsSubstitutionsInsideTheirWords) {
  struct Row {
    const char* text;
    std::vector<ShellWord> words;
  };
  // The flag is true when some of the word was quoted, and the number matches how many characters
  // stand before the quote: 1 for a'b c'd, 0 for "". The em space literal is split in two because
  // a hex escape would otherwise take the following b as another digit.
  const Row rows[] = {
      {"echo $(a b) c", {{"echo"}, {"$(a b)"}, {"c"}}},
      {"x=`a b` y", {{"x=`a b`"}, {"y"}}},
      {"\"$(echo \"a b\")\"", {{"$(echo \"a b\")", true, 0}}},
      {"$(echo \")\" x)y z", {{"$(echo \")\" x)y"}, {"z"}}},
      {"$(a (b c) d)e f", {{"$(a (b c) d)e"}, {"f"}}},
      {"a'b c'd", {{"ab cd", true, 1}}},
      {"\"\" ''", {{"", true, 0}, {"", true, 0}}},
      {"a\xE2\x80\x83" "b", {{"a"}, {"b"}}}, // an em space separates words
  };
  for (const Row& row : rows) EXPECT_EQ(split_words(row.text), row.words) << row.text;
}

// The words bash makes of a line (no expansion happens in these lines).
std::vector<std::string> bash_words(const std::string& line) {
  // printf repeats its format for each argument, so every word prints as its own <…> line and an
  // empty word still shows as <>. The line lands inside a single-quoted text, which is why callers
  // must write a single quote as '\''.
  const std::string command = "bash -c 'printf \"<%s>\\n\" " + line + "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  char chunk[4096];
  while (pipe && std::fgets(chunk, sizeof chunk, pipe.get()) != nullptr) out += chunk;
  std::vector<std::string> words;
  std::size_t at = 0;
  // Reading "<a>\n<b c>\n", the first word spans index 1 to 2 and the search goes on at 4. Jumping
  // past the end mark keeps a < inside a word from being taken for a new word.
  while ((at = out.find('<', at)) != std::string::npos) {
    const std::size_t end = out.find(">\n", at);
    if (end == std::string::npos) break;
    words.push_back(out.substr(at + 1, end - at - 1));
    at = end + 2;
  }
  return words;
}

TEST(GuardShellParser, SplitsWordsAsBashDoes) {
  // Written for a single-quoted bash -c text: '\'' stands for one single quote.
  const char* lines[] = {
      "a \"b c\" d\\ e",
      "\"h\\\"i\" \"j\\\\k\" \"l\\m\" \"\\$x\"",
      "\\$HOME x\\\\y \\\"q",
      "\"\" \"\"x",
      "'\\''s p'\\''\"d q\"",
      "\"a\\`b\" x\\`y",
      "'\\''$(not run)'\\''",
      // Brace expansion, and braces that do not expand.
      "{a,b}c x{1..3}y {,}z \\{a,b\\} {a} '\\''{x,y}'\\''",
      "{c..a} {1..7..3} a{b,{c,d}}e",
      // ANSI-C quoting and $"…".
      "$'\\''\\x41\\tB\\101'\\'' $'\\''c\\'\\''d'\\'' $\"e f\"",
      "a\\ #b",
  };
  // Bash gets the line with its '\'' forms and undoes them itself. The parser gets the undone
  // text, so both sides split the same words: '\''s p'\'' is 's p' for either one.
  for (const char* line : lines) {
    std::string ours_text = line;
    // The line as bash receives it inside the single-quoted -c text.
    for (std::size_t at = 0; (at = ours_text.find("'\\''", at)) != std::string::npos;) ours_text.replace(at, 4, "'"), ++at;
    // Only the texts are compared, because bash's output does not show which parts of a word were
    // quoted.
    std::vector<std::string> ours;
    for (const ShellWord& word : split_words(ours_text)) ours.push_back(word.text);
    EXPECT_EQ(ours, bash_words(line)) << ours_text;
  }
}

} // namespace parser_tests
} // namespace velmo::guard
