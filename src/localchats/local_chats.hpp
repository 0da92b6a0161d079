// The local chat store: the chats and their attachments in the data directory.
#pragma once

#include "datadir/data_dir.hpp"

#include <filesystem>
#include <memory>
#include <mutex>

namespace velmo {

// The shared state object. The folders appear when the first file is written into them.
struct LocalChats {
  LocalChats(std::filesystem::path chats, std::filesystem::path attachments)
      : chats_dir(std::move(chats)), attachments_dir(std::move(attachments)) {}

  const std::filesystem::path chats_dir;        // "chats" in the data directory
  const std::filesystem::path attachments_dir;  // "attachments" in the data directory
  std::mutex mutex;                             // the store's lock
};

std::shared_ptr<LocalChats> make_local_chats(const VelmoHome& home);

}  // namespace velmo
