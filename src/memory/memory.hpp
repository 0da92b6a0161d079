// The memory notes, kept in the data directory.
#pragma once

#include "datadir/data_dir.hpp"

#include <filesystem>
#include <memory>
#include <mutex>

namespace velmo {

// The shared state object.
struct Memory {
  explicit Memory(std::filesystem::path data) : data_dir(std::move(data)) {}

  const std::filesystem::path data_dir;  // the data directory itself
  std::mutex mutex;
};

std::shared_ptr<Memory> make_memory(const VelmoHome& home);

}  // namespace velmo
