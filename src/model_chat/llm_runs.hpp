// The model requests that the interface runs outside the agent (llm_chat), by request id.
#pragma once

#include "guarded/run_registry.hpp"
#include "runtime/task.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace desktop {
class AppHandle;
}

namespace velmo {

struct LlmRunChannel;
struct LlmSinkState;

// A registered run: the number of the llm_chat call that registered it and the run's task, which
// request_stop() aborts.
using LlmRun = RunEntry<rt::Task<void>>;

// The provider form's model-list checks by their check id, so that llm_cancel stops a check that
// waits on a silent server. A cancel that arrives before its check has registered is remembered
// (the latest kEarlyCancelsKept of them), and that check stops as it starts.
class ModelChecks {
 public:
  static constexpr std::size_t kEarlyCancelsKept = 64;

  // Registers the check and gives what stops it (stopped already after an early cancel); a check
  // registered under the id before is stopped.
  std::stop_token start(const std::string& id);
  // The check has ended: its entry goes, unless a newer check took the id.
  void finish(const std::string& id, const std::stop_token& token);
  void cancel(const std::string& id);

 private:
  std::mutex m_mutex;
  std::map<std::string, std::stop_source> m_running;
  std::deque<std::string> m_early;
};

// The shared state object: at most one run per request id. A new llm_chat under an id that is
// still running stops the older run; llm_cancel stops and removes it; a run's own end removes
// only its own entry.
class LlmRuns {
 public:
  BasicRunRegistry<rt::Task<void>>& runs() { return m_runs; }
  ModelChecks& checks() { return m_checks; }

 private:
  BasicRunRegistry<rt::Task<void>> m_runs;
  ModelChecks m_checks;
};

// Registers `task`, the run of the llm_chat call `request_id`, and has it closed by
// finish_llm_run as it ends; answers the call's number. A run registered under the id before is
// aborted and ends cancelled.
// `work` is kept until the closing event has gone out (the command's work ticket).
std::uint64_t start_llm_run(std::shared_ptr<LlmRuns> runs, const std::string& request_id, rt::Task<void> task,
                            std::shared_ptr<LlmRunChannel> channel, std::shared_ptr<void> work = {});

// Once the run's task has ended with `outcome`: removes its entry (unless a newer call took the
// id), and sends the closing event unless the run sent its final event itself: Error with the
// run's error text, Done "cancelled" after an abort, Error "ответ прервался: {}" after an
// unexpected failure.
void finish_llm_run(LlmRuns& runs, const std::string& request_id, std::uint64_t generation,
                    const rt::Outcome<void>& outcome, LlmRunChannel& channel);

// llm_cancel: aborts and removes the run or the model-list check under `request_id`, if there is
// one.
void llm_cancel(LlmRuns& runs, const std::string& request_id);

// The steps after an llm_chat request, however it ended: when the service refused the session,
// signs out, unless the stored login is no longer `login_token`, the one the request carried;
// when no final event went out, sends Done without a stop reason.
void after_llm_request(const desktop::AppHandle& app, LlmSinkState& sink, const std::optional<std::string>& login_token);

}  // namespace velmo
