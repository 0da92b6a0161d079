#include "agent/guard/environment_setup.hpp"

#include "agent/guard/segment_check.hpp"
#include "agent/guard/shell_parser.hpp"
#include "agent/guard/word_lists.hpp"

#include <array>
#include <span>
#include <vector>

namespace velmo::guard {

namespace {

using namespace std::string_view_literals;

// ssh-agent's options that take a value; any other word than an option would be a command for the
// agent to run, whose output is not known.
constexpr std::array kSshAgentValueOptions = {"-a"sv, "-E"sv, "-O"sv, "-P"sv, "-t"sv};

// What ssh-agent prints for the shell: Bourne shell lines by default and with -s, C shell lines
// with -c, and the lines that forget the agent with -k.
std::optional<std::string> ssh_agent_output(std::span<const ShellWord> args) {
  bool c_shell = false;
  bool kill = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i].text;
    if (arg.empty() || arg.front() != '-') return std::nullopt;
    if (is_one_of(std::string_view(arg), kSshAgentValueOptions)) ++i;
    if (arg == "-c") c_shell = true;
    if (arg == "-k") kill = true;
    if (arg == "-D" || arg == "-d") return std::nullopt; // stays in the foreground and prints no code
  }
  if (kill) return "unset SSH_AUTH_SOCK;\nunset SSH_AGENT_PID;\necho Agent pid 1 killed;\n";
  if (c_shell) return "setenv SSH_AUTH_SOCK /tmp/ssh-XXXXXXXXXX/agent.1;\nsetenv SSH_AGENT_PID 1;\necho Agent pid 1;\n";
  return "SSH_AUTH_SOCK=/tmp/ssh-XXXXXXXXXX/agent.1; export SSH_AUTH_SOCK;\n"
         "SSH_AGENT_PID=1; export SSH_AGENT_PID;\necho Agent pid 1;\n";
}

// The command inside a word that is one substitution and nothing else.
std::optional<std::string_view> substitution_command(std::string_view word) {
  if (word.starts_with("$(") && word.ends_with(')')) word = word.substr(2, word.size() - 3);
  else if (word.size() >= 2 && word.starts_with('`') && word.ends_with('`')) word = word.substr(1, word.size() - 2);
  else return std::nullopt;
  // Another substitution or a second command inside makes the output unknown.
  if (word.find_first_of("$`;&|<>()\n") != std::string_view::npos) return std::nullopt;
  return word;
}

} // namespace

std::optional<std::string> environment_setup_output(std::string_view word) {
  const auto command = substitution_command(word);
  if (!command) return std::nullopt;
  const std::vector<ShellWord> words = split_words(*command);
  if (words.empty() || base_name(words.front().text) != "ssh-agent") return std::nullopt;
  return ssh_agent_output(std::span(words).subspan(1));
}

} // namespace velmo::guard
