// The local chat store: the chats and their attachments in the data directory.
#pragma once

#include "guarded/guarded.hpp"

#include <filesystem>

namespace velmo {

// The shared state object. The folders appear when the first file is written into them.
struct LocalChats {
  std::filesystem::path chats_dir;        // "chats" in the data directory
  std::filesystem::path attachments_dir;  // "attachments" in the data directory
  Mutex mutex;                            // the store's lock
};

}  // namespace velmo
