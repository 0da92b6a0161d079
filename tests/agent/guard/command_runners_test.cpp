#include "agent/guard/command_runners.hpp"

#include "classify_line.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmo::guard {
namespace command_runner_tests {

struct Case {
  const char* line; // the runner first; quotes group words
  std::optional<std::string> command; // the words from the command on, joined; none: no command
  std::optional<std::string> line_text = std::nullopt; // the command line handed to a shell
  std::optional<std::string> folder = std::nullopt;
};

std::optional<std::string> joined_from(const std::vector<std::string>& words, std::size_t at) {
  if (at >= words.size()) return std::nullopt;
  std::string text;
  for (std::size_t i = at; i < words.size(); ++i) text += (text.empty() ? "" : " ") + words[i];
  return text;
}

// Where each runner's options end, as the program itself reads them: clusters with a value
// letter, shortened long options, the words before the command, and the forms that start none.
TEST(CommandRunners, TheCommandAfterTheOptions) {
  const Case cases[] = {
      {"env -iu HOME rm -rf x", "rm -rf x"},
      {"env - rm x", "rm x"},
      {"env --unset PATH --ch=/ rm x", "rm x", std::nullopt, "/"},
      {"env -C ~ tee .bashrc", "tee .bashrc", std::nullopt, "~"},
      {"env -S 'rm -rf ~' x", std::nullopt, "rm -rf ~ x"},
      {"env --split-string='rm -rf ~'", std::nullopt, "rm -rf ~"},
      {"env FOO=1 rm x", "FOO=1 rm x"}, // the assignments are the caller's to pass over
      {"nice --adjustment 5 rm x", "rm x"},
      {"nice -10 rm x", "rm x"},
      {"stdbuf --output L rm x", "rm x"},
      {"stdbuf -oL rm x", "rm x"},
      {"timeout -k5 10 rm x", "rm x"},
      {"timeout --sig KILL 10 rm x", "rm x"},
      {"timeout 10 -k 5 rm x", "-k 5 rm x"}, // timeout stops at its duration
      {"nohup -- rm x", "rm x"},
      {"setsid -w rm x", "rm x"},
      {"flock -w 3 /tmp/l rm x", "rm x"},
      {"flock /tmp/l -c 'rm -rf ~'", std::nullopt, "rm -rf ~"},
      {"flock 9", std::nullopt},
      {"watch -n1 'rm -rf ~'", std::nullopt, "rm -rf ~"},
      {"watch -x rm x", "rm x"},
      {"chroot / rm x", "rm x", std::nullopt, "/"},
      {"chroot --userspec=1:1 --skip-chdir /srv/r rm x", "rm x"},
      {"chroot /srv/r", std::nullopt},
      {"unshare -rw /tmp rm x", "rm x", std::nullopt, "/tmp"},
      {"unshare --map-user=0 -R /srv/r rm x", "rm x", std::nullopt, "/srv/r"},
      {"systemd-run --user --on-active=30 rm x", "rm x", std::nullopt, "~"},
      {"systemd-run -p MemoryMax=1G rm x", "rm x", std::nullopt, "/"},
      {"systemd-run --scope rm x", "rm x"},
      {"systemd-run -d --user rm x", "rm x"},
      {"systemd-run --working-directory=/etc rm x", "rm x", std::nullopt, "/etc"},
      {"systemd-run -S", std::nullopt},
      {"taskset 0x1 rm x", "rm x"},
      {"taskset -p 1 123", std::nullopt},
      {"chrt -o 0 rm x", "rm x"},
      {"chrt -m", std::nullopt},
      {"ionice -c3 rm x", "rm x"},
      {"ionice -c3 -p 123", std::nullopt},
      {"/usr/bin/env rm x", "rm x"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = velmo::guard::testing::line_words(c.line);
    const std::string runner = words.front();
    words.erase(words.begin());
    const auto call = read_runner_call(runner, words);
    ASSERT_TRUE(call) << c.line;
    EXPECT_EQ(call->line, c.line_text) << c.line;
    if (!c.line_text) {
      EXPECT_EQ(joined_from(words, call->command_at), c.command) << c.line;
    }
    if (c.command) {
      EXPECT_EQ(call->folder, c.folder) << c.line;
    }
  }
  EXPECT_FALSE(read_runner_call("sudo", std::vector<std::string>{"rm"}));
  EXPECT_FALSE(read_runner_call("envy", std::vector<std::string>{"rm"}));
}

} // namespace command_runner_tests
} // namespace velmo::guard
