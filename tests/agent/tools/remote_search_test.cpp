// Glob and Grep of a remote project through fake-docker, which runs their scripts with this
// machine's sh: with a PATH of the plain tools only (no rg) the grep and find branches run, and
// recording stand-ins show the arguments that grep and head were given.
#include "agent/tools/remote_search.hpp"

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace velmo::tools::remote_search_test {

namespace fs = std::filesystem;
using nlohmann::json;
using ::velmo::testing::ScopedEnv;
using ::velmo::testing::TempDir;

// The target's programs: the plain tools linked into one folder that is the whole PATH.
class PlainTarget {
 public:
  // Links the first copy of each tool found in the two folders and leaves out a tool that is in
  // neither. rg is not in the list, so a script that looks for it on PATH goes on to grep or find.
  PlainTarget() {
    for (const char* tool : {"sh", "grep", "find", "sed", "head", "git", "cat"}) {
      for (const char* folder : {"/usr/bin", "/bin"}) {
        const fs::path program = fs::path(folder) / tool;
        if (!fs::exists(program)) continue;
        fs::create_symlink(program, m_bin / tool);
        break;
      }
    }
    // PATH is switched after the links are in place. An optional allows this, as the guard can
    // then be made at the end of the constructor and not before its body.
    m_path.emplace("PATH", m_bin.path().c_str());
  }

  // A stand-in that writes its arguments, one a line, to `record`, then runs the real program.
  void record(const std::string& tool, const fs::path& record) {
    // The link has to be removed first: writing to it would follow it and hit the real program.
    // The script calls the real one by its full path, since the bare name would find the script
    // again. Each run overwrites the record, so it holds the arguments of the latest call.
    const fs::path program = m_bin / tool;
    fs::remove(program);
    ::velmo::testing::write_file(program, fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" > '{}'\nexec /usr/bin/{} \"$@\"\n",
                                             record.string(), tool));
    ::chmod(program.c_str(), 0755);
  }

 private:
  // Declared before m_path, so that on destruction the PATH guard goes first and the folder it
  // points to goes after it.
  TempDir m_bin;
  std::optional<ScopedEnv> m_path;
};

// Describes a docker project in a folder of this machine. The same folder is given as the place
// and as the probe's answer, so the two cannot disagree, and the folder need not exist.
RemoteContext container_project(const fs::path& folder) {
  const std::string docker = (::velmo::testing::source_dir() / "tests/support/remote/fake-docker").string();
  return {.place = {.place = {.target = {.name = "web", .kind = RemoteKind::docker}, .path = folder.string()},
                    .ssh = {.docker_program = docker}},
          .check = {.path = folder.string(), .home = "/home/nobody", .system = "Linux"}};
}

TEST(RemoteGlob, ListsMatchesBelowTheFolderAsAbsolutePaths) {
  TempDir dir;
  // The files under ".hidden" and "node_modules" also end in ".rs". They lie outside the absolute
  // pattern used first, which is limited to "src".
  for (const char* file : {"src/main.rs", "src/deep/lib.rs", "src/notes.txt", ".hidden/x.rs", "node_modules/m/y.rs"})
    ::velmo::testing::write_file(dir / file, "x");
  PlainTarget target;
  // The project folder does not exist, on purpose: calls that give "path" must work without it,
  // and the one that gives none must report it missing.
  const RemoteContext remote = container_project(dir / "nowhere");
  const std::string root = dir.path().string();

  ToolOutput output =
      remote_glob_call({{"pattern", root + "/src/**/*.rs"}, {"path", root}}, remote, {});
  EXPECT_FALSE(output.is_error) << output.text;
  // "**" also stands for no folder at all, so src/main.rs is found next to src/deep/lib.rs. The
  // paths come sorted as text.
  EXPECT_EQ(output.text, root + "/src/deep/lib.rs\n" + root + "/src/main.rs\n");
  EXPECT_EQ(output.meta, (nlohmann::ordered_json{{"count", 2}}));

  struct Case {
    json input;
    std::string text;
    bool is_error;
  };
  const std::vector<Case> cases{
      {{{"pattern", "*.go"}, {"path", root}}, "Ничего не найдено", false},
      {{{"pattern", "**/*.rs"}}, fmt::format("папки нет: {}/nowhere", root), true},
      {{{"pattern", "   "}}, "не задано поле «pattern»", true},
      {{{"pattern", "src/[a"}, {"path", root}}, "", true},
  };
  // An empty expected text marks the broken pattern, where the opening of the message alone is
  // checked. A pattern of spaces counts as not given, and finding nothing is a normal answer, not
  // an error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.dump());
    ToolOutput result = remote_glob_call(c.input, remote, {});
    EXPECT_EQ(result.is_error, c.is_error);
    if (!c.text.empty()) EXPECT_EQ(result.text, c.text);
    else EXPECT_TRUE(result.text.starts_with("неверный шаблон: ")) << result.text;
  }
}

