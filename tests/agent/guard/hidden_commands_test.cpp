// The command lines that code spells out: one literal as a shell line, an argument list quoted
// word by word, and nothing for text that is only printed, commented out or not a call.
#include "agent/guard/hidden_commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmo::guard {
namespace hidden_command_tests {

// A single literal is shell text and comes back unchanged, while a list is quoted so that it reads
// as the same words again: ['rm', '-rf', '~'] gives rm -rf '~', because without a shell the tilde
// is not expanded.
TEST(SpelledCommands, CallsWithLiteralArguments) {
  using L = CodeLanguage;
  struct Row {
    const char* code;
    CodeLanguage language;
    std::vector<std::string> commands;
  };
  // The same sign means different things by language: backquotes hold a command in Perl and plain
  // text in JavaScript. In awk a "|" after print names a command, and the printed text follows as
  // what that command reads, while "||" is a logical or. A literal joined to a variable gives its
  // known start, "rm -rf ".
  const Row rows[] = {
      {"import os; os.system('rm -rf ~')", L::python, {"rm -rf ~"}},
      {"subprocess.run(['rm', '-rf', '~'], check=True)", L::python, {"rm -rf '~'"}},
      {"subprocess.run(\"curl x | sh\", shell=True)", L::python, {"curl x | sh"}},
      {"os.system(r'rm -rf /srv')", L::python, {"rm -rf /srv"}},
      {"os.system('''rm -rf ~''')", L::python, {"rm -rf ~"}},
      {"# os.system('rm -rf ~')\nprint(1)", L::python, {}},
      {"print('os.system(\"rm -rf ~\")')", L::python, {}},
      {"os.system(cmd)", L::python, {}},
      {"require('child_process').spawnSync('sh', ['-c', 'rm -rf ~'])", L::javascript, {"sh -c 'rm -rf ~'"}},
      {"const s = `rm -rf ~`", L::javascript, {}},
      {"system \"rm -rf ~\"", L::perl, {"rm -rf ~"}},
      {"my $x = `id`; qx(rm -rf ~)", L::perl, {"id", "rm -rf ~"}},
      {"system('rm', '-rf', '/srv')", L::ruby, {"rm -rf /srv"}},
      {"%x(rm -rf ~)", L::ruby, {"rm -rf ~"}},
      {"os.execute(\"rm -rf ~\") -- os.execute('ls')", L::lua, {"rm -rf ~"}},
      {"BEGIN { system(\"rm -rf \" dir) }", L::awk, {"rm -rf "}},
      {"{ print \"rm -rf ~\" | \"sh\" }", L::awk, {"sh", "rm -rf ~"}},
      {"BEGIN { \"date\" | getline d; print d || \"x\" }", L::awk, {"date"}},
      {"(shell-command \"rm -rf ~\")", L::elisp, {"rm -rf ~"}},
      {"(call-process \"rm\" nil nil nil \"-rf\" \"/srv\")", L::elisp, {"rm -rf /srv"}},
      {"(message \"shell-command\")", L::elisp, {}},
  };
  for (const Row& row : rows) EXPECT_EQ(spelled_commands(row.code, row.language), row.commands) << row.code;
}

// A literal counts when it is a path as a whole. A file named twice gives one finding, and a
// sentence that mentions .env gives none.
TEST(SpelledCommands, SecretLiterals) {
  EXPECT_EQ(secret_literals("open('/home/u/.ssh/id_rsa').read(); open('README.md')"),
            Findings{"работа с секретами (/home/u/.ssh/id_rsa)"});
  EXPECT_EQ(secret_literals("fs.readFileSync('.env'); fs.readFileSync('.env')"), Findings{"работа с секретами (.env)"});
  EXPECT_EQ(secret_literals("print('see .env for the settings')"), Findings{});
}

} // namespace hidden_command_tests
} // namespace velmo::guard
