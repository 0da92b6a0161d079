// The provider store: "providers.json" in the data directory; the keys live in the credentials.
#pragma once

#include "credentials/credentials.hpp"
#include "datadir/data_dir.hpp"
#include "storage/storage.hpp"

#include <memory>
#include <mutex>

namespace velmo {

// The shared state object. Its mutex is the store's lock; an operation that changes a key takes
// it before the credentials' mutex.
struct Providers {
  Providers(JsonFile store_file, std::shared_ptr<Credentials> keys)
      : file(std::move(store_file)), credentials(std::move(keys)) {}

  const JsonFile file;  // "providers.json", not private
  const std::shared_ptr<Credentials> credentials;
  std::mutex mutex;
};

// No file is read here.
std::shared_ptr<Providers> make_providers(const VelmoHome& home, std::shared_ptr<Credentials> credentials);

}  // namespace velmo
