/*
 * Runs the file search on small trees in temporary folders and checks which files it finds, in
 * what order, and what the tool call answers. Tests of matching and order go through glob_hits,
 * which makes the found paths relative to the searched folder, and files_by_rg supplies ripgrep's
 * own list of a folder as the yardstick. Tests of result texts and of cancelling call
 * glob_tool_call. HOME is pointed into the temporary folder before a search, since a global git
 * ignore file found through it could change the hits.
 */
#include "agent/tools/glob_tool.hpp"

#include "agent/tools/similar_names.hpp"
#include "agent/tools/tool_result.hpp"
#include "runtime/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

namespace velmo::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velmo::testing::ScopedEnv;
using velmo::testing::TempDir;
using velmo::testing::write_file;

// Sets access and modification time alike, and on a symlink itself rather than on its target. A
// failed ASSERT returns from this helper only; the calling test goes on with the failure recorded.
void set_time(const fs::path& path, long seconds, long nanoseconds = 0) {
  timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The hits of `pattern` in `folder`, relative to it, in the tool's order.
std::vector<std::string> glob_hits(std::string_view pattern, const fs::path& folder) {
  auto hits = find_glob_hits(pattern, folder, {});
  EXPECT_TRUE(hits) << (hits ? "" : hits.error());
  std::vector<std::string> relative;
  if (!hits) return relative;
  // lexically_relative compares text and never touches the disk, so a hit must be spelled with the
  // same leading folders as `folder`. With /t/f as the folder, /t/f/src/a.rs becomes src/a.rs.
  for (const GlobHit& hit : *hits) relative.push_back(fs::path(hit.path).lexically_relative(folder).native());
  return relative;
}

std::vector<std::string> sorted(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  return items;
}

// The files `rg --files` lists in `folder`, run with a private home.
std::vector<std::string> files_by_rg(const fs::path& folder, const fs::path& home) {
  // Dropping RIPGREP_CONFIG_PATH keeps a developer's own ripgrep flags out of the list. The
  // working directory is the folder itself, so ripgrep prints paths relative to it, ready to
  // compare with those of glob_hits.
  rt::ProcessOptions options{.argv = {"rg", "--files"},
                             .env = {{"HOME", home.string()},
                                     {"XDG_CONFIG_HOME", (home / ".config").string()},
                                     {"GIT_CONFIG_NOSYSTEM", "1"}},
                             .env_remove = {"RIPGREP_CONFIG_PATH"},
                             .cwd = folder,
                             .stdout_mode = rt::Stdio::pipe,
                             .stderr_mode = rt::Stdio::pipe};
  auto done = rt::run_collect(std::move(options), {}, rt::CollectOptions{.time_limit = std::chrono::seconds(60)});
  EXPECT_TRUE(done);
  std::vector<std::string> files;
  if (!done) return files;
  // ripgrep exits with 1 when it lists nothing and with 2 on an error, so 1 still counts as a good
  // run.
  EXPECT_TRUE(done->status.kind == rt::ExitKind::exited && done->status.code <= 1) << done->err;
  std::istringstream lines(done->out);
  for (std::string line; std::getline(lines, line);) files.push_back(line);
  // ripgrep walks with several threads and promises no order, so the lists are compared sorted.
  return sorted(files);
}

TEST(GlobTool, ListsTheFilesRipgrepLists) {
  TempDir temp;
  fs::path home = temp / "home", repo = temp / "repo", plain = temp / "plain";
  ScopedEnv home_env("HOME", home.c_str());
  ScopedEnv xdg_env("XDG_CONFIG_HOME", (home / ".config").c_str());
  // The ~ in excludesFile stands for HOME, so this global rule depends on the variable set above.
  // It is what keeps x.glob out of the repository's list.
  write_file(home / ".gitconfig", "[core]\n\texcludesFile = ~/global-ignore\n");
  write_file(home / "global-ignore", "*.glob\n");

  // This folder has no .git, so its .gitignore has no effect and a.txt stays listed. An .ignore
  // file needs no repository, so skip_me/x.rs drops out.
  write_file(plain / ".gitignore", "*.txt\n");
  write_file(plain / ".ignore", "skip_me/\n");
  for (const char* name : {"a.txt", "b.rs", "x.glob", "skip_me/x.rs", ".hidden/h.rs", "sub/c.rs"}) write_file(plain / name);

  // The presence of .git makes this a repository for the walk; git itself is not run.
  fs::create_directories(repo / ".git/info");
  write_file(repo / ".git/HEAD", "ref: refs/heads/main\n");
  write_file(repo / ".git/info/exclude", "excluded.rs\n");
  write_file(repo / ".gitignore", "*.log\n!keep.log\n/anchored.rs\nbuild/\ndoc/*.md\n");
  // A deeper ignore file overrides its parents, so sub/b.log returns while sub/c.log stays hidden
  // by the root rule. local.rs is dropped below sub, not at the root.
  write_file(repo / "sub/.gitignore", "!b.log\nlocal.rs\n");
  // .ignore outranks .gitignore, which lets !forced.log undo the *.log rule.
  write_file(repo / ".ignore", "by_dot/\n!forced.log\n");
  for (const char* name : {"plain.rs", "anchored.rs", "sub/anchored.rs", "a.log", "keep.log", "sub/b.log", "sub/c.log",
                           "sub/keep.log", "build/out.rs", "sub/build/y.rs", "doc/x.md", "doc/sub/y.md",
                           "sub/deeper/local.rs", "local.rs", "excluded.rs", "sub/excluded.rs", "x.glob",
                           "sub/y.glob", "by_dot/f.rs", "forced.log", ".hidden/h.rs", ".hiddenfile",
                           "deep/er/still/z.rs"})
    write_file(repo / name);
  // Symlinks are neither listed nor followed, so link_file and link_dir/b.log must be absent
  // although both targets are readable.
  fs::create_symlink(repo / "sub", repo / "link_dir");
  fs::create_symlink(repo / "plain.rs", repo / "link_file");

  // Starting in a subfolder shows whether the rules of the folders above it are still applied: in
  // repo/sub, c.log is hidden by the .gitignore one level up.
  for (const fs::path& folder : {repo, repo / "sub", plain, plain / "sub"}) {
    auto ours = sorted(glob_hits("**/*", folder));
    EXPECT_EQ(ours, files_by_rg(folder, home)) << folder;
    // Two empty lists would also compare equal, so an empty result must fail here.
    EXPECT_FALSE(ours.empty());
  }
  // What the fixture is for: the decisions the comparison covers.
  auto in_repo = sorted(glob_hits("**/*", repo));
  for (const char* listed : {"keep.log", "sub/anchored.rs", "sub/b.log", "doc/sub/y.md", "forced.log", "local.rs"})
    EXPECT_TRUE(std::ranges::count(in_repo, listed)) << listed;
  for (const char* unlisted : {"a.log", "anchored.rs", "sub/c.log", "build/out.rs", "sub/build/y.rs", "doc/x.md",
                               "sub/deeper/local.rs", "excluded.rs", "x.glob", "by_dot/f.rs", ".hidden/h.rs",
                               ".git/HEAD", "link_file", "link_dir/b.log"})
    EXPECT_FALSE(std::ranges::count(in_repo, unlisted)) << unlisted;
  EXPECT_TRUE(std::ranges::count(glob_hits("**/*", plain), "a.txt"));
}

TEST(GlobTool, PatternsMatchRelativePathsAndAFolderPrefixIsTakenOff) {
  TempDir temp;
  ScopedEnv home_env("HOME", (temp / "home").c_str());
  fs::path project = temp / "project";
  for (const char* name : {"top.rs", "src/a.rs", "src/b.ts", "src/deep/c.ts"}) write_file(project / name);
  EXPECT_EQ(sorted(glob_hits("**/*.rs", project)), (std::vector<std::string>{"src/a.rs", "top.rs"}));
  EXPECT_EQ(glob_hits("*.rs", project), std::vector<std::string>{"top.rs"});
  EXPECT_EQ(glob_hits((project / "src/*.ts").native(), project), std::vector<std::string>{"src/b.ts"});
  // A trailing slash on the searched folder must not stop the prefix of the absolute pattern from
  // being recognised.
  EXPECT_EQ(glob_hits((project / "src/*.ts").native(), project.native() + "/"), std::vector<std::string>{"src/b.ts"});
  EXPECT_TRUE(glob_hits((temp / "elsewhere/src/*.ts").native(), project).empty());
  // project-x begins with the same text as project but is another folder, so the prefix may be
  // taken off only at a component boundary. A pattern outside the folder gives no hits rather than
  // an error.
  EXPECT_TRUE(glob_hits((temp / "project-x/*.rs").native(), project).empty());
  EXPECT_EQ(sorted(glob_hits("src/**/*.{ts,rs}", project)),
            (std::vector<std::string>{"src/a.rs", "src/b.ts", "src/deep/c.ts"}));
  // A pattern whose leading folders are plain walks only those, with the same rules as a whole
  // walk: an ignored or hidden folder on the way finds nothing.
  EXPECT_EQ(glob_hits("src/deep/*.ts", project), std::vector<std::string>{"src/deep/c.ts"});
  EXPECT_EQ(glob_hits("src/deep/c.ts", project), std::vector<std::string>{"src/deep/c.ts"});
  // Without a .git folder the .gitignore written next would not count, and out/x.ts would be
  // found.
  fs::create_directories(project / ".git");
  write_file(project / ".gitignore", "out/\n");
  for (const char* name : {"out/x.ts", ".cache/y.ts"}) write_file(project / name);
  EXPECT_TRUE(glob_hits("out/*.ts", project).empty());
  EXPECT_TRUE(glob_hits(".cache/*.ts", project).empty());
}

TEST(GlobTool, NewestFirstThenByPathWithUntimedFilesLast) {
  TempDir temp;
  ScopedEnv home_env("HOME", (temp / "home").c_str());
  fs::path folder = temp / "f";
  for (const char* name : {"old", "new", "same_b", "same_a", "same/x", "nanos", "untimed"}) write_file(folder / name);
  set_time(folder / "old", 1000);
  set_time(folder / "new", 5000);
  set_time(folder / "same_b", 3000);
  set_time(folder / "same_a", 3000);
  set_time(folder / "same/x", 3000);
  // Five nanoseconds later than the three files at 3000 seconds, so comparing whole seconds alone
  // would misplace it.
  set_time(folder / "nanos", 3000, 5);
  // A time before 1970 is treated as no time at all: the hit carries an empty `time` and sorts
  // behind `old`.
  set_time(folder / "untimed", -100);
  EXPECT_EQ(glob_hits("**/*", folder),
            (std::vector<std::string>{"new", "nanos", "same/x", "same_a", "same_b", "old", "untimed"}));
  auto hits = find_glob_hits("untimed", folder, {});
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->front().path, (folder / "untimed").native());
  EXPECT_FALSE(hits->front().time);
  hits = find_glob_hits("nanos", folder, {});
  EXPECT_EQ(hits->front().time, (FileTime{3000, 5}));
}

