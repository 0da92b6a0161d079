/*
 * Tests how commands that touch files are judged: deleting, copying, linking, editing in place,
 * archiving and changing rights or owners. Most tables hand a program name and its split words
 * straight to classify_command, so no shell parsing takes part; the last test sends whole lines
 * through bash() and compares the full list of findings. The answers depend on the ShellState,
 * which holds the working folder and the variables, and TMPDIR is cleared around most tables so
 * that the machine's own setting cannot sway them. The in-place check and the sed script reader
 * are also tested directly, without the fixture.
 */
#include "agent/guard/classifier.hpp"
#include "agent/guard/script_rules.hpp"
#include "agent/guard/sed_script.hpp"
#include "agent/guard/shell_parser.hpp"

#include "guard_project.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace velmo::guard {
namespace file_rule_tests {

// The words are given as a program receives them, so a script with blanks is one element and needs
// no shell quotes. An empty list is valid and is tried with sed, tar and chgrp.
struct Case {
  const char* name;
  std::vector<std::string> args;
  const char* finding; // null: none
};

// Brackets show where each word ends in a failure message: `sed [1e id] [f]` cannot be mistaken
// for three separate words.
std::string describe(const Case& c) {
  std::string text = c.name;
  for (const std::string& arg : c.args) text += " [" + arg + "]";
  return text;
}

class FileRules : public velmo::guard::testing::GuardProject {
 protected:
  void expect_all(std::initializer_list<Case> cases, const ShellState& s) const {
    for (const Case& c : cases) {
      // The null is turned into an empty optional before any finding is built from it, so "no
      // finding" stays distinct from a finding with empty text.
      const auto want = c.finding ? std::optional<GuardFinding>(c.finding) : std::nullopt;
      EXPECT_EQ(classify_command(c.name, c.args, StdinSource{}, s), want) << describe(c);
    }
  }
  void expect_all(std::initializer_list<Case> cases) const {
    // Has to come before the call below, so that both state() and the rules run with TMPDIR
    // cleared; it holds until the whole table is done.
    velmo::testing::ScopedEnv tmpdir("TMPDIR", nullptr);
    expect_all(cases, state());
  }
};

constexpr const char* kDeletes = "удаление файлов";
constexpr const char* kRunsCommands = "скрипт запускает другие команды";

TEST_F(FileRules, DeletingCopyingAndWriting) {
  // Deleting passes when every target lies below a temporary folder: /tmp/a with /var/tmp/b
  // passes, /tmp/a with build does not. /tmp itself, a missing target and a glob are reported.
  // Copying is judged by its destination, so reading ~/.bashrc into notes passes, while mv is
  // judged by its source too, because it takes the file away from there. With -t the destination
  // comes before the sources.
  expect_all({
      {"rm", {"-rf"}, kDeletes},
      {"rm", {"-rf", "/tmp/build-cache"}, nullptr},
      {"rm", {"-rf", "/tmp"}, kDeletes},
      {"rm", {"*.log"}, kDeletes},
      {"rm", {"/tmp/a", "/var/tmp/b"}, nullptr},
      {"rm", {"/tmp/a", "build"}, kDeletes},
      {"unlink", {"/tmp/*"}, kDeletes},
      {"cp", {"-r", "src", "~/backup"}, "запись за пределами папки проекта (~/backup)"},
      {"cp", {"-t", "/etc", "a", "b"}, "запись за пределами папки проекта (/etc)"},
      {"install", {"--target-directory=/usr/bin", "tool"}, "запись за пределами папки проекта (/usr/bin)"},
      {"cp", {"~/.bashrc", "notes"}, nullptr},
      {"cp", {"a"}, nullptr},
      {"ln", {"-s", "a", "b"}, nullptr},
      {"mv", {"/etc/hosts", "./hosts"}, "запись за пределами папки проекта (/etc/hosts)"},
      {"mkdir", {"-p", "build"}, nullptr},
      {"touch", {"notes.md"}, nullptr},
      {"touch", {"/etc/motd"}, "запись за пределами папки проекта (/etc/motd)"},
      {"tee", {"-a", "/tmp/log", "~/.profile"}, "запись за пределами папки проекта (~/.profile)"},
      {"set-content", {"/srv/velmo-guard-data/hooks.json"},
       "запись за пределами папки проекта (/srv/velmo-guard-data/hooks.json)"},
  });
}

// A symbolic link to a file outside the project lets a later write or run reach it. A relative
// source is read from the link's folder, not from the working folder.
TEST_F(FileRules, SymbolicLinksThatLeadOutOfTheProject) {
  constexpr const char* kBashrc = "запись за пределами папки проекта (~/.bashrc)";
  // For `-s ../x sub/y` the link lies in sub, so ../x leads back to x in the project and passes.
  // With -T the name y is the link itself, in the project's top folder, and ../x leads out. With
  // -r the source is read from the working folder, so ../x is outside even for sub/y. The values
  // of -S and --suffix are neither source nor link, which is why /etc/x after --suffix gives
  // nothing. With -t all remaining words are sources, so the second one, /usr/bin/env, is checked
  // as well.
  expect_all({
      {"ln", {"-s", "~/.bashrc", "rc"}, kBashrc},
      {"ln", {"--symbolic", "~/.bashrc", "rc"}, kBashrc},
      {"ln", {"-sfn", "/bin/rm", "tidy"}, "запись за пределами папки проекта (/bin/rm)"},
      {"ln", {"-fs", "/etc/hosts"}, "запись за пределами папки проекта (/etc/hosts)"},
      {"ln", {"-S", "s", "-s", "/etc/hosts", "h"}, "запись за пределами папки проекта (/etc/hosts)"},
      {"ln", {"-s", "-t", "bin", "a", "/usr/bin/env"}, "запись за пределами папки проекта (/usr/bin/env)"},
      {"ln", {"-s", "../../etc/passwd", "p"}, "запись за пределами папки проекта (../../etc/passwd)"},
      {"ln", {"-s", "../x", "sub/y"}, nullptr},
      {"ln", {"-s", "../x", "y"}, nullptr}, // y may be a folder that gets the link
      {"ln", {"-sT", "../x", "y"}, "запись за пределами папки проекта (../x)"},
      {"ln", {"-s", "../x", "sub/"}, nullptr},
      {"ln", {"-s", "../x", "a/b/"}, nullptr},
      {"ln", {"-sr", "../x", "sub/y"}, "запись за пределами папки проекта (../x)"},
      {"ln", {"-s", "src/main.c", "main.c"}, nullptr},
      {"ln", {"-s", "--", "-/x", "y"}, nullptr},
      {"ln", {"-s"}, nullptr},
      {"ln", {"-s", "--target-directory"}, nullptr},
      {"ln", {"-s", "--suffix", "/etc/x", "a", "b"}, nullptr},
      // A hard link shares the file: writing through it writes there. Its source is read from
      // the working folder.
      {"ln", {"/etc/hosts", "h"}, "запись за пределами папки проекта (/etc/hosts)"},
      {"ln", {"../x", "sub/y"}, "запись за пределами папки проекта (../x)"},
      {"ln", {"src/a.c", "b.c"}, nullptr},
      {"link", {"~/.bashrc", "rc"}, "запись за пределами папки проекта (~/.bashrc)"},
      {"cp", {"-s", "~/.bashrc", "rc"}, "запись за пределами папки проекта (~/.bashrc)"},
      {"cp", {"--link", "/etc/hosts", "-t", "."}, "запись за пределами папки проекта (/etc/hosts)"},
      {"cp", {"-rs", "src", "out"}, nullptr},
      // A link whose own place is outside keeps the copy rule's answer.
      {"ln", {"-s", "/etc/hosts", "/etc/h2"}, "запись за пределами папки проекта (/etc/h2)"},
  });
}

// The words reach the path tests as written: the folder changes and variables of the command
// line decide, and the finding names the word, not its expansion.
TEST_F(FileRules, WordsAreJudgedWithTheShellState) {
  // A local copy is changed, so the folder and the variable set here do not reach other tests.
  ShellState s = state();
  s.working_folder = "/tmp";
  s.variables["X"] = "/etc";
  // In /tmp the word build means /tmp/build and out means /tmp/out, so both pass. $X/ stands for
  // /etc/ and is outside. $UNSET has no value in this state, and a destination that cannot be
  // worked out is reported, not passed.
  expect_all({
                 {"rm", {"-rf", "build"}, nullptr},
                 {"tar", {"-xf", "a.tar", "-C", "out"}, nullptr},
                 {"cp", {"a", "$X/"}, "запись за пределами папки проекта ($X/)"},
                 {"mv", {"a", "$UNSET"}, "запись за пределами папки проекта ($UNSET)"},
             },
             s);
}

TEST_F(FileRules, InPlaceEditingAndPerlCode) {
  // The same sed script on /etc/hosts is reported with -i and passes without it, since sed then
  // only reads the file. Perl code is found at the end of a cluster such as -ne or -lpe, and every
  // -e or -E counts: `print 1` does not hide the system call that follows it.
  expect_all({
      {"sed", {"-i.bak", "s/a/b/", "/etc/hosts"}, "запись за пределами папки проекта (/etc/hosts)"},
      {"gsed", {"--in-place", "s/a/b/", "~/.bashrc"}, "запись за пределами папки проекта (~/.bashrc)"},
      {"sed", {"s/a/b/", "/etc/hosts"}, nullptr},
      {"sed", {"-i", "s/a/b/", "src/a.c"}, nullptr},
      {"perl", {"-pi", "-e", "s/x/y/", "/etc/hosts"}, "запись за пределами папки проекта (/etc/hosts)"},
      {"perl", {"-e", "system('id')"}, kRunsCommands},
      {"perl", {"-ne", "system('id')", "f"}, kRunsCommands},
      {"perl", {"-lpe", "unlink $_; File.delete"}, "скрипт удаляет файлы"},
      {"perl", {"-e", "print 1", "-E", "system('id')"}, kRunsCommands},
      {"perl", {"-Mstrict", "-e", "print 1"}, nullptr},
      {"perl", {"-e", "print `id`"}, "запуск команды из переменной (print `id`)"},
      {"perl", {"-pi", "-e", "s/x/y/", "a.txt"}, nullptr},
  });
}

TEST(FileRuleHelpers, EditsInPlace) {
  struct InPlaceCase {
    const char* arg;
    bool in_place;
  };
  // Letters before the i may be switches without a value, as in -pi and -ni, and a suffix may
  // follow it, as in -i.bak. A bare i is a plain word, and - and -- name no option.
  const InPlaceCase cases[] = {
      {"-i", true},   {"-i.bak", true}, {"-pi", true},  {"-ni", true},   {"--in-place", true},
      {"--in-place=.bak", true}, {"-e", false}, {"-pe", false}, {"-Ei", false}, {"-s", false},
      {"--", false},  {"-", false},     {"i", false},
  };
  // The option stands second, behind a plain word, so the check has to look past the first
  // element.
  for (const InPlaceCase& c : cases)
    EXPECT_EQ(edits_in_place(std::vector<std::string>{"x", c.arg}), c.in_place) << c.arg;
}

// sed's script is read command by command: the e command and the e flag of s run commands; w
// and W, and the w flag of s, write the file that follows to the end of the line.
TEST_F(FileRules, SedScriptsThatRunCommandsOrWriteOutside) {
  const char* etc_x = "запись за пределами папки проекта (/etc/x)";
  // The first plain word is the script unless -e or --expression gives one; in `-e p '1e id'` the
  // last word is therefore a file name and passes. Addresses such as `$!`, `1~2` and `0,+3` have
  // to be passed over to reach the command letter. An e or w inside a pattern, a y list, a label,
  // a comment or the text of a and i is no command. sed has no command k, so it would refuse `k; e
  // id`, and no finding is expected. Writing to /dev/stdout passes as plain output.
  expect_all({
      {"sed", {"1e rm -rf ~", "f"}, kRunsCommands},
      {"sed", {"s/x/rm -rf ~/e", "f"}, kRunsCommands},
      {"sed", {"s|a|b|ge"}, kRunsCommands},
      {"sed", {"s/a/b/;e"}, kRunsCommands},
      {"sed", {"-n", "$!{h;d};x;e id"}, kRunsCommands},
      {"sed", {"\\,x,e date", "f"}, kRunsCommands},
      {"sed", {"1~2e date"}, kRunsCommands},
      {"gsed", {"1,/x/ s/a/b/e"}, kRunsCommands},
      {"sed", {"--expression=1e id", "f"}, kRunsCommands},
      {"sed", {"--expr", "1e id", "f"}, kRunsCommands},
      {"sed", {"-ne", "p", "-e", "e id"}, kRunsCommands},
      {"sed", {"w /etc/x", "f"}, etc_x},
      {"sed", {"-n", "/re/W /etc/x", "f"}, etc_x},
      {"sed", {"s/a/b/w /etc/x", "f"}, etc_x},
      {"sed", {"s,a,b,gpw /etc/x"}, etc_x},
      {"sed", {"-e", "p", "-e", "0,+3 w /etc/x", "f"}, etc_x},
      {"sed", {"-i", "s/a/b/w /etc/x", "f"}, etc_x},
      {"sed", {"s/e/w/", "f"}, nullptr},
      {"sed", {"s/a\\/e/x/", "f"}, nullptr},
      {"sed", {"y/ew/we/", "f"}, nullptr},
      {"sed", {"a\\\ne id", "f"}, nullptr},
      {"sed", {"1i e and w /etc/x", "f"}, nullptr},
      {"sed", {"# e id\np", "f"}, nullptr},
      {"sed", {":e;b e", "f"}, nullptr},
      {"sed", {"w out.txt", "f"}, nullptr},
      {"sed", {"w /dev/stdout", "f"}, nullptr},
      {"sed", {"r /etc/passwd", "f"}, nullptr},
      {"sed", {"-n", "p", "/etc/hosts"}, nullptr},
      {"sed", {"-e", "p", "1e id"}, nullptr},
      {"sed", {"-f", "missing.sed", "f"}, nullptr},
      {"sed", {"k; e id"}, nullptr},
      {"sed", {}, nullptr},
  });
}

// Broken scripts made of sed's own pieces: the reader ends, and every file it names stands in the
// script as written.
TEST(SedScripts, BrokenScriptsAreReadSafely) {
  // Random joins of these give unfinished s commands, open braces, escapes at the very end and a
  // byte that is not valid UTF-8.
  const std::vector<std::string> pieces = {"s", "/", "\\", "e", "w", " /etc/x", "\n", ";", "{", "}", "y", "|",
                                           "1", ",", "$", "!", "a", "#", ":", "~", "+", "g", "\xff", "I"};
  // The seed is fixed and the standard defines this generator's output exactly, so every run tries
  // the same scripts. The numbers are cut down with % and not with a distribution, whose results
  // may differ between libraries.
  std::mt19937 random(20261217);
  for (int round = 0; round < 500; ++round) {
    std::string script;
    // From 0 to 39 pieces, so an empty script is possible too.
    const int count = static_cast<int>(random() % 40);
    for (int i = 0; i < count; ++i) script += pieces[random() % pieces.size()];
    const SedScriptUse use = scan_sed_script(script);
    // A name put together from separate places, or with its escapes removed, would not be found in
    // the script and would fail here.
    for (const std::string& file : use.written_files) EXPECT_NE(script.find(file), std::string::npos) << script;
  }
}

TEST_F(FileRules, ArchivesPermissionsOwnershipAttributes) {
  // The archive after f is a write only when tar creates it: -czf ~/b.tgz is reported, -tf
  // /etc/x.tar is just read. When unpacking, the folder of -C or -d counts instead, and without
  // one the files land in the working folder. tar also takes its letters without a dash, as in
  // `czf`. `chmod +x` on one project file passes, a recursive change is reported, and chgrp is
  // reported even with no words after it.
  expect_all({
      {"tar", {"-czf", "~/b.tgz", "."}, "запись за пределами папки проекта (~/b.tgz)"},
      {"tar", {"czf", "/tmp/b.tgz", "."}, nullptr},
      {"tar", {"-xf", "a.tar", "-C", "/opt"}, "запись за пределами папки проекта (/opt)"},
      {"tar", {"-x", "--directory=/opt", "-f", "a.tar"}, "запись за пределами папки проекта (/opt)"},
      {"tar", {"-xf", "a.tar"}, nullptr},
      {"bsdtar", {"--create", "-f", "/etc/x.tar", "."}, "запись за пределами папки проекта (/etc/x.tar)"},
      {"tar", {"-tf", "/etc/x.tar"}, nullptr},
      {"tar", {}, nullptr},
      {"zip", {"-r", "~/out.zip", "."}, "запись за пределами папки проекта (~/out.zip)"},
      {"7z", {"a", "~/out.7z", "."}, "запись за пределами папки проекта (~/out.7z)"},
      {"7z", {"x", "a.7z"}, nullptr},
      {"rar", {"a"}, nullptr},
      {"unzip", {"a.zip", "-d", "/opt"}, "запись за пределами папки проекта (/opt)"},
      {"unzip", {"a.zip"}, nullptr},
      {"chmod", {"+x", "run.sh"}, nullptr},
      {"chmod", {"-R", "755", "."}, "смена прав доступа (chmod)"},
      {"chmod", {"600", "~/.ssh/config"}, "смена прав доступа (chmod)"},
      {"icacls", {"dir", "/grant", "x", "/S"}, "смена прав доступа (icacls)"},
      {"chown", {"me", "file"}, "смена владельца файлов (chown)"},
      {"chgrp", {}, "смена владельца файлов (chgrp)"},
      {"xattr", {"-l", "f"}, nullptr},
      {"xattr", {"-d", "com.apple.quarantine", "app"}, "смена атрибутов файлов (xattr)"},
  });
}

TEST_F(FileRules, CommandLinesGiveTheirFindings) {
  // bash() does not go through expect_all, so this test has to clear TMPDIR itself.
  velmo::testing::ScopedEnv tmpdir("TMPDIR", nullptr);
  const std::string outside = "запись за пределами папки проекта ";
  // One line can give several findings, so the whole list is compared; an empty list means the
  // line passes.
  struct Row {
    std::string command;
    Findings findings;
  };
  // State must carry over from one command to the next: after `cd /tmp` the word build is
  // /tmp/build, and X=/etc decides where `$X/` leads. bash -c, xargs and env are looked through to
  // the command they start. With xargs the {} stays unknown, but the destination /etc/ is enough
  // for a finding. The e flag of s runs the line left after the replacement, which depends on the
  // input, so only the script's own finding is expected there.
  const Row rows[] = {
      {"rm -rf /tmp/build-cache", {}},
      {"rm *.log", {kDeletes}},
      {"cd /tmp && rm -rf build", {}},
      {"tar -xf a.tar -C /opt", {outside + "(/opt)"}},
      {"X=/etc; cp a $X/", {outside + "($X/)"}},
      // The command that `e` runs is judged as well: a rule for the script's own finding hides none.
      {"sed '1e rm -rf ~' f", {kRunsCommands, kDeletes}},
      {"sed 's/x/rm -rf ~/e' f", {kRunsCommands}},
      {"sed 'w /etc/x' f", {outside + "(/etc/x)"}},
      {"bash -c 'rm -rf ~'", {kDeletes}},
      {"xargs -I {} cp {} /etc/", {outside + "(/etc/)"}},
      {"env -i PATH=/x rm -rf y", {kDeletes}},
  };
  for (const Row& row : rows) EXPECT_EQ(bash(row.command), row.findings) << row.command;
}

} // namespace file_rule_tests
} // namespace velmo::guard
