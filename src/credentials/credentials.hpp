// The credentials record: every secret of the program (the service login, the providers' API
// keys, the Telegram bot token) in one compact JSON document kept whole in a secret store item
// per data directory. Nothing is cached: each operation reads the item afresh and writes it back
// only when its change made the record differ.
#pragma once

#include "common/result.hpp"
#include "credentials/secret_store.hpp"

// The login's profile is a JSON value held by value, so the full header is needed here.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmo {

// The service login.
struct VelmoLogin {
  std::string token;
  std::optional<nlohmann::json> user; // the profile exactly as the service returned it

  friend bool operator==(const VelmoLogin& a, const VelmoLogin& b);
};

// The record. Provider ids are ordered by their bytes (std::string's own order).
struct Secrets {
  std::optional<VelmoLogin> velmo;
  std::map<std::string, std::string> providers;
  std::optional<std::string> telegram;

  friend bool operator==(const Secrets& a, const Secrets& b);
};

// The record's stored form: one compact JSON object, members "velmo" (only with a login, as
// {"token":…,"user":…}), "providers" (always) and "telegram" (only with a token), in that order.
std::string secrets_to_json(const Secrets& secrets);

// Parses the stored form; nothing when the text does not parse (wrong member types, a login
// without a token, a member given twice, trailing text). Unknown members are ignored.
std::optional<Secrets> secrets_from_json(std::string_view text);

// The shared state object: the means to reach the record and the one mutex that serialises
// every read and read-modify-write of it. The mutex guards no data; hold no other lock while
// holding it.
class Credentials {
 public:
  // `data_dir` is where the legacy ".credentials.json" is looked for.
  Credentials(const std::filesystem::path& data_dir, std::shared_ptr<SecretStore> store);
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;

  // The record of `data_dir` in the desktop's Secret Service.
  static std::shared_ptr<Credentials> create(const std::filesystem::path& data_dir);

  std::mutex& mutex() { return m_mutex; }
  const std::filesystem::path& legacy_file() const { return m_legacy_file; }
  SecretStore& store() const { return *m_store; }

 private:
  std::filesystem::path m_legacy_file;
  std::shared_ptr<SecretStore> m_store;
  std::mutex m_mutex;
};

// Reads the record; the caller holds the mutex. An item that does not parse reads as the empty
// record. Without an item, the legacy file is read and, when it parses, moved into the store
// (the file is deleted once the store holds it); a legacy file that does not parse is set aside.
// Fails with "не удалось прочитать {}: {}".
[[nodiscard]] Result<Secrets> credentials_read(Credentials& credentials);

// Writes the record whole; the caller holds the mutex. Stored data that does not parse is first
// copied to a second item (the label with ".broken-" and the Unix seconds appended), so that it
// is never lost silently. Fails with "не удалось сохранить {}: {}".
[[nodiscard]] Status save_credentials(Credentials& credentials, const Secrets& secrets);

// The stored login; none when there is none or the record cannot be read.
std::optional<VelmoLogin> credentials_login(Credentials& credentials);

// Replace the login / the bot token (nothing clears it); written only when the record changed.
[[nodiscard]] Status credentials_set_login(Credentials& credentials, std::optional<VelmoLogin> login);
[[nodiscard]] Status credentials_set_telegram_token(Credentials& credentials, std::optional<std::string> token);

// The providers' API keys by provider id.
[[nodiscard]] Result<std::map<std::string, std::string>> credentials_provider_keys(Credentials& credentials);

} // namespace velmo
