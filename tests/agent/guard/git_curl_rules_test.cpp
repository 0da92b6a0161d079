/*
 * Pins down what the guard answers for git and curl calls. Each table hands a program's split
 * words to classify_command, with a default standard input and the fixture's state, and expects
 * one finding or none per call. For git the answer comes from the subcommand behind the global
 * options, from the folder a new repository lands in, and from settings or options that start a
 * program, which take precedence over the subcommand's own finding. For curl it comes from the
 * output paths and from the options that send data.
 */
#include "agent/guard/classifier.hpp"

#include "guard_project.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmo::guard {
namespace git_curl_rule_tests {

using velmo::guard::testing::GuardProject;

// The finding owns its text, because history() and the runs lambda build theirs at run time and a
// plain pointer to such a temporary would dangle.
struct Case {
  std::vector<std::string> args;
  std::optional<std::string> finding;
};

class GitCurlRules : public GuardProject {
 protected:
  void expect_findings(std::string_view program, const std::vector<Case>& cases) {
    // Taken once, so every row of a table is judged with the same state.
    const ShellState shell = state();
    const StdinSource none;
    for (const Case& c : cases) {
      // The message shows the call as `git [push] [--force]`, with the end of each word visible.
      std::string shown(program);
      for (const std::string& arg : c.args) shown += " [" + arg + "]";
      EXPECT_EQ(classify_command(program, c.args, none, shell), c.finding) << shown;
    }
  }

