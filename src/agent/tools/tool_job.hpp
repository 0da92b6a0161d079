// A tool call whose work is one blocking job: run on the caller's thread with the call's stop.
#pragma once

#include "agent/tools/project_files.hpp"
#include "agent/tools/tool_result.hpp"

#include <stop_token>
#include <utility>

namespace velmo::tools {

// A tool's blocking job (a function of a stop token giving Result<ToolOutput>) run on the calling
// thread, which is one where blocking is allowed (a pool job must never wait for another), and
// stopped when `stop` is; every failure is an error result with the runtime's text. A call
// stopped before it starts runs nothing: a quick job could end before the stop reached it.
template <class F>
ToolOutput run_tool_job(F&& job, std::stop_token stop) {
  if (stop.stop_requested()) return tool_error_result(rt::Cancelled().what());
  auto outcome = rt::run_inline(std::forward<F>(job), stop);
  if (!outcome.ok()) return tool_error_result(outcome.error_text());
  return std::move(outcome).value();
}

}  // namespace velmo::tools
