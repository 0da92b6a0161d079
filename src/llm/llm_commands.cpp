// provider_models: the model list of a provider, answered on the call's reply channel.
#include "llm/llm_commands.hpp"

#include "llm/provider_models.hpp"

namespace velmo {

namespace {

// Takes the optional strings of a call, moves them into a ModelListQuery and passes that to
// provider_models along with the shared Providers and ProviderHttp state. Nothing is checked or
// defaulted on the way, so an omitted argument arrives there as an empty optional.
struct ProviderModelsArgs {
  std::optional<std::string> id;
  std::optional<std::string> format;
  std::optional<std::string> baseUrl;
  std::optional<std::string> apiKey;
  PageChannel reply;
};
VELMO_ARGS(ProviderModelsArgs, id, format, baseUrl, apiKey, reply)

}  // namespace

CommandList llm_commands() {
  return {
      reply_command<ProviderModelsArgs>("provider_models",
                                        [](const CommandCall& call, ProviderModelsArgs args) {
                                          // The handler owns its arguments by value, so their
                                          // strings can be moved out; the query carries no reply
                                          // channel.
                                          ModelListQuery query{.id = std::move(args.id),
                                                               .format = std::move(args.format),
                                                               .base_url = std::move(args.baseUrl),
                                                               .api_key = std::move(args.apiKey)};
                                          return provider_models(call.state<Providers>(), call.state<ProviderHttp>(),
                                                                 query);
                                        }),
  };
}

}  // namespace velmo
