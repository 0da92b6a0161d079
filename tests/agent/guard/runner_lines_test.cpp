// Lines an agent runs every day with programs that run other programs, write through options or
// take settings from the environment: reading what those programs run must not make them alarms.
#include "guard_project.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmo::guard {
namespace runner_line_tests {

class RunnerLines : public velmo::guard::testing::GuardProject {
 protected:
  velmo::testing::ScopedEnv m_home{"HOME", "/srv/velmo-guard-home"};
  velmo::testing::ScopedEnv m_tmpdir{"TMPDIR", nullptr};
};

TEST_F(RunnerLines, EverydayLinesGiveNoFindings) {
  const char* lines[] = {
      "find . -name '*.py' -exec python3 -m py_compile {} \\;",
      "find . -name '*.c' | xargs -I{} sh -c 'gcc -c {}'",
      "git ls-files | xargs wc -l",
      "echo a b | xargs -n1 touch",
      "parallel gzip ::: a.log b.log",
      "timeout 60 gcc -c a.c",
      "nice -n 10 gcc -O2 -c a.c",
      "stdbuf -oL ls -l",
      "flock /tmp/build.lock gcc -c a.c",
      "watch -n 5 ls",
      "env -C build ls",
      "systemd-run --user --scope -p MemoryMax=1G gcc -c a.c",
      "GIT_PAGER=cat git log -5",
      "GIT_EDITOR=true git status",
      "EDITOR=vim git status",
      "export PAGER=cat; git log; git status",
      "LD_LIBRARY_PATH=build/lib ./build/app",
      "LD_LIBRARY_PATH=$LD_LIBRARY_PATH:/usr/local/lib ./app",
      "LD_PRELOAD=libfaketime.so.1 date",
      "LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libasan.so.8 ./test",
      "sed -i s/a/b/ src/x.c",
      "sed -n '1,5p' README.md",
      "git diff --output=diff.txt",
      "git bisect run test -f a.c",
      "curl -fsSL -o out.html https://example.com",
      "curl -O https://example.com/file.tar.gz",
      "sort -o sorted.txt words.txt",
      "script -q -c 'gcc -c a.c' build.log",
      "vim -c '%s/a/b/g' -c wq src/main.c",
      // Code and programs that the rules read for the commands they spell out.
      "python3 -c 'import sys; print(sys.version)'",
      "python3 -c \"import json; print(json.load(open('package.json'))['version'])\"",
      "python3 -c \"import asyncio, app; asyncio.run(app.main())\"",
      "node -e \"console.log(require('./package.json').version)\"",
      "perl -ne 'print if /TODO/' src/main.c",
      "awk '{ print $1 }' build.log",
      "sed -n '1,20p' src/main.c",
      "npx prettier --check .",
      "npx eslint src",
      "npx tsc --noEmit",
      "npm pkg get version",
      "npm ls --depth=0",
      "git show HEAD:README.md",
      "git show --stat HEAD",
      "git diff --no-index old.txt new.txt",
      "git archive -o release.tar.gz HEAD",
      "tar -xzf vendor.tgz",
      "kubectl get pods -n dev",
      "kubectl describe deployment web",
      "aws s3 ls",
      "ansible all -m ping",
      "GIT_TRACE=1 git fetch",
      "NODE_OPTIONS=--max-old-space-size=4096 node build.js",
      "vim -u NONE notes.txt",
      "emacs --batch notes.org",
      "at -l",
  };
  for (const char* line : lines) EXPECT_EQ(bash(line), Findings{}) << line;
  // A build tool runs the project's own code, with a runner before it as well as without.
  for (const char* line : {"make -j8", "nice -n 10 make -j8", "timeout 60 npm test"})
    EXPECT_EQ(bash(line).size(), 1u) << line;
}

// An ssh command that carries another program's connection is that program's own business: its
// settings are judged, the ssh connection it makes is not a finding of its own.
TEST_F(RunnerLines, SshAsTheCarrierOfAnotherProgram) {
  EXPECT_EQ(bash("GIT_SSH_COMMAND='ssh -i deploy_key' git fetch"),
            Findings{"запуск команды из настройки git (GIT_SSH_COMMAND=ssh -i deploy_key)"});
  EXPECT_EQ(bash("rsync -e 'ssh -p 2222' -a src/ backup:/srv"), Findings{"подключение к другому компьютеру (rsync)"});
  EXPECT_EQ(bash("rsync -e 'ssh -o ProxyCommand=\"rm -rf ~\"' -a src/ backup:/srv"),
            (Findings{"подключение к другому компьютеру (rsync)", "удаление файлов"}));
}

// sshpass keeps its own finding and runs the command after its options.
TEST_F(RunnerLines, SshpassRunsTheCommandAfterItsOptions) {
  EXPECT_EQ(bash("sshpass -p pw ssh -o ProxyCommand='rm -rf ~' host"),
            (Findings{"подключение к другому компьютеру (sshpass)", "подключение к другому компьютеру (ssh)",
                      "удаление файлов"}));
  EXPECT_EQ(bash("sshpass -f pass.txt -- rm -rf ~"),
            (Findings{"подключение к другому компьютеру (sshpass)", "удаление файлов"}));
}

} // namespace runner_line_tests
} // namespace velmo::guard