TEST(RemoteGlob, ShowsAHundredPathsAndCountsTheRest) {
  TempDir dir;
  // Three digits with leading zeros make the order of the names the order of the numbers. f000 to
  // f099 are the hundred shown, and the other 50 of the 150 are just counted.
  for (int i = 0; i < 150; ++i) ::velmo::testing::write_file(dir / fmt::format("f{:03}.txt", i), "x");
  PlainTarget target;
  ToolOutput output = remote_glob_call({{"pattern", "*.txt"}}, container_project(dir.path()), {});
  ASSERT_FALSE(output.is_error) << output.text;
  EXPECT_TRUE(output.text.starts_with(dir.path().string() + "/f000.txt\n"));
  EXPECT_NE(output.text.find("/f099.txt\n… и ещё 50 — уточните шаблон или папку\n"), std::string::npos);
  EXPECT_EQ(output.text.find("f100"), std::string::npos);
  // The metadata counts the matches found, not the hundred listed.
  EXPECT_EQ(output.meta["count"], 150);
}

TEST(RemoteGlob, InsideAGitWorkTreeListsWhatGitDoesNotIgnore) {
  TempDir dir;
  ::velmo::testing::write_file(dir / ".gitignore", "build/\n");
  ::velmo::testing::write_file(dir / "a.c", "x");
  ::velmo::testing::write_file(dir / "build/out.c", "x");
  ::velmo::testing::write_file(dir / ".github/ci.c", "x");
  // Nothing is added to the repository, so the expected files are untracked ones: the listing must
  // include those and drop what .gitignore names. It must also keep ".github", although that name
  // starts with a dot.
  ASSERT_EQ(std::system(fmt::format("git -C '{}' init -q", dir.path().string()).c_str()), 0);
  PlainTarget target;
  ToolOutput output = remote_glob_call({{"pattern", "**/*.c"}}, container_project(dir.path()), {});
  const std::string root = dir.path().string();
  EXPECT_EQ(output.text, root + "/.github/ci.c\n" + root + "/a.c\n");
}

TEST(RemoteGrep, TheGrepBranchShapesItsAnswer) {
  TempDir dir;
  ::velmo::testing::write_file(dir / "a.txt", "one a(b\ntwo\n");
  ::velmo::testing::write_file(dir / "b.txt", "nothing\n");
  ::velmo::testing::write_file(dir / "c.txt", "alpha\nbeta\ngamma\n");
  ::velmo::testing::write_file(dir / "node_modules/x.txt", "a(b\n");
  PlainTarget target;
  const RemoteContext remote = container_project(dir.path());
  const std::string root = dir.path().string();
  // "a(b" opens a group that is not closed, so it is no valid expression. The search falls back to
  // plain text, and this note follows the result.
  const std::string note = "\n(«a(b» — не регулярное выражение: искал его как обычный текст)";

  struct Case {
    json input;
    std::string text;
    nlohmann::ordered_json meta;
  };
  const std::vector<Case> cases{
      {{{"pattern", "a(b"}}, root + "/a.txt" + note, {{"files", 1}, {"matches", 1}}},
      {{{"pattern", "a(b"}, {"output_mode", "content"}}, root + "/a.txt:1:one a(b" + note,
       {{"files", 1}, {"matches", 1}}},
      {{{"pattern", "^b.t"}, {"output_mode", "content"}, {"-C", 1}},
       root + "/c.txt-1-alpha\n" + root + "/c.txt:2:beta\n" + root + "/c.txt-3-gamma",
       {{"files", 3}, {"matches", 3}}},
      {{{"pattern", "A"}, {"-i", true}, {"output_mode", "count"}, {"glob", "c.*"}}, root + "/c.txt:3",
       {{"files", 1}, {"matches", 1}}},
      {{{"pattern", "zzz"}}, "Совпадений нет", {{"files", 0}, {"matches", 0}}},
  };
  // The match in node_modules/x.txt must not appear in the first two cases. With one line of
  // context, "^b.t" brings the neighbours of "beta", marked with "-" where the match has ":". In
  // the count case "-i" lets "A" match alpha, beta and gamma, hence the 3, and the glob leaves the
  // other files out.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.dump());
    ToolOutput output = remote_grep_call(c.input, remote, {});
    EXPECT_FALSE(output.is_error) << output.text;
    EXPECT_EQ(output.text, c.text);
    EXPECT_EQ(output.meta, c.meta);
  }

  // "nope" is resolved against the project folder, so grep's own message, passed on to the user,
  // names the full path.
  ToolOutput missing = remote_grep_call({{"pattern", "x"}, {"path", "nope"}}, remote, {});
  EXPECT_TRUE(missing.is_error);
  EXPECT_EQ(missing.text, fmt::format("поиск на сервере: grep: {}/nope: No such file or directory", root));
  EXPECT_EQ(remote_grep_call({{"pattern", ""}}, remote, {}).text, "не задано поле «pattern»");
}

