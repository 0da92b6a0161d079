// The provider store: the file, its checks, and the keys kept in step with it.
#include "providers/providers.hpp"

#include "common/read_json.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "credentials/credentials.hpp"
#include "providers/endpoints.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace velmo {

namespace {

// Keeps the provider list in one JSON file and the API keys in the credentials, joined by provider
// id. Each operation on the store takes its lock, reads the list afresh and, when it changes
// something, writes the whole list back before it touches the keys. provider_save runs its input
// checks ahead of the lock, so rejected input costs no file access. The list and the keys are two
// separate writes, and their order decides what a failure halfway leaves behind.
constexpr std::size_t kNameChars = 80;
// Over-long text is treated differently by field: the template, key URL and model name are cut to
// their limit, a provider name fails the save, and a model with too long an id is dropped.
constexpr std::size_t kTemplateChars = 64;
constexpr std::size_t kKeyUrlChars = 500;
constexpr std::size_t kModelChars = 200;
constexpr std::size_t kMaxModels = 2000;

// What the file held; a file that had to be set aside holds nothing.
struct StoreRead {
  std::vector<Provider> providers;
};

// All or nothing: one unreadable record rejects the whole text. A partial list would look complete
// to provider_save, which would then write the file back without the skipped records.
std::optional<std::vector<Provider>> parse_providers(std::string_view text) {
  auto read = read_json(text, JsonLimits{.max_bytes = kStateFileMaxBytes});
  if (!read || !read->value.is_array()) return std::nullopt;
  std::vector<Provider> providers;
  providers.reserve(read->value.size());
  for (const nlohmann::json& element : read->value) {
    auto provider = read_record(element, std::type_identity<Provider>{});
    if (!provider) return std::nullopt;
    providers.push_back(std::move(*provider));
  }
  return providers;
}

// A read error has to fail and not count as an empty store, or the next save would replace a file
// that may be intact with a list of one provider.
Result<StoreRead> read_store(const JsonFile& file) {
  auto bytes = read_stored_file(file.path, kStateFileMaxBytes, FinalLink::own);
  if (!bytes)
    return fail(fmt::format("не удалось прочитать {}: {}", file_name_string(file.path), io_error_text(bytes.error())));
  if (!*bytes) return StoreRead{};
  if (auto providers = parse_providers(**bytes)) return StoreRead{.providers = std::move(*providers)};
  // Done before the empty list is returned, because the caller may go on to save a new file at
  // this path.
  set_aside_corrupt_file(file.path);
  return StoreRead{};
}

// A key goes to one address: another scheme, host or port needs it typed again. A key kept for a
// provider that is not stored has no address to compare with, so any address counts as new.
Status check_key_address(Providers& store, const std::vector<Provider>& providers, const Provider& provider,
                         const std::optional<std::string>& key) {
  // A given key, blank or not, replaces or removes the stored one, so no old key would follow the
  // provider to a new address.
  if (key) return {};
  auto same = std::ranges::find(providers, provider.id, &Provider::id);
  if (same != providers.end() && same_key_address(same->base_url, provider.base_url)) return {};
  // Reached when the address changed or the id is not in the list. The save is refused only if a
  // non-empty key is stored under that id; otherwise there is nothing to carry over.
  auto keys = TRY(credentials_provider_keys(*store.credentials));
  auto stored = keys.find(provider.id);
  if (stored == keys.end() || stored->second.empty()) return {};
  return fail(std::string(key_for_new_address_message));
}

// Changes the key map under the credentials' lock and writes it when it changed. Fails with the
// reader's or the writer's message.
template <class Change>
Result<std::map<std::string, std::string>> update_keys(Credentials& credentials, Change change) {
  // Held from the read to the write, so that a change made by another holder of this lock in
  // between is not overwritten.
  std::lock_guard lock(credentials.mutex());
  Secrets stored = TRY(credentials_read(credentials));
  Secrets changed = stored;
  change(changed.providers);
  // `stored` is kept unchanged for this comparison. A save that leaves the key alone therefore
  // does not rewrite the credentials.
  if (changed != stored) TRY(save_credentials(credentials, changed));
  return std::move(changed.providers);
}

std::vector<ProviderModel> checked_models(const std::vector<ProviderModel>& given) {
  std::vector<ProviderModel> models;
  // Owns its ids; std::less<> lets a string_view be looked up without building a string.
  std::set<std::string, std::less<>> seen;
  for (const ProviderModel& model : given) {
    // Counts accepted models, so blank, over-long and repeated ids do not use up the limit.
    if (models.size() == kMaxModels) break;
    std::string_view id = trim_unicode(model.id);
    // Compared after trimming: " m1 " and "m1" are one id, and the first entry wins with its name
    // and flags.
    if (id.empty() || utf8_char_count(id) > kModelChars || seen.contains(id)) continue;
    seen.emplace(id);
    models.push_back(ProviderModel{.id = std::string(id),
                                   .name = trimmed_prefix(model.name, kModelChars),
                                   .vision = model.vision,
                                   .reasoning = model.reasoning});
  }
  return models;
}

// The checks that run before anything is read or written; the provider as it will be stored.
Result<Provider> checked_provider(Provider given, std::string_view key) {
  Provider out;
  out.id = std::string(trim_unicode(given.id));
  if (out.id.empty()) {
    // A blank id means a new provider. A given id only has to be well formed here; provider_save
    // appends the provider when the list has no such id.
    out.id = new_random_id();
  } else if (!is_valid_id(out.id)) {
    return fail("недопустимый id провайдера");
  }
  out.name = std::string(trim_unicode(given.name));
  // Characters, not bytes: a Cyrillic name of 80 letters takes 160 bytes and still passes.
  const std::size_t name_chars = utf8_char_count(out.name);
  if (name_chars < 1 || name_chars > kNameChars) return fail("название провайдера — от 1 до 80 символов");
  const ProviderFormat format = TRY(provider_format(given.format));
  out.format = std::string(provider_format_name(format));
  const Url address = TRY(validate_api_base(format, given.base_url));
  std::string_view base = trim_unicode(given.base_url);
  while (base.ends_with('/')) base.remove_suffix(1);
  out.base_url = std::string(base);
  out.template_id = trimmed_prefix(given.template_id, kTemplateChars);
  out.key_url = trimmed_prefix(given.key_url, kKeyUrlChars);
  out.enabled = given.enabled;
  out.models = checked_models(given.models);
  // Empty stands for no key as well as a blank one, and neither brings a key to check. A kept key
  // is covered by check_key_address, which demands the same scheme, host and port.
  if (!key.empty()) {
    TRY(check_api_key(key));
    if (!key_may_go_to(address)) return fail(std::string(insecure_key_message));
  }
  return out;
}

}  // namespace

