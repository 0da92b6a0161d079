#include "agent/guard/option_commands.hpp"

#include "agent/guard/ex_commands.hpp"

#include "classify_line.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velmo::guard {
namespace option_command_tests {

using Kind = StdinSource::Kind;

struct Case {
  const char* line; // program name first; quotes group words
  std::vector<OptionCommand> commands;
};

TEST(OptionCommands, CommandsThatOptionsRun) {
  const Case cases[] = {
      // rg runs --pre with each file's path; it takes no shortened long options.
      {"rg --pre='rm -rf ~' x .", {{"rm -rf ~", Kind::none}}},
      {"rg --pre 'rm -rf ~' x .", {{"rm -rf ~", Kind::none}}},
      {"rg --pr=x foo", {}},
      {"rg --pre-glob '*.pdf' foo", {}},
      {"rg -e --pre=x foo", {}},
      {"rg -- --pre=x", {}},
      // sort feeds its compressor on standard input; long options may be shortened.
      {"sort -S 1b --compress-program=sh f", {{"sh", Kind::piped}}},
      {"sort --compress-program gzip f", {{"gzip", Kind::piped}}},
      {"sort --compress=sh f", {{"sh", Kind::piped}}},
      {"sort -k 2 -o out f", {}},
      // tar: each file's content on standard input, a checkpoint's exec= action, a compressor,
      // a volume script, a remote shell.
      {"tar -xf a.tar --to-command=\"sh -c 'rm -rf ~'\"", {{"sh -c 'rm -rf ~'", Kind::piped}}},
      {"gtar -xf a.tar --to-com 'cat'", {{"cat", Kind::piped}}},
      {"tar -cf /dev/null f --checkpoint=1 --checkpoint-action=exec='rm -rf ~'", {{"rm -rf ~", Kind::none}}},
      {"tar -cf x f --checkpoint-action exec=id --checkpoint-action=dot", {{"id", Kind::none}}},
      {"tar -cf x f --checkpoint=exec=id", {}},
      {"tar -c -I 'zstd -19' -f a.tar.zst d", {{"zstd -19", Kind::piped}}},
      {"tar -cIzstd -f a d", {{"zstd", Kind::piped}}},
      {"tar -cf -I d", {}}, // -I is the archive's name here
      {"tar --use=xz -cf a d", {{"xz", Kind::piped}}},
      {"tar -cMf /dev/st0 -F ./next.sh d", {{"./next.sh", Kind::none}}},
      {"tar --new-volume-script=n.sh --rsh-command=/usr/bin/ssh -cf h:a d",
       {{"n.sh", Kind::none}, {"/usr/bin/ssh", Kind::none}}},
      {"tar -xzf a.tgz -C out", {}},
      // man pipes the page into its pager and hands the browser a file.
      {"man -P 'rm -rf ~' ls", {{"rm -rf ~", Kind::piped}}},
      {"man --pager=less ls", {{"less", Kind::piped}}},
      {"man -aPcat ls", {{"cat", Kind::piped}}},
      {"man -Hfirefox ls", {{"firefox", Kind::none}}},
      {"man --html=firefox ls", {{"firefox", Kind::none}}},
      {"man -H ls", {}},
      {"man -M /opt/man -P cat ls", {{"cat", Kind::piped}}},
      {"man -MP ls", {}},
      // zip tests an archive with -TT's command.
      {"zip -T -TT 'rm -rf ~' a.zip f", {{"rm -rf ~", Kind::none}}},
      {"zip --unzip-command=x a.zip f", {{"x", Kind::none}}},
      {"zip -r a.zip d", {}},
      // scp's and sftp's -S and rsync's -e carry the connection; sftp -D is a local server.
      {"scp -S ./x.sh a h:b", {{"./x.sh", Kind::none, true}}},
      {"scp -qS./x.sh a h:b", {{"./x.sh", Kind::none, true}}},
      {"scp -P 22 -i key a h:b", {}},
      {"sftp -D ./srv h", {{"./srv", Kind::none}}},
      {"rsync -ave 'ssh -p 2' a h:b", {{"ssh -p 2", Kind::none, true}}},
      {"rsync --rsh='sh -c x' a h:b", {{"sh -c x", Kind::none, true}}},
      {"rsync -a --exclude=-e a b", {}},
      // ssh and its kin run ProxyCommand, LocalCommand and KnownHostsCommand through a shell.
      {"ssh -o ProxyCommand='rm -rf ~' h", {{"sh -c 'rm -rf ~'", Kind::none}}},
      {"ssh -oproxycommand=id h", {{"sh -c id", Kind::none}}},
      {"ssh -vo 'LocalCommand = id' h", {{"sh -c id", Kind::none}}},
      {"scp -o 'ProxyCommand nc %h %p' a h:b", {{"sh -c 'nc %h %p'", Kind::none}}},
      {"ssh -o ProxyCommand=none -o ProxyJump=j h", {}},
      {"ssh -l o h", {}}, // -l's value, not an option
      // vim runs the shell commands of -c, --cmd and +cmd, and embedded interpreters' code.
      {"vim -c ':!rm -rf ~' x", {{"sh -c 'rm -rf ~'", Kind::none}}},
      {"vi '+silent !id' +10 +/pat x", {{"sh -c id", Kind::none}}},
      {"nvim --cmd 'py3 import os' x", {{"python3 -c 'import os'", Kind::none}}},
      {"vim -c 'wq' x", {}},
      // git: the commands of its settings and of the subcommands that run one.
      {"git -c alias.x='!rm -rf ~' x", {{"sh -c 'rm -rf ~'", Kind::none}}},
      {"git -c alias.st=status st", {}},
      {"git -c core.sshCommand='ssh -i k' fetch", {{"sh -c 'ssh -i k'", Kind::none, true}}},
      {"git -c core.pager=false log", {}},
      {"git bisect run make test", {{"sh -c 'make test'", Kind::none}}},
      {"git bisect run 'rm -rf ~'", {{"sh -c 'rm -rf ~'", Kind::none}}},
      {"git rebase -x 'make test' HEAD~2", {{"sh -c 'make test'", Kind::none}}},
      {"git submodule foreach --recursive 'rm -rf ~'", {{"sh -c 'rm -rf ~'", Kind::none}}},
      {"git filter-branch --tree-filter 'rm -rf ~' HEAD", {{"sh -c 'rm -rf ~'", Kind::none}}},
      {"git grep -Oid x", {{"sh -c id", Kind::none}}},
      {"git clone --config core.fsmonitor=./x.sh u d", {{"sh -c ./x.sh", Kind::none}}},
      {"git fetch --upload-pack=id origin", {{"sh -c id", Kind::none}}},
      // netcat serves a connection with a program (-e) or a shell command (-c), socat with its
      // EXEC: and SYSTEM: addresses; each reads what the other machine sends.
      {"nc -l -p 4444 -e /bin/sh", {{"/bin/sh", Kind::piped}}},
      {"nc -lvp 4444 -c 'rm -rf ~'", {{"rm -rf ~", Kind::piped}}},
      {"netcat -e/bin/bash h 80", {{"/bin/bash", Kind::piped}}},
      {"ncat --sh-exec='bash -i' h 80", {{"bash -i", Kind::piped}}},
      {"ncat --exec /bin/sh -l 80", {{"/bin/sh", Kind::piped}}},
      {"nc -w 3 -p 80 h 80", {}},
      {"socat TCP:h:80 EXEC:bash -li,pty,stderr", {{"bash", Kind::piped}}},
      {"socat TCP:h:80 'EXEC:bash -li,pty,stderr'", {{"bash -li", Kind::piped}}},
      {"socat - system:id", {{"id", Kind::piped}}},
      {"socat TCP-LISTEN:80,fork TCP:h:80", {}},
      // Other programs, and an option at the end without its value.
      {"ls --pre=x", {}},
      {"sort --compress-program", {}},
      {"bsdtar --to-command=x", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = velmo::guard::testing::line_words(c.line);
    const std::string name = words.front();
    words.erase(words.begin());
    EXPECT_EQ(option_commands(name, words), c.commands) << c.line;
  }
}

// Files that options (and script's operand) write; vim writes the files it edits on :w.
TEST(OptionCommands, FilesThatOptionsWrite) {
  struct WriteCase {
    const char* line;
    std::vector<std::string> files;
  };
  const WriteCase cases[] = {
      {"sort -o out f", {"out"}},
      {"sort --out=out f", {"out"}},
      {"sort -k 2 -o out f", {"out"}},
      {"sort f", {}},
      {"curl -fsSLo a -D h -c j u", {"a", "h", "j"}},
      {"curl --trace t --output-dir d u", {"t", "d"}},
      {"curl -H 'X: -o' u", {}},
      {"curl -O https://h/p/.bashrc?x=1", {".bashrc"}},
      {"curl -sSLO https://h/a.sh --remote-name-all https://h/", {"a.sh"}},
      {"curl -e -O u", {}}, // -e takes the value -O
      {"script -q -c 'make' build.log", {"build.log"}},
      {"script --command make --log-out o.log", {"o.log"}},
      {"script -qT timing -t", {"timing"}},
      {"script -c x", {}},
      {"tar -cf a.tar --index-file=idx -g snap .", {"idx", "snap"}},
      {"rsync -a --log-file=l src/ dst/", {"l"}},
      {"git diff --output ~/o", {"~/o"}},
      {"git -C x log --output=o", {"o"}},
      {"git format-patch -o out HEAD~1", {"out"}},
      {"git archive --format=tar -o a.tar HEAD", {"a.tar"}},
      {"git bundle create b.bundle HEAD", {"b.bundle"}},
      {"git status --output=x", {}},
      {"vim -c 'w ~/.bashrc' x", {"~/.bashrc"}},
      {"vim -c '%s/a/b/' -c wq a b", {"a", "b"}},
      {"vim -c 'redir! > ~/o' x", {"~/o"}},
      {"vim x", {}},
  };
  for (const WriteCase& c : cases) {
    std::vector<std::string> words = velmo::guard::testing::line_words(c.line);
    const std::string name = words.front();
    words.erase(words.begin());
    EXPECT_EQ(option_writes(name, words), c.files) << c.line;
  }
}

// The editor's command texts: what goes to a shell, what is written, and what is code.
TEST(OptionCommands, EditorCommandTexts) {
  struct EditorCase {
    const char* text;
    std::vector<std::string> shell;
    std::vector<std::string> written = {};
    bool writes_edited = false;
  };
  const EditorCase cases[] = {
      {":!rm -rf ~", {"rm -rf ~"}},
      {"%!sort | uniq", {"sort | uniq"}}, // a filter takes the rest of the line, bars included
      {"r !id", {"id"}},
      {"r!id", {"id"}},
      {"r notes.txt | !id", {"id"}},
      {"w !sh", {"sh"}},
      {"w! ~/.bashrc", {}, {"~/.bashrc"}},
      {"w >> ~/.profile", {}, {"~/.profile"}},
      {"sav /etc/x | q", {}, {"/etc/x"}},
      {"x", {}, {}, true},
      {"wqa", {}, {}, true},
      {"silent! keepalt 1,$!cat", {"cat"}},
      {"g/x/!id", {"id"}},
      {"windo !id", {"id"}},
      {"exe '!id' | q", {"id"}},
      {"execute \"!\" . \"id\"", {"id"}},
      {"call system('id') | call systemlist(\"ls\")", {"id", "ls"}},
      {"let x = system(cmd)", {}},
      {"terminal ++close id", {"id"}},
      {"mksession! ~/.vimrc", {}, {"~/.vimrc"}},
      {"redir => var", {}},
      {"red", {}}, // :redo
      {"set nu | s/a/b/ | normal! x", {}},
  };
  for (const EditorCase& c : cases) {
    ExCommandUse use;
    scan_ex_commands(c.text, use);
    EXPECT_EQ(use.shell_commands, c.shell) << c.text;
    EXPECT_EQ(use.written_files, c.written) << c.text;
    EXPECT_EQ(use.writes_edited_files, c.writes_edited) << c.text;
  }
  ExCommandUse code;
  scan_ex_commands("py3 import os; os.system('id')", code);
  scan_ex_commands("lua os.execute('id')", code);
  const std::vector<std::pair<std::string, std::string>> expected = {{"python3", "import os; os.system('id')"},
                                                                    {"lua", "os.execute('id')"}};
  EXPECT_EQ(code.interpreter_code, expected);
}

} // namespace option_command_tests
} // namespace velmo::guard
