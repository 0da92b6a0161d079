// The conversation of an llm_chat request: the memory and the preferences, then the one calling
// order of the model client.
#include "model_chat/chat_conversation.hpp"

#include "localchats/attachments.hpp"
#include "memory/memory_context.hpp"
#include "settings/settings.hpp"

namespace velmo {

Result<LlmConversation> build_llm_chat_request(const std::vector<ChatMessage>& messages, const ChatOptions& options,
                                               const std::filesystem::path& attachments_dir, Settings& settings,
                                               Memory& memory) {
  // With memory off nothing of it goes to the provider: neither the notes nor the about-me text.
  const Prefs prefs = settings_load(settings);
  std::optional<std::string> memory_text = prefs.memory ? memory_context(memory, true) : std::nullopt;
  std::optional<std::string> system = join_system_parts(memory_text, options.system);
  SnapshotRead read = [&attachments_dir](const Attachment& attachment) {
    return read_attachment_for_model(attachments_dir, attachment);
  };
  return build_conversation(messages, std::move(system), read);
}

}  // namespace velmo