std::shared_ptr<Providers> make_providers(const VelmoHome& home, std::shared_ptr<Credentials> credentials) {
  return std::make_shared<Providers>(JsonFile{home.data_dir / "providers.json", false}, std::move(credentials));
}

Result<std::vector<Provider>> load_providers(const JsonFile& file) {
  StoreRead store = TRY(read_store(file));
  return std::move(store.providers);
}

Status save_providers(const JsonFile& file, const std::vector<Provider>& providers) {
  // Converting to ordered_json selects the ordered to_json overload, which gives the file its
  // member order.
  return save_json_value(file, nlohmann::ordered_json(providers));
}

Result<FoundProvider> find_provider(Providers& store, std::string_view id) {
  std::lock_guard lock(store.mutex);
  std::vector<Provider> providers = TRY(load_providers(store.file));
  auto found = std::ranges::find(providers, id, &Provider::id);
  if (found == providers.end()) return fail("провайдер не найден — возможно, его удалили");
  auto keys = TRY(credentials_provider_keys(*store.credentials));
  FoundProvider result{.provider = std::move(*found), .key = std::nullopt};
  // The id is taken from `result`, because the list element was moved from just above.
  auto key = keys.find(result.provider.id);
  if (key != keys.end() && !key->second.empty()) result.key = std::move(key->second);
  return result;
}

Result<std::vector<ProviderInfo>> providers_list(Providers& store) {
  std::lock_guard lock(store.mutex);
  auto keys = TRY(credentials_provider_keys(*store.credentials));
  std::vector<Provider> providers = TRY(load_providers(store.file));
  std::vector<ProviderInfo> infos;
  infos.reserve(providers.size());
  for (const Provider& provider : providers) infos.push_back(provider_key_hint(provider, keys));
  return infos;
}

Result<ProviderInfo> provider_save(Providers& store, Provider given, const std::optional<std::string>& api_key) {
  // Three cases must stay distinct: none stays none, "  " becomes an empty string that removes the
  // key, and other text is trimmed.
  const std::optional<std::string> key = api_key ? std::optional(std::string(trim_unicode(*api_key))) : std::nullopt;
  const Provider provider = TRY(checked_provider(std::move(given), key.value_or("")));

  std::lock_guard lock(store.mutex);
  StoreRead stored = TRY(read_store(store.file));
  // Has to precede the write: it compares with the old address, which the next save replaces.
  TRY(check_key_address(store, stored.providers, provider, key));
  auto same = std::ranges::find(stored.providers, provider.id, &Provider::id);
  if (same != stored.providers.end()) {
    *same = provider;
  } else {
    stored.providers.push_back(provider);
  }
  // The list goes first. If this write fails, the keys are untouched; if the key write fails
  // afterwards, the new record is already in the file, which the message below says.
  TRY(save_providers(store.file, stored.providers));

  auto keys = update_keys(*store.credentials, [&](std::map<std::string, std::string>& keys) {
    if (key && !key->empty()) keys[provider.id] = *key;
    if (key && key->empty()) keys.erase(provider.id);
  });
  if (!keys) return fail(fmt::format("провайдер сохранён, а ключ — нет: {}", keys.error()));
  return provider_key_hint(provider, *keys);
}

Status provider_delete(Providers& store, std::string_view id) {
  std::lock_guard lock(store.mutex);
  StoreRead stored = TRY(read_store(store.file));
  if (std::erase_if(stored.providers, [&](const Provider& p) { return p.id == id; }) > 0)
    TRY(save_providers(store.file, stored.providers));
  // Runs even when no provider matched, so a key left without its provider goes too. A delete that
  // failed at this step can simply be repeated.
  auto keys = update_keys(*store.credentials,
                          [&](std::map<std::string, std::string>& keys) { keys.erase(std::string(id)); });
  if (!keys) return fail(std::move(keys).error());
  return {};
}

}  // namespace velmo
