// The model list of a provider, for the provider form: asked of the provider's API for a stored
// provider or for what the user typed, with the flags read from each entry and the models that
// cannot chat left out.
#pragma once

#include "common/result.hpp"
#include "llm/provider_http.hpp"
#include "providers/provider.hpp"
#include "providers/providers.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace velmo {

// The request: a stored provider's id and what the form holds. A blank text counts as not given.
struct ModelListQuery {
  std::optional<std::string> id;
  std::optional<std::string> format;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
};

// The models the provider lists, in its order, at most 2000. The stored key is used only for the
// address it was saved with. Fails with the store's, the checks', the transport's or the
// provider's message, or "провайдер прислал не список моделей — проверьте адрес API"; a stop
// ends the request at once with "проверка остановлена".
[[nodiscard]] Result<std::vector<ProviderModel>> provider_models(Providers& store, const ProviderHttp& http,
                                                                 const ModelListQuery& query,
                                                                 std::stop_token stop = {});

// The model of one entry of a list (a string, or an object with "id", "model" or "name"); none
// for an entry without an id, one whose id names a model that cannot chat, or an id already in
// `seen`, which takes the id of every model given out.
std::optional<ProviderModel> model_capabilities(const nlohmann::json& entry, std::set<std::string, std::less<>>& seen);

// Where the list is asked: the base path and "models" (Anthropic: under "v1", with "limit=1000").
Url models_url(const Url& address, ProviderFormat format);

}  // namespace velmo
