// The provider store: "providers.json" in the data directory; the keys live in the credentials.
#pragma once

#include "credentials/credentials.hpp"
#include "guarded/guarded.hpp"
#include "storage/storage.hpp"

#include <memory>

namespace velmo {

// The shared state object. Its mutex is the store's lock; an operation that changes a key takes
// it before the credentials' mutex.
struct Providers {
  JsonFile file;  // "providers.json", not private
  std::shared_ptr<Credentials> credentials;
  Mutex mutex;
};

}  // namespace velmo
