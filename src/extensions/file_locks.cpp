#include "extensions/file_locks.hpp"

#include <map>
#include <memory>
#include <mutex>

namespace velmo {

StoredFileLock& shared_file_lock(const std::filesystem::path& file) {
  static std::mutex mutex;
  // Never destroyed: a thread may still hold a lock while the process ends.
  static auto* locks = new std::map<std::filesystem::path, std::unique_ptr<StoredFileLock>>();
  std::lock_guard guard(mutex);
  auto& slot = (*locks)[file];
  if (!slot) slot = std::make_unique<StoredFileLock>(file);
  return *slot;
}

}  // namespace velmo
