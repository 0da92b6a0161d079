// The provider store's state.
#include "providers/providers.hpp"

namespace velmo {

std::shared_ptr<Providers> make_providers(const VelmoHome& home, std::shared_ptr<Credentials> credentials) {
  return std::make_shared<Providers>(JsonFile{home.data_dir / "providers.json", false}, std::move(credentials));
}

}  // namespace velmo
