// The conversation of an llm_chat request, with what the program keeps for it: the memory
// context and the preference that turns it off.
#pragma once

#include "common/result.hpp"
#include "llm/conversation.hpp"

#include <filesystem>
#include <vector>

namespace velmo {

struct Memory;
class Settings;

// The memory context (none when the preferences turn memory off) and the options' system text,
// then the messages with their attachments read from `attachments_dir`. Blocks on files; fails
// with a Russian text.
[[nodiscard]] Result<LlmConversation> build_llm_chat_request(const std::vector<ChatMessage>& messages,
                                                             const ChatOptions& options,
                                                             const std::filesystem::path& attachments_dir,
                                                             Settings& settings, Memory& memory);

}  // namespace velmo
