// The model route of chat titles: one short request to the chat's own model through the shared
// request procedure, its visible text collected.
#include "titles/chat_title.hpp"

#include "common/unicode.hpp"
#include "desktop/app_handle.hpp"
#include "llm/conversation.hpp"
#include "llm/model_request.hpp"
#include "llm/provider_http.hpp"
#include "llm/request_body.hpp"
#include "model_chat/reply_sinks.hpp"
#include "model_chat/resolve_provider.hpp"

#include <nlohmann/json.hpp>

namespace velmo {

// Asks the chat's own model for a title and waits for the answer. The provider is resolved first,
// then a conversation of one user message and the title instruction is turned into a request body
// in the provider's format. Stream events go through a callback into a local collector, and
// title_from_model_reply judges what was collected. Failures before the request leave through TRY;
// those during it are read from the collector.
Result<std::string> model_chat_title(const desktop::AppHandle& app, std::string_view provider_id, std::string_view model,
                                     std::string_view text, std::span<const TitleFile> files) {
  const ResolvedProvider provider = TRY(resolve_provider(app, provider_id));
  const std::vector<ChatMessage> messages = {ChatMessage{"user", model_title_prompt(text, files), {}, {}}};
  // The attachment callback answers with success and no content, so files reach the model only as
  // the names and kinds written into the prompt.
  const LlmConversation conversation = TRY(build_conversation(
      messages, std::string(title_system_instruction),
      [](const Attachment&) -> Result<std::optional<std::string>> { return std::optional<std::string>(); }));
  ChatOptions options;
  options.maxTokens = kTitleMaxTokens;
  nlohmann::json body = build_request_body(conversation, provider.format == ProviderFormat::anthropic,
                                           trim_unicode(model), options);

  // The callback below holds a reference to this collector, so it must be declared before the
  // request and outlive it.
  ReplyCollector collector = reply_collector(provider.key);
  ModelRequest request = model_request(
      app.state<ProviderHttp>(), provider, body,
      [&collector](StreamEvent&& event) {
        collect_reply_text(collector, std::move(event));
        return true;
      },
      app.state_or_default<ModelRequestTimings>());
  send_model_request(request, {});
  // Both the text and the last error are handed over, since a title may be usable despite an
  // error.
  return title_from_model_reply(collector.text, collector.error, text);
}

}  // namespace velmo
