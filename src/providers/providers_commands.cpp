// providers_list, provider_save and provider_delete.
#include "providers/providers_commands.hpp"

#include "providers/providers.hpp"

#include <nlohmann/json.hpp>

namespace velmo {

namespace {

// Connects three interface commands to the provider store: each handler takes the shared Providers
// state from its call, passes the arguments on and returns the store function's result unchanged.
struct ProviderSaveArgs {
  Provider provider;
  std::optional<std::string> apiKey;
};
VELMO_ARGS(ProviderSaveArgs, provider, apiKey)

struct ProviderDeleteArgs {
  std::string id;
};
VELMO_ARGS(ProviderDeleteArgs, id)

}  // namespace

CommandList providers_commands() {
  return {
      async_command("providers_list", [](const CommandCall& call) { return providers_list(call.state<Providers>()); }),
      async_command<ProviderSaveArgs>("provider_save",
                                      [](const CommandCall& call, ProviderSaveArgs args) {
                                        // The provider is moved because provider_save takes it by
                                        // value. The key is passed on as an optional, since
                                        // replacing an absent one with an empty string would
                                        // delete the stored key.
                                        return provider_save(call.state<Providers>(), std::move(args.provider),
                                                             args.apiKey);
                                      }),
      async_command<ProviderDeleteArgs>("provider_delete",
                                        [](const CommandCall& call, ProviderDeleteArgs args) {
                                          return provider_delete(call.state<Providers>(), args.id);
                                        }),
  };
}

}  // namespace velmo
