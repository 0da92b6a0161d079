// The model requests that the interface runs outside the agent (llm_chat), by request id.
#pragma once

#include "guarded/run_registry.hpp"

namespace velmo {

// The shared state object: at most one run per request id. A new llm_chat under an id that is
// still running stops the older run; llm_cancel stops and removes it; a run's own end removes
// only its own entry.
class LlmRuns {
 public:
  RunRegistry& runs() { return m_runs; }

 private:
  RunRegistry m_runs;
};

}  // namespace velmo
