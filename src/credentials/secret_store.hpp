// Where the credentials record lives: one item of a secret store per data directory, behind a
// narrow interface so that tests use an in-memory store instead of the desktop's keyring.
#pragma once

#include "common/result.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmo {

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The item's label; it names the store in messages.
  virtual const std::string& label() const = 0;

  // The item's data, or nothing when there is no item. Fails with the store's own text for the
  // error, which never holds stored data.
  [[nodiscard]] virtual Result<std::optional<std::string>> read() = 0;

  // Replaces the item's data, creating the item when it is missing.
  [[nodiscard]] virtual Status write(std::string_view data) = 0;

  // Keeps `data` in a second item labelled with the item's label followed by `suffix`
  // (".broken-" and the Unix seconds, say), leaving the item itself as it is. The second item is
  // never read back by read().
  [[nodiscard]] virtual Status set_aside(std::string_view data, std::string_view suffix) = 0;
};

// The desktop's Secret Service (through libsecret): one item per data directory, found by
// attributes naming this application and the data directory. Nothing is contacted until the
// first call; when no secret service answers, every call fails.
std::shared_ptr<SecretStore> make_secret_service_store(const std::filesystem::path& data_dir);

} // namespace velmo
