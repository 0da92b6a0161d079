// The model requests that the interface runs outside the agent, by request id.
#pragma once

#include "guarded/guarded.hpp"

#include <map>
#include <memory>
#include <string>

namespace velmo {

// One running request; defined with the requests themselves.
struct LlmRun;

// The shared state object.
struct LlmRuns {
  Guarded<std::map<std::string, std::shared_ptr<LlmRun>>> runs;
};

}  // namespace velmo
