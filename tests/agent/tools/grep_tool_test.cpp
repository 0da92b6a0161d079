/*
 * Runs the grep tool over small trees written into temporary folders and compares its answer text,
 * its meta JSON and the number of files it read. Most checks go through two helpers around
 * grep_run: one records a test failure when the search fails, the other when it succeeds. The last
 * test also calls grep_tool_call, where an error arrives as a ToolOutput with is_error set.
 * Answers that list several files are sorted or merely counted, so no check depends on the order
 * in which the walk finds them.
 */
#include "agent/tools/grep_tool.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace grep_tool_test {

namespace fs = std::filesystem;
using nlohmann::json;
using velmo::testing::TempDir;
using velmo::testing::write_file;
using namespace velmo::tools;

// A failed search is recorded with its error text and an empty GrepRun comes back, so the caller's
// own checks still run.
GrepRun grep_in(const fs::path& project, const json& input) {
  auto run = grep_run(input, project, {});
  EXPECT_TRUE(run) << (run ? "" : run.error());
  return run.value_or(GrepRun{});
}

std::string grep_error(const fs::path& project, const json& input) {
  auto run = grep_run(input, project, {});
  // The streamed text is evaluated just when the check fails, which is when `run` holds a value to
  // dereference.
  EXPECT_FALSE(run) << run->output.text;
  return run ? std::string() : run.error();
}

// The loop also runs for start == size: "a\n" gives "a" and an empty line, and an empty text gives
// one empty line. A stray line break at the end of an answer therefore changes the line counts.
std::vector<std::string> answer_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines = answer_lines(text);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// "l1\n" to "l{n}\n".
std::string lines_file(int lines) {
  std::string text;
  for (int i = 1; i <= lines; ++i) text += "l" + std::to_string(i) + "\n";
  return text;
}

TEST(GrepTool, NotAnExpressionIsFoundAsTextAndSaysSo) {
  TempDir dir;
  write_file(dir / "a.c", "int foo(void);\nfoo bar\n");
  // The note opens with a line break, so it stands on its own line after the matches or after the
  // no-match text.
  auto note = [](std::string_view pattern) {
    return "\n(«" + std::string(pattern) + "» — не регулярное выражение: искал его как обычный текст)";
  };
  GrepRun found = grep_in(dir.path(), {{"pattern", "foo("}, {"output_mode", "content"}});
  EXPECT_EQ(found.output.text, (dir / "a.c").string() + ":1:int foo(void);" + note("foo("));
  EXPECT_EQ(grep_in(dir.path(), {{"pattern", "bar("}}).output.text, "Совпадений нет" + note("bar("));
}

TEST(GrepTool, ContentOfOneFileWithContextKeysAndNumbers) {
  TempDir dir;
  write_file(dir / "f.txt", lines_file(10));
  const std::string f = (dir / "f.txt").string();
  struct Case {
    json input;
    std::string text;
  };
  const Case cases[] = {
      {{{"context", 1}}, f + "-2-l2\n" + f + ":3:l3\n" + f + ":4:l4\n" + f + "-5-l5"},
      // The long key wins; the short one counts only when the long one is no number.
      {{{"context", 0}, {"-C", 3}}, f + ":3:l3\n" + f + ":4:l4"},
      {{{"context", "many"}, {"-C", "1"}, {"after_context", 0}}, f + "-2-l2\n" + f + ":3:l3\n" + f + ":4:l4"},
      {{{"-B", 1}, {"-n", false}}, f + "-l2\n" + f + ":l3\n" + f + ":l4"},
      // Only JSON false turns the numbers off.
      {{{"-n", "false"}}, f + ":3:l3\n" + f + ":4:l4"},
  };
  for (const Case& c : cases) {
    json input = c.input;
    input["pattern"] = "^l[34]$";
    input["output_mode"] = "content";
    // A relative path is resolved against the project folder, and the answer shows the joined
    // path.
    input["path"] = "f.txt";
    GrepRun run = grep_in(dir.path(), input);
    EXPECT_EQ(run.output.text, c.text) << input.dump();
    // Context lines do not count as matches, so the numbers are the same for each case. The dump
    // can be compared as text because nlohmann's default object keeps its keys sorted.
    EXPECT_EQ(run.output.meta.dump(), R"({"files":1,"matches":2})") << input.dump();
  }
}