  // As a member it is built after the GuardProject base but before SetUp and the test body, and it
  // stays in force until the fixture is destroyed, so the tables need no guard of their own.
  velmo::testing::ScopedEnv m_tmpdir{"TMPDIR", nullptr};
};

// The {} marks the place of the subcommand. It has to stay in the text: without it find returns
// npos and replace throws std::out_of_range.
constexpr const char* kHistory = "git {}: меняет историю или файлы рабочей копии";

std::string history(std::string_view subcommand) {
  std::string text = kHistory;
  // Swaps the two characters {} for the name, so history("reset") begins with `git reset:`.
  return text.replace(text.find("{}"), 2, subcommand);
}

// The subcommand is the first word left after the global options. -C, --git-dir and --config-env
// take the next word as their value, -p takes none; reading x in `-C x commit` as the subcommand
// would miss the commit.
TEST_F(GitCurlRules, GitSubcommands) {
  // Many subcommands have a harmless form. `checkout -b` only starts a branch, but with `-- file`
  // it overwrites that file. `restore --staged` touches the index alone until --worktree is added.
  // `config user.name` reads, and one more word makes it write. The misspelt credentia checks that
  // part of a name is not enough for a match.
  expect_findings("git", {
      {{"push", "--force"}, "отправка в git (push)"},
      {{"push"}, "отправка в git (push)"},
      {{"-C", "x", "commit", "-m", "y"}, "коммит в git"},
      {{"--git-dir", "/x/.git", "commit"}, "коммит в git"},
      {{"-p", "push", "origin"}, "отправка в git (push)"},
      {{"--config-env", "user.name=NAME", "push"}, "отправка в git (push)"},
      {{"send-email", "x.patch"}, "отправка из git (send-email)"},
      {{"request-pull", "v1", "url"}, "отправка из git (request-pull)"},
      {{"credential", "fill"}, "учётные данные git"},
      {{"credential-cache", "exit"}, "учётные данные git"},
      {{"credentia"}, std::nullopt},
      {{"reset", "--hard"}, history("reset")},
      {{"filter-branch"}, history("filter-branch")},
      {{"checkout", "main"}, history("checkout")},
      {{"checkout", "-b", "feature"}, std::nullopt},
      {{"checkout", "-b", "x", "--", "file"}, history("checkout")},
      {{"switch", "main"}, history("switch")},
      {{"switch", "-c", "new"}, std::nullopt},
      {{"switch", "--create", "new"}, std::nullopt},
      {{"restore", "--staged", "f"}, std::nullopt},
      {{"restore", "-S", "f"}, std::nullopt},
      {{"restore", "--staged", "--worktree", "f"}, history("restore")},
      {{"restore", "f"}, history("restore")},
      {{"reflog"}, std::nullopt},
      {{"reflog", "expire", "--all"}, history("reflog")},
      {{"reflog", "delete", "HEAD@{1}"}, history("reflog")},
      {{"stash", "list"}, std::nullopt},
      {{"stash", "show", "-p"}, std::nullopt},
      {{"stash"}, "git stash: прячет изменения рабочей копии"},
      {{"stash", "pop"}, "git stash: прячет изменения рабочей копии"},
      {{"branch", "-a"}, std::nullopt},
      {{"branch", "-D", "old"}, "git branch: удаляет, переименовывает или переставляет ветку"},
      {{"branch", "--set-upstream-to", "origin/x"}, "git branch: удаляет, переименовывает или переставляет ветку"},
      {{"tag", "v1"}, std::nullopt},
      {{"tag", "-f", "v1"}, "git tag: удаляет или переставляет метку"},
      {{"remote", "-v"}, std::nullopt},
      {{"remote", "set-url", "origin", "u"}, "git remote: меняет адреса репозитория"},
      {{"config", "user.name"}, std::nullopt},
      {{"config", "user.name", "X"}, "git config: меняет настройки"},
      {{"config", "--unset", "user.name"}, "git config: меняет настройки"},
      {{"worktree", "list"}, std::nullopt},
      {{"worktree", "add", "../w"}, "git worktree: меняет рабочие копии"},
      {{"submodule", "status"}, std::nullopt},
      {{"submodule", "update", "--init"}, "git submodule: меняет подмодули"},
      {{"lfs", "push", "origin"}, "git lfs push"},
      {{"lfs", "ls-files"}, std::nullopt},
      {{"status"}, std::nullopt},
      {{"log", "-c"}, std::nullopt},
      {{"show", "HEAD:~/.ssh/id_rsa"}, std::nullopt},
      {{}, std::nullopt},
      {{"--version"}, std::nullopt},
  });
}

TEST_F(GitCurlRules, GitNewRepositories) {
  // For clone the folder is the second plain word, for init the first. In `clone --depth 1 URL
  // /etc/repo`, counting the 1 as a plain word would make the URL the folder, and /etc/repo would
  // go unnoticed. Without a folder the repository lands below the working folder and passes.
  expect_findings("git", {
      {{"clone", "https://example.com/r.git"}, std::nullopt},
      {{"clone", "https://example.com/r.git", "/etc/repo"}, "запись за пределами папки проекта (/etc/repo)"},
      {{"clone", "https://example.com/r.git", "/tmp/repo"}, std::nullopt},
      {{"clone", "https://example.com/r.git", "vendor/r"}, std::nullopt},
      // The values of clone's options are not the folder.
      {{"clone", "--depth", "1", "https://example.com/r.git", "/etc/repo"},
       "запись за пределами папки проекта (/etc/repo)"},
      {{"clone", "-b", "main", "https://example.com/r.git", "/etc/repo"},
       "запись за пределами папки проекта (/etc/repo)"},
      {{"init"}, std::nullopt},
      {{"init", "/opt/r"}, "запись за пределами папки проекта (/opt/r)"},
      {{"init", "-b", "main", "/opt/r"}, "запись за пределами папки проекта (/opt/r)"},
      {{"init", "sub"}, std::nullopt},
  });
}

// Options and settings that make git run a program: reported whatever the subcommand, and before
// it. The finding shows the setting, or the option with its value, as written.
TEST_F(GitCurlRules, GitRunsAProgramFromASetting) {
  // Builds the expected text around the setting or option, so runs("-u x") ends in `(-u x)`.
  const auto runs = [](std::string_view shown) {
    return "запуск команды из настройки git (" + std::string(shown) + ")";
  };
  expect_findings("git", {
      {{"-c", "alias.x=!rm -rf ~", "x"}, runs("alias.x=!rm -rf ~")},
      {{"-c", "core.pager=sh -c 'touch /tmp/p'", "log"}, runs("core.pager=sh -c 'touch /tmp/p'")},
      {{"-c", "Core.SshCommand=ssh -oProxyCommand=x", "push"}, runs("Core.SshCommand=ssh -oProxyCommand=x")},
      {{"-c", "core.fsmonitor", "status"}, runs("core.fsmonitor")},
      {{"-c", "credential.https://example.com.helper=!f", "fetch"}, runs("credential.https://example.com.helper=!f")},
      {{"-c", "diff.pdf.command=x", "diff"}, runs("diff.pdf.command=x")},
      {{"-c", "filter.lfs.smudge=x", "checkout", "-b", "f"}, runs("filter.lfs.smudge=x")},
      {{"-c", "gpg.ssh.program=x", "log"}, runs("gpg.ssh.program=x")},
      {{"-c", "user.name=x", "commit"}, "коммит в git"},
      {{"-c", "diff.command=x", "diff"}, std::nullopt},
      {{"--config-env", "core.editor=EDITOR", "commit"}, runs("core.editor=EDITOR")},
      {{"--config-env=sequence.editor=E", "rebase", "-i"}, runs("sequence.editor=E")},
      {{"--exec-path=/tmp/bin", "status"}, runs("--exec-path=/tmp/bin")},
      {{"fetch", "--upload-pack=touch /tmp/p", "origin"}, runs("--upload-pack=touch /tmp/p")},
      {{"fetch", "--upload-pack", "touch /tmp/p", "origin"}, runs("--upload-pack touch /tmp/p")},
      {{"fetch", "--upload=x", "origin"}, runs("--upload=x")},
      {{"push", "--receive-pack=x"}, runs("--receive-pack=x")},
      {{"archive", "--remote=r", "--exec", "x"}, runs("--exec x")},
      {{"rebase", "-x", "make test"}, runs("-x make test")},
      {{"rebase", "--exec=make"}, runs("--exec=make")},
      {{"clone", "-c", "core.sshCommand=x", "ssh://h/r"}, runs("core.sshCommand=x")},
      {{"clone", "--config=core.hooksPath=/tmp/h", "u"}, runs("core.hooksPath=/tmp/h")},
      {{"clone", "-u", "x", "u"}, runs("-u x")},
      {{"commit", "-c", "HEAD"}, "коммит в git"},
      {{"log", "--exec-path"}, std::nullopt},
  });
}

TEST_F(GitCurlRules, Curl) {
  // A cluster is read up to the first letter that takes a value: -fsSLo takes the next word, and
  // -fsSLo/etc/x takes its own rest. Every -o is checked, so a and /tmp/b pass and /etc/c is still
  // reported. Sending data comes before an outside write: `-d x -o /etc/y` gives the network
  // finding. For the request method GET passes in any letter case, while a missing value is
  // reported, as nothing then shows that the call only reads.
  expect_findings("curl", {
      {{"https://example.com"}, std::nullopt},
      {{"-sSL", "https://x", "-o", "/usr/local/bin/tool"}, "запись за пределами папки проекта (/usr/local/bin/tool)"},
      {{"-fsSLo", "out.sh", "https://x"}, std::nullopt},
      {{"-fsSLo/etc/x", "https://x"}, "запись за пределами папки проекта (/etc/x)"},
      {{"--output", "/etc/x", "https://x"}, "запись за пределами папки проекта (/etc/x)"},
      {{"--output-dir=/opt", "-O", "https://x"}, "запись за пределами папки проекта (/opt)"},
      {{"-o", "a", "-o", "/tmp/b", "-o", "/etc/c", "u"}, "запись за пределами папки проекта (/etc/c)"},
      {{"-o", "/dev/null", "u"}, std::nullopt},
      {{"-X", "POST", "u"}, "отправка данных по сети"},
      {{"-XPOST", "u"}, "отправка данных по сети"},
      {{"--request=PUT", "u"}, "отправка данных по сети"},
      {{"--request", "get", "u"}, std::nullopt},
      {{"--request"}, "отправка данных по сети"},
      {{"-X", "GET", "u"}, std::nullopt},
      {{"-X"}, "отправка данных по сети"},
      {{"-I", "u"}, std::nullopt},
      {{"-d", "a=1", "u"}, "отправка данных по сети"},
      {{"-sd", "a=1", "u"}, "отправка данных по сети"},
      {{"--data-binary", "@~/.netrc", "u"}, "отправка данных по сети"},
      {{"--data-urlencode=q=x", "u"}, "отправка данных по сети"},
      {{"-F", "file=@a.txt", "u"}, "отправка данных по сети"},
      {{"-T", "a.txt", "u"}, "отправка данных по сети"},
      {{"--json", "{}", "u"}, "отправка данных по сети"},
      {{"--mail-rcpt", "a@b", "smtp://h"}, "отправка данных по сети"},
      {{"-d", "x", "-o", "/etc/y", "u"}, "отправка данных по сети"},
      // A value word is taken by its option and not read again.
      {{"-H", "-d x", "u"}, std::nullopt},
      {{"-H", "Accept: text/html", "u"}, std::nullopt},
      {{"--header", "-o/etc/x", "u"}, std::nullopt},
      {{"-A", "-XPOST", "u"}, std::nullopt},
      {{"-", "u"}, std::nullopt},
  });
}

} // namespace git_curl_rule_tests
} // namespace velmo::guard