TEST(RemoteGrep, ManyMatchesAreCutAtTheHeadLimitOnTheTarget) {
  TempDir dir;
  std::string lines;
  // Of these 2000 matches the target's head passes on 1001 and the answer shows 250, so most of
  // the lines do not travel to this side. A head_limit of 0 therefore does not mean without limit.
  for (int i = 0; i < 2000; ++i) lines += fmt::format("match {}\n", i);
  ::velmo::testing::write_file(dir / "many.txt", lines);
  PlainTarget target;
  const fs::path head_record = dir / "head-args";
  // The record lies in the searched folder, but the arguments of head do not contain "match", so
  // it adds nothing to the result.
  target.record("head", head_record);

  ToolOutput output =
      remote_grep_call({{"pattern", "match"}, {"output_mode", "content"}, {"head_limit", 0}},
                       container_project(dir.path()), {});
  ASSERT_FALSE(output.is_error) << output.text;
  EXPECT_EQ(::velmo::testing::read_file(head_record), "-n\n1001\n");
  EXPECT_EQ(output.meta["matches"], 1001);
  EXPECT_TRUE(output.text.ends_with("\n… показано 250 строк; уточните поиск или задайте head_limit")) << output.text;
}

TEST(RemoteGrep, TheArgumentsGrepIsGiven) {
  TempDir dir;
  ::velmo::testing::write_file(dir / "a.ts", "x\n");
  PlainTarget target;
  const fs::path record = dir / "grep-args";
  target.record("grep", record);
  const RemoteContext remote = container_project(dir.path());
  // The pattern follows -e and the folder follows "--", so neither can be taken for an option even
  // if it starts with a dash.
  const std::string tail = fmt::format("-e\nx\n--\n{}\n", dir.path().string());

  struct Case {
    json input;
    std::string args;
  };
  const std::vector<Case> cases{
      {{{"pattern", "x"}, {"output_mode", "content"}, {"-C", 3}},
       "-rIE\n--exclude-dir=.git\n--exclude-dir=node_modules\n-n\n-A3\n-B3\n" + tail},
      {{{"pattern", "x"}, {"output_mode", "content"}, {"-A", 80}},
       "-rIE\n--exclude-dir=.git\n--exclude-dir=node_modules\n-n\n-A50\n" + tail},
      {{{"pattern", "x"}, {"glob", " *.ts , *.tsx ,"}},
       "-rIE\n--exclude-dir=.git\n--exclude-dir=node_modules\n-l\n--include=*.ts\n--include=*.tsx\n" + tail},
      {{{"pattern", "x"}, {"type", "md"}},
       "-rIE\n--exclude-dir=.git\n--exclude-dir=node_modules\n-l\n--include=*.markdown\n--include=*.md\n"
       "--include=*.mdown\n--include=*.mdwn\n--include=*.mkd\n--include=*.mkdn\n--include=*.mdx\n" + tail},
  };
  // Content mode asks for line numbers with -n, the default mode for file names with -l. "-C" 3
  // turns into -A3 and -B3, and 80 lines of context are cut to 50. The glob list is split at
  // commas, its spaces trimmed and the empty last part dropped; the type "md" becomes one
  // --include for each of its extensions.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.dump());
    ToolOutput output = remote_grep_call(c.input, remote, {});
    EXPECT_FALSE(output.is_error) << output.text;
    EXPECT_EQ(::velmo::testing::read_file(record), c.args);
  }
}

TEST(RemoteGrep, RipgrepWhereTheTargetHasIt) {
  // No PlainTarget is set up in this test, so the scripts see the machine's own PATH, with rg on
  // it. Without rg there is nothing to test, and the test is skipped.
  if (!fs::exists("/usr/bin/rg")) GTEST_SKIP() << "no rg on this machine";
  TempDir dir;
  ::velmo::testing::write_file(dir / "a.txt", "x1\nx2\n");
  ::velmo::testing::write_file(dir / "b.md", "x3\n");
  // "\d" for a digit belongs to ripgrep's syntax and not to that of POSIX expressions. The type
  // keeps b.md out, although its line matches too, and the count is the two lines of a.txt.
  ToolOutput output = remote_grep_call({{"pattern", "x\\d"}, {"output_mode", "count"}, {"type", "txt"}},
                                       container_project(dir.path()), {});
  EXPECT_EQ(output.text, dir.path().string() + "/a.txt:2");
  // The fallback to plain text works with rg as well. The text "x(" occurs in neither file, so the
  // note follows the answer that nothing was found.
  ToolOutput fixed = remote_grep_call({{"pattern", "x("}}, container_project(dir.path()), {});
  EXPECT_EQ(fixed.text, "Совпадений нет\n(«x(» — не регулярное выражение: искал его как обычный текст)");
}

}  // namespace velmo::tools::remote_search_test
