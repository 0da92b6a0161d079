// The Grep tool beside ripgrep on one small tree: the same files, counts and lines.
#include "agent/tools/grep_tool.hpp"

#include "runtime/process.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace grep_ripgrep_test {

namespace fs = std::filesystem;
using nlohmann::json;
using velmo::testing::TempDir;
using velmo::testing::write_file;
using namespace velmo::tools;

// A final line feed adds no empty entry, while empty lines inside the text are kept. ripgrep ends
// its output with a line feed and the tool's answer does not, and both "x\ny" and "x\ny\n" give
// two entries.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The two sides may visit files in different orders, so lists of files and counts are sorted
// before comparing.
std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A tree with the things a walk must get right: nested folders, hidden entries, ignore files of
// both kinds in a git repository, a binary file, lines that match several times.
class GrepAgainstRipgrep : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "tree";
    home = dir.path() / "home";
    fs::create_directories(home / "xdg");
    // alpha occurs four times on three lines here, which tells a count of matches from a count of
    // lines.
    write_file(root / "a.txt", "alpha one\nbeta two\nalpha alpha three\n\nfour 4\ngamma\nalpha\n");
    write_file(root / "src/main.c", "int main() {\n  return alpha(4);\n}\n// beta 12\n");
    write_file(root / "src/lib/util.c", "static int alpha = 1;\nint beta;\nint gamma42;\n");
    write_file(root / "src/lib/util.h", "#define ALPHA 1\n#define BETA 2\n");
    write_file(root / "docs/readme.md", "# Alpha\n\nsee alpha and beta\nlast line without end");
    write_file(root / "notes/deep/x/y.txt", "gamma 1\ngamma 2\nnothing\nnothing\nnothing\ngamma 3\n");
    write_file(root / ".hidden/secret.txt", "alpha beta gamma\n");
    write_file(root / ".dotfile", "alpha\n");
    write_file(root / ".ignore", "build/\n");
    write_file(root / "build/out.txt", "alpha\n");
    write_file(root / ".gitignore", "*.log\n");
    write_file(root / "run.log", "alpha beta\n");
    // The length of 7 is needed because the text starts with a zero byte; without it the string
    // would end there and the file would be empty.
    write_file(root / "bin.dat", std::string("\0alpha\n", 7));
    // The .gitignore hides run.log only inside a repository, so the tree has to become one before
    // a search.
    auto git = rt::run_collect(
        {.argv = {"git", "init", "-q", root.string()}, .stdout_mode = rt::Stdio::pipe, .stderr_mode = rt::Stdio::pipe},
        {}, {.time_limit = std::chrono::seconds(60)});
    ASSERT_TRUE(git && git->status.success());
  }

  std::string rg(std::vector<std::string> args) {
    // The "--" ends the options, so a pattern that begins with a dash is not read as a flag. The
    // absolute root makes ripgrep print absolute paths.
    args.insert(args.begin(), "rg");
    args.push_back("--");
    args.push_back(pattern);
    args.push_back(root.string());
    rt::ProcessOptions options{
        .argv = args,
        .env = {{"HOME", home.string()}, {"XDG_CONFIG_HOME", (home / "xdg").string()}},
        .env_remove = {"RIPGREP_CONFIG_PATH"},
        .stdout_mode = rt::Stdio::pipe,
        .stderr_mode = rt::Stdio::pipe,
    };
    auto run = rt::run_collect(options, {}, {.time_limit = std::chrono::seconds(60)});
    EXPECT_TRUE(run && run->status.kind == rt::ExitKind::exited && run->status.code <= 1)
        << (run ? run->err : run.error());
    return run ? run->out : std::string();
  }

  std::string grep(json input) {
    // `grep({})` passes a null value, which turns into an object at this first assignment.
    input["pattern"] = pattern;
    // High enough that the default limit cannot cut the answer, which would look like a difference
    // from ripgrep.
    input["head_limit"] = 100000;
    auto run = grep_run(input, root, {});
    EXPECT_TRUE(run) << (run ? "" : run.error());
    // ripgrep prints nothing when there is no match, so the tool's sentence for that case is
    // mapped to an empty string.
    if (!run || run->output.text.starts_with("Совпадений нет")) return {};
    return run->output.text;
  }

  // Content lines by file; the "--" between blocks stays with its file, and one that rg puts
  // between two files goes.
  std::map<std::string, std::vector<std::string>> by_file(const std::string& text) {
    std::map<std::string, std::vector<std::string>> files;
    std::string current;
    for (const std::string& line : split_lines(text)) {
      if (line == "--") {
        // The next path is not known yet, so the separator goes to the file before it. If the next
        // line belongs to another file, it ends up last in the list and is removed below.
        files[current].push_back(line);
        continue;
      }
      // The search for the separator starts behind the root, whose own path may contain a dash. It
      // relies on file names in the tree having neither ":" nor "-".
      std::size_t end = line.find_first_of(":-", root.string().size());
      current = line.substr(0, end);
      files[current].push_back(line);
    }
    for (auto& [file, lines] : files)
      while (!lines.empty() && lines.back() == "--") lines.pop_back();
    // A separator seen before the first path would sit under the empty key.
    files.erase("");
    return files;
  }

  TempDir dir;
  fs::path root, home;
  // Read by both rg() and grep(), so a test sets it before calling either, and the two search for
  // the same expression.
  std::string pattern;
};

TEST_F(GrepAgainstRipgrep, SameFilesCountsAndLines) {
  // "nowhere" checks that both sides agree on finding nothing, and "^$" that they agree on empty
  // lines.
  const std::string patterns[] = {"alpha", "be.a", "^gamma", "[0-9]+$", "a", "(?i)alpha", "nowhere", "^$"};
  for (const std::string& p : patterns) {
    pattern = p;
    SCOPED_TRACE(p);
    EXPECT_EQ(sorted(split_lines(grep({}))), sorted(split_lines(rg({"-l"}))));
    EXPECT_EQ(sorted(split_lines(grep({{"output_mode", "count"}}))), sorted(split_lines(rg({"--count-matches"}))));
    // Lines are not sorted within a file, so their order and the place of the separators are
    // compared too.
    EXPECT_EQ(by_file(grep({{"output_mode", "content"}, {"-A", 1}, {"-B", 1}})),
              by_file(rg({"-n", "--no-heading", "-A1", "-B1"})));
  }
  pattern = "ALPHA";
  EXPECT_EQ(sorted(split_lines(grep({{"-i", true}, {"output_mode", "count"}}))),
            sorted(split_lines(rg({"-i", "--count-matches"}))));
  // The comparisons above would pass if both sides came back empty; ALPHA in util.h guarantees a
  // hit even with case respected.
  EXPECT_FALSE(grep({}).empty());
}

}  // namespace grep_ripgrep_test
