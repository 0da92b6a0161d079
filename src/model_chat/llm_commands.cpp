// provider_models: the model list of a provider, answered on the call's reply channel;
// llm_chat: a streamed chat request whose events go to the call's onEvent channel;
// llm_cancel: stops an llm_chat run.
#include "model_chat/llm_commands.hpp"

#include "llm/provider_models.hpp"
#include "model_chat/llm_chat.hpp"
#include "model_chat/llm_runs.hpp"

namespace velmo {

namespace {

struct ProviderModelsArgs {
  std::optional<std::string> id;
  std::optional<std::string> format;
  std::optional<std::string> baseUrl;
  std::optional<std::string> apiKey;
  std::optional<std::string> checkId;  // names the check for llm_cancel
  PageChannel reply;
};
VELMO_ARGS(ProviderModelsArgs, id, format, baseUrl, apiKey, checkId, reply)

// The model list, stopped by llm_cancel under the check's id while it waits.
Result<std::vector<ProviderModel>> checked_models(const CommandCall& call, const ModelListQuery& query,
                                                  const std::optional<std::string>& check_id) {
  if (!check_id) return provider_models(call.state<Providers>(), call.state<ProviderHttp>(), query);
  auto& checks = call.state<LlmRuns>().checks();
  const std::stop_token stop = checks.start(*check_id);
  auto models = provider_models(call.state<Providers>(), call.state<ProviderHttp>(), query, stop);
  checks.finish(*check_id, stop);
  return models;
}

struct LlmChatArgs {
  std::string requestId;
  std::string providerId;
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<ChatOptions> options;
  PageChannel onEvent;
};
VELMO_ARGS(LlmChatArgs, requestId, providerId, model, messages, options, onEvent)

struct LlmCancelArgs {
  std::string requestId;
};
VELMO_ARGS(LlmCancelArgs, requestId)

}  // namespace

CommandList llm_commands() {
  return {
      reply_command<ProviderModelsArgs>("provider_models",
                                        [](const CommandCall& call, ProviderModelsArgs args) {
                                          ModelListQuery query{.id = std::move(args.id),
                                                               .format = std::move(args.format),
                                                               .base_url = std::move(args.baseUrl),
                                                               .api_key = std::move(args.apiKey)};
                                          return checked_models(call, query, args.checkId);
                                        }),
      // Answers null once the run is registered; everything else arrives on onEvent.
      async_command<LlmChatArgs>("llm_chat",
                                 [](const CommandCall& call, LlmChatArgs args) -> Result<std::nullptr_t> {
                                   LlmChatRequest request{.request_id = std::move(args.requestId),
                                                          .provider_id = std::move(args.providerId),
                                                          .model = std::move(args.model),
                                                          .messages = std::move(args.messages),
                                                          .options = std::move(args.options).value_or(ChatOptions{})};
                                   TRY(llm_chat(call.app(), std::move(request), std::move(args.onEvent),
                                                call.work_ticket()));
                                   return nullptr;
                                 }),
      // Answers null whether or not a run had the id.
      sync_command<LlmCancelArgs>("llm_cancel",
                                  [](const CommandCall& call, LlmCancelArgs args) {
                                    llm_cancel(call.state<LlmRuns>(), args.requestId);
                                    return nullptr;
                                  }),
  };
}

}  // namespace velmo
