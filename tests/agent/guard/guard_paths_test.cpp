/*
 * Checks how the guard judges paths: which are secret, temporary, outside the project or scratch
 * that may be deleted. The first tests pass finished paths to plain functions. The others pass
 * words as typed in a shell, which are read through a ShellState: its variables, working folder,
 * project and data folder decide the answer. Each test changes its own state, and that state only
 * points to the project files, so these must outlive it. TMPDIR is overridden where it would sway
 * the result.
 */
#include "agent/guard/guard_paths.hpp"

#include "agent/tools/tool_paths.hpp"
#include "guard_project.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>

#include <gtest/gtest.h>

namespace velmo::guard {
namespace {

using velmo::guard::testing::GuardProject;
using velmo::guard::testing::kGuardProjectRoot;

TEST(GuardPathRules, ComponentTexts) {
  using Parts = std::vector<std::string>;
  // Doubled and trailing slashes vanish, but "." and ".." stay: the path is split, not normalised.
  // The root is a part of its own.
  EXPECT_EQ(path_component_texts("/a//b/./../c/"), (Parts{"/", "a", "b", ".", "..", "c"}));
  EXPECT_EQ(path_component_texts("rel/x"), (Parts{"rel", "x"}));
  EXPECT_EQ(path_component_texts(""), Parts{});
  // A byte that is not valid UTF-8 comes back as the replacement character, so the parts can be
  // handled as text.
  EXPECT_EQ(path_component_texts("/a/\xff"), (Parts{"/", "a", "\xEF\xBF\xBD"}));
}

TEST(GuardPathRules, SecretPaths) {
  struct Case {
    const char* path;
    bool secret;
  };
  // Several rules meet here. Endings for templates (.example, .sample, .dist) outweigh a secret
  // name, and so do those of source files: token.rs is plain, token is not. Case does not matter.
  // Folder names count only whole, so .ssh2 is not .ssh.
  const Case cases[] = {
      {"/home/a/.ssh/known_hosts", true},
      {"/Users/a/Library/Keychains/login.keychain-db", true},
      {"/x/.config/gh/hosts.yml", true},
      {"/x/.config/git/config", false},
      {"/p/.env.example", false},
      {"/p/id_rsa.sample", false},
      {"/p/credentials.json.dist", false},
      {"/p/.env.local", true},
      {"/p/.env", true},
      {"/p/prod.env", true},
      {"/p/server.PEM", true},
      {"/p/ID_RSA", true},
      {"/p/db_password.txt", true},
      {"/p/my-api-key.yaml", true},
      {"/p/github_token", true},
      {"/p/deploy-token.json", true},
      {"/p/db_password.sh", false},
      {"/p/token.rs", false},
      {"/p/token", true},
      {"/p/.bashrc", false},
      {"/p/SECRET.TXT", true},
      {"/", false},
      {"/p/.ssh2/x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_secret_path(c.path), c.secret) << c.path;
}

TEST(GuardPathRules, TemporaryPaths) {
  velmo::testing::ScopedEnv tmpdir("TMPDIR", "/scratch/me/");
  EXPECT_TRUE(is_temp_path("/tmp"));
  EXPECT_TRUE(is_temp_path("/tmp/a/b"));
  // The match ends at a folder boundary, not after the same letters.
  EXPECT_FALSE(is_temp_path("/tmpx/a"));
  EXPECT_TRUE(is_temp_path("/private/var/folders/xy/T/a"));
  EXPECT_TRUE(is_temp_path("/scratch/me/x"));
  EXPECT_FALSE(is_temp_path("/scratch/other"));
  // Laid over the override above, which until now made /scratch/me temporary as well.
  velmo::testing::ScopedEnv unset("TMPDIR", nullptr);
  EXPECT_EQ(system_temp_folder(), "/tmp");
}

TEST_F(GuardProject, VariablesExpand) {
  velmo::testing::ScopedEnv tmpdir("TMPDIR", nullptr);
  ShellState s = state();
  struct Case {
    const char* word;
    const char* expanded;
  };
  // A variable nobody set stays as written, so later checks can see that its value is unknown. An
  // unset TMPDIR is different: it becomes empty, and "$TMPDIR/z" turns into "/z". Positional
  // parameters and substitutions are left alone.
  const Case cases[] = {
      {"$HOME/x", "~/x"},
      {"${FOO:-/tmp}/y", "/tmp/y"},
      {"${FOO-/var}/y", "/var/y"},
      {"${FOO}", "${FOO}"},
      {"$1", "$1"},
      {"$(pwd)/x", "$(pwd)/x"},
      {"${HOME", "${HOME"},
      {"a$", "a$"},
      {"$TMPDIR/z", "/z"},
      {"${TMP}x", "x"},
      {"$PWD", "."},
      {"$X/hosts", "/etc/hosts"},
      {"${X}x$Y", "/etcx$Y"},
  };
  s.variables["X"] = "/etc";
  for (const Case& c : cases) EXPECT_EQ(expand_vars(s, c.word), c.expanded) << c.word;
}

TEST_F(GuardProject, OutsideWriteTargets) {
  velmo::testing::ScopedEnv tmpdir("TMPDIR", nullptr);
  ShellState s = state();
  s.variables["X"] = "/etc";
  struct Case {
    const char* word;
    bool outside;
  };
  // An unknown variable at the start of a word may lead anywhere and counts as outside; behind a
  // fixed start, as in "build/$UNSET.log", it does not. Temporary folders, /dev/null and open
  // descriptors are no outside targets, but a disk device is. Blanks around a word are ignored.
  const Case cases[] = {
      {"$X/hosts", true},
      {"$UNSET/file", true},
      {"build/$UNSET.log", false},
      {"$(mktemp)", false},
      {"/dev/fd/3", false},
      {"/dev/null", false},
      {"-", false},
      {"/dev/sda", true},
      {"out.txt", false},
      {"~/.bashrc", true},
      {"/tmp/x", false},
      {"../sibling/x", true},
      {"/srv/velmo-guard-data/hooks.json", true},
      {" /srv/velmo-guard-project/a ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_outside_write_target(s, c.word), c.outside) << c.word;

  // A relative word follows the working folder: the same out.txt is fine in /tmp and outside under
  // "/?".
  s.working_folder = "/tmp";
  EXPECT_FALSE(is_outside_write_target(s, "out.txt"));
  EXPECT_EQ(resolve_shell_path(s, "out.txt"), "/tmp/out.txt");
  s.working_folder = "/?";
  EXPECT_TRUE(is_outside_write_target(s, "out.txt"));
}

TEST_F(GuardProject, TheDataFolderIsOutsideEvenInsideTheProjectOrTmp) {
  velmo::testing::ScopedEnv tmpdir("TMPDIR", nullptr);
  // The project is the home folder here, so ~/notes.txt lies inside it and only the data folder's
  // own rule can make ~/.velmo outside. The unknown $X does not hide it, as the part before it is
  // already in that folder.
  tools::LocalProjectFiles home_project{tools::home_dir()};
  ShellState s{.project = &home_project, .data_dir = tools::home_dir() / ".velmo"};
  EXPECT_TRUE(is_outside_write_target(s, "~/.velmo/hooks.json"));
  EXPECT_TRUE(is_outside_write_target(s, "$HOME/.velmo/$X"));
  EXPECT_FALSE(is_outside_write_target(s, "~/notes.txt"));
  s.data_dir = "/tmp/velmo-data";
  EXPECT_TRUE(is_outside_write_target(s, "/tmp/velmo-data/mcp.json"));
  EXPECT_FALSE(is_outside_write_target(s, "/tmp/other"));
}

TEST_F(GuardProject, ScratchTargets) {
  velmo::testing::ScopedEnv tmpdir("TMPDIR", "/var/folders/xy/T");
  ShellState s = state();
  struct Case {
    const char* word;
    bool scratch;
  };
  // A target must lie below a temporary folder and be fully known. The folder itself, a pattern or
  // an unknown variable could take in more than one item of scratch, and "build" belongs to the
  // project.
  const Case cases[] = {
      {"/tmp/build", true}, {"/tmp", false},          {"/tmp/*", false},
      {"/tmp/[ab]x", false}, {"/tmp/$X", false},      {"/var/folders/xy/T/foo", true},
      {"/var/folders/xy/foo", false}, {"/var/tmp/a/b", true}, {"build", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_temp_scratch_target(s, c.word), c.scratch) << c.word;
}

TEST_F(GuardProject, ATemporaryFolderThatHoldsTheProjectIsNotScratch) {
  tools::LocalProjectFiles temp_project{"/tmp/velmo-guard-scratch/project"};
  ShellState s{.project = &temp_project};
  struct Case {
    const char* word;
    bool scratch;
  };
  // Words are resolved from the project, so ".." is the folder that holds it. A pattern is refused
  // when it may match the project or a folder above it: "../velmo-*" behind the scratch folder
  // comes to /tmp/velmo-*, which matches velmo-guard-scratch. A sibling such as "../outside" stays
  // scratch.
  const Case cases[] = {
      {"/tmp/velmo-guard-scratch", false},   {"/tmp/velmo-guard-scratch/*", false},
      {"/tmp/velmo-guard-scratch/pro*", false}, {"/tmp/velmo-guard-scratch/../velmo-*", false},
      {"..", false},                          {"../*", false},
      {"/tmp/velmo-guard-scratch/outside", true}, {"../outside", true},
      {"/tmp/other", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_temp_scratch_target(s, c.word), c.scratch) << c.word;
  s.working_folder = "/tmp/velmo-guard-scratch";
  EXPECT_FALSE(is_temp_scratch_target(s, "./*"));
}

// A pattern the shell may expand to a secret's name is judged as that name; one that names
// ordinary files as well as secrets only through * and an extension is not.
TEST_F(GuardProject, PatternsThatMayNameASecret) {
  ShellState s = state();
  const char* secret[] = {"~/.ss?/config", "~/.*/config", "~/.a?\?/c*",      ".en?",
                          "*.p?m",         "id_*",        "~/.con*/gh/x", "~/.config/*/hosts.yml",
                          "/ho*/*/.ss?/x", "t?ken",       ".n[e]trc"};
  for (const char* word : secret) EXPECT_TRUE(is_secret_target(s, word)) << word;
  const char* plain[] = {"*", "*.json", "c*", "config/*.yml", "src/*.rs", "*.*", "~/*/config", "build/*.log"};
  for (const char* word : plain) EXPECT_FALSE(is_secret_target(s, word)) << word;
}

TEST_F(GuardProject, TildeFormsNameTheWorkingFolders) {
  ShellState s = state();
  EXPECT_EQ(resolve_shell_path(s, "~+/notes.txt"), kGuardProjectRoot / "notes.txt");
  EXPECT_FALSE(is_outside_write_target(s, "~+/notes.txt"));
  // Before any folder change the folder before it is not known.
  EXPECT_TRUE(is_outside_write_target(s, "~-/notes.txt"));
  s.working_folder = "/etc";
  // An empty previous folder stands for the project, as after a move from it to /etc, so ~- now
  // leads back inside.
  s.previous_folder = "";
  EXPECT_EQ(resolve_shell_path(s, "~+/hosts"), "/etc/hosts");
  EXPECT_TRUE(is_outside_write_target(s, "~+/hosts"));
  EXPECT_FALSE(is_outside_write_target(s, "~-/notes.txt"));
}

// A link in a temporary folder deletes where it leads once a word goes through it; the link alone
// is only a link.
TEST_F(GuardProject, ScratchTargetsThroughLinks) {
  velmo::testing::TempDir dir;
  std::filesystem::create_directories(dir / "d");
  // The targets are only named, never opened or deleted, and a link may be made to a folder that
  // does not exist.
  std::filesystem::create_symlink("/srv/velmo-guard-home", dir / "h");
  std::filesystem::create_symlink("/etc", dir / "e");
  const ShellState s = state();
  struct Case {
    std::string word;
    bool scratch;
  };
  const std::string at = dir.path().string();
  // A trailing slash is enough to go through the link: "/h" is the link, "/h/" the home folder
  // behind it. The same slash on the real folder "d" changes nothing, and a path that does not
  // exist is judged by its text.
  const Case cases[] = {
      {at + "/h", true},         {at + "/h/", false},  {at + "/h/.", false}, {at + "/h/*", false},
      {at + "/h/.ssh", false},   {at + "/e/", false},  {at + "/d/", true},   {at + "/d/x", true},
      {at + "/missing/x", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_temp_scratch_target(s, c.word), c.scratch) << c.word;
}

TEST_F(GuardProject, SecretTargetsFollowTheWorkingFolder) {
  ShellState s = state();
  EXPECT_TRUE(is_secret_target(s, "~/.aws/credentials"));
  EXPECT_FALSE(is_secret_target(s, "notes.txt"));
  // The bare name "config" says nothing; joined to this folder it becomes /home/a/.ssh/config.
  s.working_folder = "/home/a/.ssh";
  EXPECT_TRUE(is_secret_target(s, "config"));
}

} // namespace
} // namespace velmo::guard
