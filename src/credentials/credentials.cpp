// The credentials record: its JSON form and the operations on its secret store item, with the
// move of the legacy ".credentials.json" into the store.
#include "credentials/credentials.hpp"

#include "common/read_json.hpp"
#include "storage/storage.hpp"
#include "storage/stored_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <vector>

namespace velmo {
namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace {

constexpr const char* kLegacyName = ".credentials.json";

std::string read_message(std::string_view store, std::string_view error) {
  return fmt::format("не удалось прочитать {}: {}", store, error);
}

std::string save_message(std::string_view store, std::string_view error) {
  return fmt::format("не удалось сохранить {}: {}", store, error);
}

// Serialises one value the compact way; text that is not UTF-8 (which cannot come from a parsed
// record) is replaced rather than thrown over.
template <class Json>
std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A member given twice in the record's object or in its "velmo" object; the parser itself
// keeps the last one silently. Keys of other objects (the profile, the provider map) may repeat.
bool repeats_a_record_member(const JsonRead& read) {
  return std::any_of(read.repeated.begin(), read.repeated.end(), [](const RepeatedKey& repeated) {
    return repeated.object.empty() || repeated.object == std::vector<std::string>{"velmo"};
  });
}

// Each reader below fills `out` and says whether the member had a form the record allows.
bool login_from_json(const nlohmann::json& value, std::optional<VelmoLogin>& out) {
  if (value.is_null()) return true;
  if (!value.is_object()) return false;
  auto token = value.find("token");
  if (token == value.end() || !token->is_string()) return false;
  VelmoLogin login{token->get<std::string>(), std::nullopt};
  if (auto user = value.find("user"); user != value.end() && !user->is_null()) login.user = *user;
  out = std::move(login);
  return true;
}

bool providers_from_json(const nlohmann::json& value, std::map<std::string, std::string>& out) {
  if (!value.is_object()) return false;
  for (const auto& [id, key] : value.items()) {
    if (!key.is_string()) return false;
    out[id] = key.get<std::string>();
  }
  return true;
}

bool telegram_from_json(const nlohmann::json& value, std::optional<std::string>& out) {
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

std::optional<Secrets> secrets_from_value(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  Secrets secrets;
  auto velmo = value.find("velmo");
  if (velmo != value.end() && !login_from_json(*velmo, secrets.velmo)) return std::nullopt;
  auto providers = value.find("providers");
  if (providers != value.end() && !providers_from_json(*providers, secrets.providers)) return std::nullopt;
  auto telegram = value.find("telegram");
  if (telegram != value.end() && !telegram_from_json(*telegram, secrets.telegram)) return std::nullopt;
  return secrets;
}

// The record of the legacy file, moved into the store when it parses.
Result<Secrets> read_legacy_file(Credentials& credentials) {
  const fs::path& path = credentials.legacy_file();
  auto text = read_stored_file(path, kStateFileMaxBytes, FinalLink::no_follow);
  if (!text) return fail(read_message(kLegacyName, io_error_text(text.error())));
  if (!*text) return Secrets{};
  std::optional<Secrets> secrets = secrets_from_json(**text);
  if (!secrets) {
    set_aside_corrupt_file(path);
    return Secrets{};
  }
  if (!save_credentials(credentials, *secrets)) return *secrets; // the next read tries again
  std::error_code error;
  if (!fs::remove(path, error) && error) {
    std::string line = fmt::format("не удалось удалить {}: {}\n", kLegacyName, io_error_text(error));
    std::fputs(line.c_str(), stderr);
  }
  return *secrets;
}

// Before stored data that does not parse is overwritten, it is kept in a second item, so that a
// login or a key that only this program cannot read is never destroyed silently.
Status keep_unparsable_data(SecretStore& store) {
  auto stored = TRY(store.read());
  if (!stored || secrets_from_json(*stored)) return {};
  std::string suffix = fmt::format(".broken-{}", unix_now());
  TRY(store.set_aside(*stored, suffix));
  std::string line = fmt::format("{} не читается — копия отложена как «{}{}», начата новая запись\n", store.label(),
                                 store.label(), suffix);
  std::fputs(line.c_str(), stderr);
  return {};
}

template <class Change>
Status read_modify_write(Credentials& credentials, Change change) {
  std::lock_guard lock(credentials.mutex());
  Secrets stored = TRY(credentials_read(credentials));
  Secrets changed = stored;
  change(changed);
  if (changed == stored) return {};
  return save_credentials(credentials, changed);
}

} // namespace

bool operator==(const VelmoLogin& a, const VelmoLogin& b) {
  if (a.token != b.token || a.user.has_value() != b.user.has_value()) return false;
  return !a.user || *a.user == *b.user;
}

bool operator==(const Secrets& a, const Secrets& b) {
  return a.velmo == b.velmo && a.providers == b.providers && a.telegram == b.telegram;
}

std::string secrets_to_json(const Secrets& secrets) {
  ordered_json record = ordered_json::object();
  if (secrets.velmo) {
    ordered_json login = ordered_json::object();
    login["token"] = secrets.velmo->token;
    // The profile keeps the member order it has as a nlohmann::json (ascending keys).
    login["user"] = secrets.velmo->user ? ordered_json(*secrets.velmo->user) : ordered_json(nullptr);
    record["velmo"] = std::move(login);
  }
  ordered_json providers = ordered_json::object();
  for (const auto& [id, key] : secrets.providers) providers[id] = key;
  record["providers"] = std::move(providers);
  if (secrets.telegram) record["telegram"] = *secrets.telegram;
  return compact(record);
}

std::optional<Secrets> secrets_from_json(std::string_view text) {
  // A byte order mark is not JSON white space.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  auto read = read_json(text, {.max_bytes = kStateFileMaxBytes});
  if (!read || repeats_a_record_member(*read)) return std::nullopt;
  return secrets_from_value(read->value);
}

Credentials::Credentials(const fs::path& data_dir, std::shared_ptr<SecretStore> store)
    : m_legacy_file(data_dir / kLegacyName), m_store(std::move(store)) {}

std::shared_ptr<Credentials> Credentials::create(const fs::path& data_dir) {
  return std::make_shared<Credentials>(data_dir, make_secret_service_store(data_dir));
}

Result<Secrets> credentials_read(Credentials& credentials) {
  SecretStore& store = credentials.store();
  auto stored = store.read();
  if (!stored) return fail(read_message(store.label(), stored.error()));
  if (*stored) return secrets_from_json(**stored).value_or(Secrets{});
  return read_legacy_file(credentials);
}

Status save_credentials(Credentials& credentials, const Secrets& secrets) {
  SecretStore& store = credentials.store();
  std::string text = secrets_to_json(secrets);
  if (auto kept = keep_unparsable_data(store); !kept) return fail(save_message(store.label(), kept.error()));
  if (auto written = store.write(text); !written) return fail(save_message(store.label(), written.error()));
  return {};
}

std::optional<VelmoLogin> credentials_login(Credentials& credentials) {
  std::lock_guard lock(credentials.mutex());
  auto secrets = credentials_read(credentials);
  if (!secrets) return std::nullopt;
  return std::move(secrets->velmo);
}

Status credentials_set_login(Credentials& credentials, std::optional<VelmoLogin> login) {
  return read_modify_write(credentials, [&](Secrets& secrets) { secrets.velmo = std::move(login); });
}

Status credentials_set_telegram_token(Credentials& credentials, std::optional<std::string> token) {
  return read_modify_write(credentials, [&](Secrets& secrets) { secrets.telegram = std::move(token); });
}

Result<std::map<std::string, std::string>> credentials_provider_keys(Credentials& credentials) {
  std::lock_guard lock(credentials.mutex());
  Secrets secrets = TRY(credentials_read(credentials));
  return std::move(secrets.providers);
}

} // namespace velmo
