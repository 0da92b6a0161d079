// The memory notes, kept in the data directory.
#pragma once

#include "guarded/guarded.hpp"

#include <filesystem>

namespace velmo {

// The shared state object.
struct Memory {
  std::filesystem::path data_dir;  // the data directory itself
  Mutex mutex;
};

}  // namespace velmo
