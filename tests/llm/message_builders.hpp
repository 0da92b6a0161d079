// Provider messages written briefly in tests.
#pragma once

#include "llm/conversation.hpp"

namespace velmo::testing {

inline LlmMessage user(std::vector<ContentBlock> blocks) { return {LlmRole::user, std::move(blocks)}; }
inline LlmMessage assistant(std::vector<ContentBlock> blocks) { return {LlmRole::assistant, std::move(blocks)}; }

}  // namespace velmo::testing
