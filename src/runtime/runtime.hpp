// The thread-and-stop-token runtime: tasks, stoppable waits, sync primitives, child processes.
#pragma once

#include "runtime/process.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "runtime/unique_fd.hpp"
#include "runtime/wait.hpp"
