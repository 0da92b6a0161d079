// Asking a provider for its models and reading the three usual shapes of their entries.
#include "llm/provider_models.hpp"

#include "common/ascii.hpp"
#include "common/read_json.hpp"
#include "common/unicode.hpp"
#include "llm/provider_error.hpp"
#include "providers/endpoints.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>

namespace velmo {

namespace {

using json = nlohmann::json;

// Counts accepted models: skipped entries do not use up the limit.
constexpr std::size_t kMaxModels = 2000;
constexpr auto kListTimeout = std::chrono::seconds(30);
// 64 MiB. A longer body is not read as JSON, so it ends in the same message as a body that is no
// list.
constexpr std::size_t kListJsonBytes = std::size_t{64} << 20;

// Models for embeddings, speech, images, moderation and the like, which cannot chat.
constexpr std::array<std::string_view, 14> kNotChatModels{"embed",     "whisper", "tts",  "transcribe", "dall-e",
                                                          "gpt-image", "imagen",  "veo-", "moderation", "realtime",
                                                          "babbage",   "davinci", "-ocr", "rerank"};

constexpr std::string_view kCheckStopped = "проверка остановлена";

constexpr std::string_view kNotAList = "провайдер прислал не список моделей — проверьте адрес API";

// The first member of `keys` that is a string with more than blanks, trimmed.
std::optional<std::string> first_text(const json& entry, std::initializer_list<const char*> keys) {
  // The order of `keys` is their precedence. A member that is missing, blank or not a string
  // passes the turn to the next key instead of ending the search.
  for (const char* key : keys) {
    auto found = entry.find(key);
    if (found == entry.end() || !found->is_string()) continue;
    std::string_view trimmed = trim_unicode(found->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

// `at` throws when a step of the pointer is missing, hence the `contains` check before it. A value
// that is not an array gives false, which lets callers probe one member for several shapes.
bool array_holds(const json& entry, const char* pointer, std::string_view word) {
  const json::json_pointer where(pointer);
  if (!entry.contains(where)) return false;
  const json& value = entry.at(where);
  return value.is_array() &&
         std::ranges::any_of(value, [&](const json& item) { return item.is_string() && item == word; });
}

// Takes a JSON true alone: the string "true" or the number 1 leaves the flag off.
bool is_true_at(const json& entry, const char* pointer) {
  const json::json_pointer where(pointer);
  return entry.contains(where) && entry.at(where).is_boolean() && entry.at(where).get<bool>();
}

// The words match anywhere in the id, so "Text-Embedding-3" is left out by "embed". Only the id is
// made small, so a word added to the table must be in small letters, and a very short one would
// also hide chat models that happen to contain it.
bool cannot_chat(std::string_view id) {
  const std::string lowered = ascii_lower(id);
  return std::ranges::any_of(kNotChatModels,
                             [&](std::string_view word) { return lowered.find(word) != std::string::npos; });
}

// Returns no closing punctuation, because the caller may append the waiting time and the
// provider's words. `key_sent` separates a refused key from a missing one under 401.
std::string status_text(int status, bool key_sent) {
  switch (status) {
    case 401: return key_sent ? "ключ не подошёл (401)" : "нужен ключ API (401)";
    case 403: return "нет доступа (403)";
    case 404: return "список моделей не найден (404) — проверьте адрес API или впишите модели вручную";
    case 429: return "слишком много запросов (429)";  // when to try again follows
    default: return fmt::format("провайдер ответил ошибкой {}", status);
  }
}

// Serves to compare two addresses, not to build one: " host/v1// " and "host/v1" come out equal,
// while a difference in letter case still counts. Blanks go first, since a trailing one would hide
// the slashes.
std::string strip_trailing_slashes(std::string_view text) {
  text = trim_unicode(text);
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

// Accepts a bare array or an object holding it under "data" or "models". An empty array is a
// success with no models; entries that give no model are skipped without failing the list.
Result<std::vector<ProviderModel>> read_model_list(std::string_view body) {
  auto read = read_json(body, JsonLimits{.max_bytes = kListJsonBytes});
  if (!read) return fail(std::string(kNotAList));
  const json* list = &read->value;
  if (list->is_object()) {
    // "data" wins whenever it is present, even if it is not an array; "models" is then not tried
    // and the answer is refused below.
    if (auto data = list->find("data"); data != list->end()) {
      list = &*data;
    } else if (auto models = list->find("models"); models != list->end()) {
      list = &*models;
    }
  }
  if (!list->is_array()) return fail(std::string(kNotAList));
  std::vector<ProviderModel> models;
  std::set<std::string, std::less<>> seen;
  for (const json& entry : *list) {
    if (models.size() == kMaxModels) break;
    if (auto model = model_capabilities(entry, seen)) models.push_back(std::move(*model));
  }
  return models;
}

}  // namespace

// `seen` must be the same set for all entries of one list. It changes only when a model is
// returned, so a rejected entry leaves no trace in it.
std::optional<ProviderModel> model_capabilities(const json& entry, std::set<std::string, std::less<>>& seen) {
  ProviderModel model;
  if (entry.is_string()) {
    model.id = std::string(trim_unicode(entry.get_ref<const std::string&>()));
    if (model.id.empty()) return std::nullopt;
  } else if (entry.is_object()) {
    // "name" is the last resort for the id. An entry with only "name": "x" gets the id "x" and, by
    // the comparison below, no separate display name.
    auto id = first_text(entry, {"id", "model", "name"});
    if (!id) return std::nullopt;
    model.id = std::move(*id);
    auto name = first_text(entry, {"display_name", "name"});
    if (name && *name != model.id) model.name = std::move(name);
    // "/capabilities" may be an array of words or an object of booleans; the two helpers cover one
    // shape each and answer false for the other.
    model.vision = array_holds(entry, "/architecture/input_modalities", "image") ||
                   array_holds(entry, "/capabilities", "vision") || is_true_at(entry, "/capabilities/vision");
    model.reasoning = array_holds(entry, "/supported_parameters", "reasoning") ||
                      array_holds(entry, "/capabilities", "thinking") || is_true_at(entry, "/capabilities/reasoning");
  } else {
    return std::nullopt;
  }
  // Of entries with equal ids the first one wins, with its name and flags. Ids are compared
  // exactly, so a different letter case makes another model.
  if (cannot_chat(model.id) || seen.contains(model.id)) return std::nullopt;
  seen.insert(model.id);
  return model;
}

Url models_url(const Url& address, ProviderFormat format) {
  if (format == ProviderFormat::openai) return join_url_path(address, "models");
  Url list = anthropic_messages_url(address, "models");
  // A query already in the address is kept: "a=1" becomes "a=1&limit=1000".
  std::string query = list.query ? *list.query + "&limit=1000" : "limit=1000";
  // If the new address cannot be built, the list is asked for without the limit.
  return url_with(list, list.path, query, list.fragment).value_or(list);
}

// Each value typed in the form overrides the stored one separately, and all checks run before
// anything is sent.
Result<std::vector<ProviderModel>> provider_models(Providers& store, const ProviderHttp& http,
                                                   const ModelListQuery& query, std::stop_token stop) {
  const auto id = non_empty_trimmed(query.id);
  const auto format_arg = non_empty_trimmed(query.format);
  const auto base_arg = non_empty_trimmed(query.base_url);
  const auto key_arg = non_empty_trimmed(query.api_key);

  std::optional<FoundProvider> stored;
  if (id) stored = TRY(find_provider(store, *id));
  const std::optional<std::string> format_name = format_arg ? format_arg
                                                 : stored   ? std::optional(stored->provider.format)
                                                            : std::nullopt;
  if (!format_name) return fail("укажите формат API");
  const std::optional<std::string> base = base_arg ? base_arg
                                          : stored ? std::optional(stored->provider.base_url)
                                                   : std::nullopt;
  if (!base) return fail("укажите адрес API");
  // A typed key goes to whatever address is in effect.
  std::optional<std::string> key = key_arg;
  // The stored key goes only to the address it was saved with.
  if (stored && !key && strip_trailing_slashes(stored->provider.base_url) == strip_trailing_slashes(*base))
    key = stored->key;

  // The format comes first because the address check, the list's path and the headers depend on
  // it.
  const ProviderFormat format = TRY(provider_format(*format_name));
  const Url address = TRY(validate_api_base(format, *base));
  // A missing key is no error here: the request is still made, and a 401 then says that a key is
  // needed.
  if (key) TRY(check_api_key(*key));

  const Url list_url = models_url(address, format);
  http::Request request{.method = "GET", .url = list_url.text};
  // This assigns the whole header list, so "Accept" has to be added after it.
  request.headers = TRY(provider_headers(list_url, format, key));
  request.headers.push_back(http::Header{.name = "Accept", .value = "application/json"});
  request.total_timeout = kListTimeout;
  if (stop.stop_requested()) return fail(std::string(kCheckStopped));
  auto response = provider_client(http, list_url).fetch(std::move(request), stop);
  if (!response) {
    // A stop during the request also arrives as a failed response; asking the token first keeps it
    // from being shown as a transport error.
    if (stop.stop_requested()) return fail(std::string(kCheckStopped));
    return fail(describe_request_error(list_url, response.error()));
  }

  const int status = response->head.status;
  if (status < 200 || status > 299) {
    // Masks the key in the quoted words. It does not fill `retry_after`, so the header is read
    // separately below.
    ProviderError said = provider_error_text(static_cast<std::uint16_t>(status), response->body, key);
    std::string text = status_text(status, key.has_value());
    // With "Retry-After: 150" the text becomes "слишком много запросов (429); повторите через 3
    // мин", as (150 + 59) / 60 is 3. Without a readable header `wait` stays empty and the hint
    // says a minute.
    if (status == 429) {
      std::optional<std::uint64_t> wait;
      if (auto header = response->head.header("Retry-After"))
        wait = retry_after_seconds(*header, std::chrono::system_clock::now());
      text += "; " + retry_hint(wait);
    }
    // The provider's words, often English, set apart from the Russian sentence.
    if (said.text) text += fmt::format(". Ответ провайдера: «{}»", *said.text);
    return fail(std::move(text));
  }
  return read_model_list(response->body);
}

}  // namespace velmo