TEST(GrepTool, CountsAndCaseAndMultiline) {
  TempDir dir;
  write_file(dir / "a.txt", "Cat cat\ncat\n");
  write_file(dir / "b.txt", "dog\n");
  // b.txt has no match and gets no line at all, not one ending in ":0".
  GrepRun count = grep_in(dir.path(), {{"pattern", "cat"}, {"output_mode", "count"}});
  EXPECT_EQ(count.output.text, (dir / "a.txt").string() + ":2");
  EXPECT_EQ(count.output.meta.dump(), R"({"files":1,"matches":2})");
  // The count is of matches, not of lines: "Cat cat" gives two and "cat" one, 3 in two lines.
  GrepRun ignoring = grep_in(dir.path(), {{"pattern", "cat"}, {"output_mode", "count"}, {"-i", true}});
  EXPECT_EQ(ignoring.output.text, (dir / "a.txt").string() + ":3");
  // Without output_mode the answer is the path alone. The text "true" switches the option on just
  // as the JSON value does.
  EXPECT_EQ(grep_in(dir.path(), {{"pattern", "CAT"}, {"case_insensitive", "true"}}).output.text,
            (dir / "a.txt").string());
  // "." crosses the line end only with `multiline`; the match marks its first line.
  const json across = {{"pattern", "cat.cat"}, {"output_mode", "content"}};
  EXPECT_EQ(grep_in(dir.path(), across).output.text, "Совпадений нет");
  json multiline = across;
  multiline["multiline"] = true;
  EXPECT_EQ(grep_in(dir.path(), multiline).output.text, (dir / "a.txt").string() + ":1:Cat cat");
}

TEST(GrepTool, GlobPiecesChooseFilesBelowTheSearchRoot) {
  TempDir dir;
  for (const char* name : {"a.ts", "b.js", "src/c.ts", "src/e.tsx", "vendor/d.ts"}) write_file(dir / name, "needle\n");
  // Strips the temporary folder from each path and sorts, so the expected lists can be short
  // relative names.
  auto found = [&](const std::string& glob) {
    std::vector<std::string> names;
    for (const std::string& line :
         sorted_lines(grep_in(dir.path(), {{"pattern", "needle"}, {"glob", glob}}).output.text))
      names.push_back(fs::path(line).lexically_relative(dir.path()).string());
    return names;
  };
  // A glob without a slash matches the file name at any depth.
  EXPECT_EQ(found("*.ts"), (std::vector<std::string>{"a.ts", "src/c.ts", "vendor/d.ts"}));
  // Blanks around a piece are trimmed and the empty piece is dropped; "!vendor" excludes what lies
  // below that folder.
  EXPECT_EQ(found(" *.ts , ,!vendor"), (std::vector<std::string>{"a.ts", "src/c.ts"}));
  // With exclusions alone, all other files stay in. "*.ts" must match the whole name, so src/e.tsx
  // is kept.
  EXPECT_EQ(found("!*.ts"), (std::vector<std::string>{"b.js", "src/e.tsx"}));
  EXPECT_EQ(found("src/*"), (std::vector<std::string>{"src/c.ts", "src/e.tsx"}));
  EXPECT_EQ(found("*.tsx,*.js"), (std::vector<std::string>{"b.js", "src/e.tsx"}));
  // Braces are one glob: their commas do not split the list.
  EXPECT_EQ(found("*.{ts,tsx}"), (std::vector<std::string>{"a.ts", "src/c.ts", "src/e.tsx", "vendor/d.ts"}));
  // The comma after the brace does split: the first piece finds b.js and src/e.tsx, and the second
  // removes the latter.
  EXPECT_EQ(found("*.{js,tsx}, !src/*"), (std::vector<std::string>{"b.js"}));
  // Nested braces expand to src/c, src/e and a, each with both endings: six variants, of which
  // three exist here.
  EXPECT_EQ(found("{src/{c,e},a}.{ts,tsx}"), (std::vector<std::string>{"a.ts", "src/c.ts", "src/e.tsx"}));
  std::string many;
  // Each "{a,b}" doubles the variants: ten would give exactly 1024, eleven give 2048 and pass the
  // limit.
  for (int i = 0; i < 11; ++i) many += "{a,b}";
  EXPECT_EQ(grep_error(dir.path(), {{"pattern", "needle"}, {"glob", many}}),
            "неверный glob: «" + many + "» — больше 1024 вариантов в фигурных скобках");
  // A file as the path: its folder is the root of the globs.
  EXPECT_EQ(grep_in(dir.path(), {{"pattern", "needle"}, {"path", "src/c.ts"}, {"glob", "c.*"}}).output.text,
            (dir / "src/c.ts").string());
  // The glob also filters a file that the path names directly.
  EXPECT_EQ(grep_in(dir.path(), {{"pattern", "needle"}, {"path", "src/c.ts"}, {"glob", "*.js"}}).output.text,
            "Совпадений нет");
  // The error quotes the failing piece with its "!", not the whole list.
  EXPECT_TRUE(
      grep_error(dir.path(), {{"pattern", "needle"}, {"glob", "*.ts, !a[b"}}).starts_with("неверный glob: «!a[b» — "));
}

