// Stands in for the program when a test kills it: runs one hook command in the given project
// folder with no time limit worth the name.
#include "extensions/hook_runner.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: hook_host PROJECT COMMAND\n", stderr);
    return 2;
  }
  velmo::HookEntry entry{.event = "PreToolUse", .command = argv[2], .env = {}, .matcher = {}, .timeout = 3600};
  auto input = velmo::hook_input_json("PreToolUse", "c1", argv[1], nlohmann::json{{"tool_name", "Read"}});
  velmo::HookOutcome outcome = velmo::run_hook_command({entry}, input, argv[1], {});
  return outcome.deny ? 1 : 0;
}
