// The provider store: "providers.json" in the data directory; the keys live in the credentials.
// Nothing is kept in memory: every operation reads the file afresh under the store's lock.
#pragma once

#include "common/result.hpp"
#include "datadir/data_dir.hpp"
#include "providers/provider.hpp"
#include "storage/file_lock.hpp"
#include "storage/storage.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

class Credentials;

// The shared state object. Its mutex is the store's lock, held by each operation from its first
// read of the file to its last write, the credentials work included, and taken by other
// processes on the same data directory too; the credentials' mutex is only ever taken inside it.
struct Providers {
  Providers(JsonFile store_file, std::shared_ptr<Credentials> keys)
      : file(std::move(store_file)), credentials(std::move(keys)), mutex(file.path) {}

  const JsonFile file;  // "providers.json", not private
  const std::shared_ptr<Credentials> credentials;
  StoredFileLock mutex;
};

// No file is read here.
std::shared_ptr<Providers> make_providers(const VelmoHome& home, std::shared_ptr<Credentials> credentials);

// The stored providers in file order; none for a missing file. A file that is not a list of
// providers is set aside and reads as none. Fails with "не удалось прочитать {file}: {error}".
[[nodiscard]] Result<std::vector<Provider>> load_providers(const JsonFile& file);

// Writes the whole list; fails with "не удалось сохранить {file}: {error}".
[[nodiscard]] Status save_providers(const JsonFile& file, const std::vector<Provider>& providers);

struct FoundProvider {
  Provider provider;
  std::optional<std::string> key;  // none when no key, or an empty one, is stored
};

// The provider with this id (byte for byte) and its key, whether enabled or not. Fails with the
// store's or the credentials' message, or "провайдер не найден — возможно, его удалили".
[[nodiscard]] Result<FoundProvider> find_provider(Providers& store, std::string_view id);

// Every provider as the interface sees it, in file order. Fails with the store's or the
// credentials' message.
[[nodiscard]] Result<std::vector<ProviderInfo>> providers_list(Providers& store);

// Checks and normalises the provider, puts it in place of the stored one with its id (or at the
// end) and then sets (a key), removes (a blank one) or keeps (none) its key; no other provider's
// key is touched. A kept key must stay with its address (same_key_address): else the save fails
// with key_for_new_address_message. Fails with the first check's message before anything is
// written, with the store's or the credentials' message, or with
// "провайдер сохранён, а ключ — нет: {}" when only the key could not be written.
[[nodiscard]] Result<ProviderInfo> provider_save(Providers& store, Provider provider,
                                                 const std::optional<std::string>& api_key);

// Removes the providers with this id and their key, stored or not. Fails with the store's or the
// credentials' message.
[[nodiscard]] Status provider_delete(Providers& store, std::string_view id);

}  // namespace velmo