TEST(GrepTool, TypeFilterAndItsNoMatchText) {
  TempDir dir;
  write_file(dir / "a.c", "needle\n");
  write_file(dir / "b.ts", "needle\n");
  write_file(dir / "c.tsx", "needle\n");
  write_file(dir / "d.vue", "needle\n");
  write_file(dir / "e.py", "needle\n");
  auto found = [&](const std::string& type) {
    return sorted_lines(grep_in(dir.path(), {{"pattern", "needle"}, {"type", type}}).output.text);
  };
  // Type names ignore case, and "ts" covers .tsx too.
  EXPECT_EQ(found("TS, *.vue"),
            (std::vector<std::string>{(dir / "b.ts").string(), (dir / "c.tsx").string(), (dir / "d.vue").string()}));
  // "all" sets no filter, so the five files all come back.
  EXPECT_EQ(found("all").size(), 5u);
  EXPECT_TRUE(
      grep_error(dir.path(), {{"pattern", "needle"}, {"type", "my.lang"}}).starts_with("непонятный type «my.lang»"));

  TempDir empty;
  // The type's globs are named when the folder holds no file of that type; with a glob given as
  // well, the plain text is used.
  EXPECT_EQ(grep_in(empty.path(), {{"pattern", "x"}, {"type", "c"}}).output.text,
            "Совпадений нет: здесь нет ни одного файла *.[chH], *.[chH].in, *.cats");
  EXPECT_EQ(grep_in(empty.path(), {{"pattern", "x"}, {"type", "c"}, {"glob", "*.c"}}).output.text, "Совпадений нет");
  // Files of the type were there; they just did not match.
  EXPECT_EQ(grep_in(dir.path(), {{"pattern", "absent"}, {"type", "c"}}).output.text, "Совпадений нет");
}