// Equal times fall back to the path, compared component by component even where the paths share
// long fronts: "/" before every other byte ("-" and "." are smaller bytes), a path before its
// longer namesakes, the first differing byte deciding.
TEST(GlobTool, EqualTimesOrderLongPathsByComponent) {
  TempDir temp;
  ScopedEnv home_env("HOME", (temp / "home").c_str());
  fs::path folder = temp / "f";
  const std::vector<std::string> expected = {
      "a_long_folder_name/x",         "a_long_folder_name/x_deeper/y", "a_long_folder_name-x",
      "a_long_folder_name.x",         "a_long_folder_name0",           "a_long_folder_name0b",
      "a_long_folder_name0c_and_more", "a_long_folder_name1a",          "b",
  };
  // The expected list doubles as the list of files to create. They share one time, so the path
  // alone decides the order.
  for (const std::string& name : expected) {
    write_file(folder / name);
    set_time(folder / name, 4000);
  }
  EXPECT_EQ(glob_hits("**/*", folder), expected);
}

TEST(GlobTool, ResultTextsAndMeta) {
  TempDir temp;
  ScopedEnv home_env("HOME", (temp / "home").c_str());
  fs::path project = temp / "p";
  // One file more than the 100 paths an answer shows. The times rise with the number, so f100.c is
  // the newest and f000.c is the one left out, while the count in the meta still says 101.
  for (int i = 0; i < 101; ++i) write_file(project / fmt::format("f{:03}.c", i));
  for (int i = 0; i < 101; ++i) set_time(project / fmt::format("f{:03}.c", i), 1000 + i);
  write_file(project / "one.h");

  ToolOutput many = glob_tool_call(json{{"pattern", "*.c"}}, project, {});
  EXPECT_FALSE(many.is_error);
  std::string expected;
  for (int i = 100; i >= 1; --i) expected += (project / fmt::format("f{:03}.c", i)).native() + "\n";
  expected += "… и ещё 1 — уточните шаблон или папку\n";
  EXPECT_EQ(many.text, expected);
  EXPECT_EQ(many.meta.dump(), R"({"count":101})");

  // A path of blanks counts as not given, so the search runs in the project folder.
  ToolOutput one = glob_tool_call(json{{"pattern", "*.h"}, {"path", "  "}}, project, {});
  EXPECT_EQ(one.text, (project / "one.h").native() + "\n");
  EXPECT_EQ(one.meta.dump(), R"({"count":1})");

  // Finding nothing is an ordinary answer, not an error. The relative path "." is taken from the
  // project folder.
  ToolOutput none = glob_tool_call(json{{"pattern", "*.zig"}, {"path", "."}}, project, {});
  EXPECT_FALSE(none.is_error);
  EXPECT_EQ(none.text, "Ничего не найдено");
  EXPECT_EQ(none.meta.dump(), R"({"count":0})");

  struct Failing {
    json input;
    std::string text;
  };
  // A blank pattern and one of the wrong type give the same text as a missing one. A path that
  // names a file, like one.h, is reported as a missing folder. The hint is computed with the
  // tool's own helper, so its wording is not fixed here.
  const Failing failing[] = {
      {json{{"path", "."}}, "не задано поле «pattern»"},
      {json{{"pattern", "   "}}, "не задано поле «pattern»"},
      {json{{"pattern", 5}}, "не задано поле «pattern»"},
      {json{{"pattern", "src/{a,b"}}, "неверный шаблон: "},
      {json{{"pattern", "[ab"}}, "неверный шаблон: "},
      {json{{"pattern", "*.c"}, {"path", "one.h"}},
       fmt::format("папки нет: {}{}", (project / "one.h").native(), missing_path_hint(project / "one.h"))},
      {json{{"pattern", "*.c"}, {"path", "gone/deeper"}},
       fmt::format("папки нет: {}{}", (project / "gone/deeper").native(), missing_path_hint(project / "gone/deeper"))},
  };
  for (const auto& [input, text] : failing) {
    ToolOutput output = glob_tool_call(input, project, {});
    EXPECT_TRUE(output.is_error) << input;
    EXPECT_TRUE(output.text.starts_with(text)) << input << ": " << output.text;
    // An expected text ending in ": " is just the front of the message, because the details after
    // it come from the pattern parser. Other texts must match in full.
    if (!text.ends_with(": ")) {
      EXPECT_EQ(output.text, text);
    }
  }
  // The fixed front of the message holds no bracket, so finding one shows that details follow it.
  EXPECT_NE(glob_tool_call(json{{"pattern", "[ab"}}, project, {}).text.find("["), std::string::npos);
}

TEST(GlobTool, AStoppedCallIsAnErrorWithTheRuntimesText) {
  TempDir temp;
  ScopedEnv home_env("HOME", (temp / "home").c_str());
  write_file(temp / "p/a.c");
  // Stopping before the call makes the outcome independent of timing. a.c would match, so an
  // ignored stop would show up as a normal answer.
  std::stop_source stop;
  stop.request_stop();
  ToolOutput output = glob_tool_call(json{{"pattern", "*.c"}}, temp / "p", stop.get_token());
  EXPECT_TRUE(output.is_error);
  EXPECT_EQ(output.text, "cancelled");
}

}  // namespace
}  // namespace velmo::tools
