// The JSON body of a streamed chat request in the Anthropic Messages format or the
// OpenAI-compatible chat-completions format, with object members sorted by key.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace velmo {

struct LlmConversation;
struct ChatOptions;

// Reads tools, serverTools, maxTokens, temperature, toolChoiceNone and reasoning of the options.
// Never fails.
nlohmann::json build_request_body(const LlmConversation& conversation, bool anthropic, std::string_view model,
                                  const ChatOptions& options);

}  // namespace velmo
