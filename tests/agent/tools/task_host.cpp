// Stands in for the program when a test kills it: starts one background Bash command in a
// folder, the way a reply does, and writes the task's output to its standard output as it comes,
// until it is killed.
#include "agent/tools/background_tasks.hpp"

#include "agent/tools/tool_result.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

#include <unistd.h>

int main(int argc, char** argv) {
  using namespace velmo;
  if (argc != 3) {
    std::fputs("usage: agent_tools_task_host FOLDER COMMAND\n", stderr);
    return 2;
  }
  BackgroundTasks reply, running;
  tools::ToolOutput started = tools::start_background_bash(argv[2], argv[1], reply, &running);
  if (started.is_error) {
    std::fprintf(stderr, "%s\n", started.text.c_str());
    return 1;
  }
  auto task = tools::find_background_task(reply, started.meta["background"].get<std::string>());
  for (;;) {
    {
      std::unique_lock lock(task->mutex);
      task->changed.wait(lock, [&] { return task->output.size() > task->read_mark || task->exit_code; });
      if (task->output.size() <= task->read_mark) break;
    }
    std::string text = tools::take_task_output(*task).text;
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  for (;;) ::pause();
}