TEST(GrepTool, HeadLimitBoundsTheAnswerAndEndsTheWalk) {
  TempDir dir;
  // Spreads 300 one-line files over the seven folders d0 to d6.
  for (int i = 0; i < 300; ++i)
    write_file(dir / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i) + ".txt"), "match\n");
  const std::string more = "\n… показано {} строк; уточните поиск или задайте head_limit";

  GrepRun ten = grep_in(dir.path(), {{"pattern", "match"}, {"head_limit", 10}});
  std::vector<std::string> lines = answer_lines(ten.output.text);
  // Ten paths and the closing note.
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines.back(), "… показано 10 строк; уточните поиск или задайте head_limit");
  // The walk ends after the file that brings the output past 40 lines; only files already
  // being read on the walk's other threads come on top.
  EXPECT_GE(ten.files_read, 41u);
  EXPECT_LT(ten.files_read, 100u);
  // The meta counts the files that matched, not the ten that are shown.
  EXPECT_GE(ten.output.meta["files"].get<std::uint64_t>(), 41u);

  // A limit of 0 falls back to 250: that many paths and the note make 251 lines, while all 300
  // files are still read and counted.
  GrepRun fallback = grep_in(dir.path(), {{"pattern", "match"}, {"head_limit", 0}});
  EXPECT_EQ(answer_lines(fallback.output.text).size(), 251u);
  EXPECT_TRUE(fallback.output.text.ends_with("… показано 250 строк; уточните поиск или задайте head_limit"));
  EXPECT_EQ(fallback.files_read, 300u);
  EXPECT_EQ(fallback.output.meta.dump(), R"({"files":300,"matches":300})");

  // 2^62 must not wrap round to a small bound: all 300 paths come back and the note is left out.
  GrepRun huge = grep_in(dir.path(), {{"pattern", "match"}, {"head_limit", std::uint64_t(1) << 62}});
  EXPECT_EQ(answer_lines(huge.output.text).size(), 300u);
  EXPECT_EQ(huge.output.text.find("показано"), std::string::npos);
}

TEST(GrepTool, SkipsLargeAndBinaryFiles) {
  TempDir dir;
  const std::size_t limit = 8 * 1024 * 1024;
  // "\nneedle" is 7 bytes, so this file is exactly 8 MiB and is still searched; the next is one
  // byte longer and is skipped.
  write_file(dir / "at_limit.txt", std::string(limit - 7, 'a') + "\nneedle");
  write_file(dir / "past_limit.txt", std::string(limit - 6, 'a') + "\nneedle");
  std::string nul_early = "needle\n" + std::string(9000, 'b');
  // Both texts are 9007 bytes long and start with the match. A NUL at byte 8000 makes the file
  // binary and hides even the match before it; one at byte 9000 does not, so just the beginning of
  // a file is examined.
  nul_early[8000] = '\0';
  write_file(dir / "nul_early.txt", nul_early);
  std::string nul_late = "needle\n" + std::string(9000, 'b');
  nul_late[9000] = '\0';
  write_file(dir / "nul_late.txt", nul_late);
  EXPECT_EQ(sorted_lines(grep_in(dir.path(), {{"pattern", "needle"}}).output.text),
            (std::vector<std::string>{(dir / "at_limit.txt").string(), (dir / "nul_late.txt").string()}));
}

TEST(GrepTool, MissingInputAndPath) {
  TempDir dir;
  write_file(dir / "src/main.c", "x\n");
  // A blank pattern counts as missing, and so does input that is no JSON object.
  EXPECT_EQ(grep_error(dir.path(), {{"pattern", " "}}), "не задано поле «pattern»");
  EXPECT_EQ(grep_error(dir.path(), json::array()), "не задано поле «pattern»");
  // The error suggests names from the folder where the missing file was looked for.
  EXPECT_EQ(grep_error(dir.path(), {{"pattern", "x"}, {"path", "src/main.cpp"}}),
            "нет такого пути: " + (dir / "src/main.cpp").string() + " — рядом есть похожие: main.c");

  ToolOutput call = grep_tool_call({{"pattern", "x"}, {"path", "nowhere"}}, dir.path(), {});
  EXPECT_TRUE(call.is_error);
  EXPECT_TRUE(call.text.starts_with("нет такого пути: ")) << call.text;
  ToolOutput ok = grep_tool_call({{"pattern", "x"}}, dir.path(), {});
  EXPECT_FALSE(ok.is_error);
  EXPECT_EQ(ok.text, (dir / "src/main.c").string());
  std::stop_source stopped;
  // The stop is requested before the call, so the search ends as an error although "x" would be
  // found.
  stopped.request_stop();
  ToolOutput cancelled = grep_tool_call({{"pattern", "x"}}, dir.path(), stopped.get_token());
  EXPECT_TRUE(cancelled.is_error);
  EXPECT_EQ(cancelled.text, "cancelled");
}

}  // namespace grep_tool_test
