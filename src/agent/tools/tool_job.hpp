// A tool call whose work is one blocking job: run on the pool, stopped with the call, awaited.
#pragma once

#include "agent/tools/project_files.hpp"
#include "agent/tools/tool_result.hpp"

#include <stop_token>
#include <string>
#include <utility>

namespace velmo::tools {

// A tool's blocking job (a function of a stop token giving Result<ToolOutput>) run on the pool
// for blocking jobs, stopped when `stop` is, and waited for; every failure is an error result.
// A call stopped before it starts runs nothing: a quick job could end before the stop reached it.
template <class F>
ToolOutput run_tool_job(std::string name, F&& job, std::stop_token stop) {
  if (stop.stop_requested()) return tool_error_result(rt::Cancelled().what());
  auto task = rt::spawn(std::move(name), std::forward<F>(job));
  std::stop_callback forward(stop, [task]() mutable { task.request_stop(); });
  auto output = await_job(std::move(task));
  if (!output) return tool_error_result(output.error());
  return std::move(*output);
}

}  // namespace velmo::tools
