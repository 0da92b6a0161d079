// The agent core's shared state: the running turns and the background shell tasks.
#pragma once

#include "guarded/guarded.hpp"

#include <map>
#include <memory>
#include <string>

namespace velmo {

// One running turn and one background shell task; defined with the agent's turns and tools.
struct AgentRun;
struct BackgroundTask;

using BackgroundTasks = Guarded<std::map<std::string, std::shared_ptr<BackgroundTask>>>;

// The shared state object, registered at start with no run and every table empty.
struct Agent {
  // By task id; every turn receives the same registry.
  std::shared_ptr<BackgroundTasks> background_tasks = std::make_shared<BackgroundTasks>();
  // By chat id: at most one turn per chat.
  Guarded<std::map<std::string, std::shared_ptr<AgentRun>>> runs;
};

}  // namespace velmo
