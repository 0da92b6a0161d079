// What the chat store keeps of the chats it wrote lately, for the saves of an agent turn's running
// reply (reply_save.hpp): the chat files and the index held open as the store last wrote them,
// and where each chat's last lines and those chats' index entries begin, so that a later save
// rewrites only those.
#pragma once

#include "common/unique_fd.hpp"
#include "localchats/chat_records.hpp"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmo {

// A file the store wrote, held open as it was after that write. While it is held its inode
// cannot be reused, so another file at the path, or another size or time, is a change by
// someone else.
struct HeldFile {
  UniqueFd fd;
  dev_t device = 0;
  ino_t inode = 0;
  Stamp stamp;
};

// A chat the store wrote lately. Its file is the rest of the chat, then from `tail_start` the
// lines of its last message (the reply, when a turn writes one) and of its metadata, at the
// file's end; superseded copies of them may stand before the last ones (the last meta line of
// a file wins, and a later line of a message replaces the earlier one in its place).
struct ReplyTail {
  HeldFile file;
  std::uint64_t tail_start = 0;
  LocalChatMeta meta;     // as last written
  LocalMessage message;   // the last message as last written
  std::uint64_t used = 0; // when it was last written, to let the least used go
};

// The index with the entries of the chats whose replies are being saved at its end, from
// `tail_start` (just after "[" or ",") to the closing "]".
struct IndexTail {
  HeldFile file;
  std::uint64_t tail_start = 0;
  std::vector<IndexEntry> entries;
};

struct ReplyTails {
  std::map<std::string, ReplyTail, std::less<>> chats;  // a few at most
  std::optional<IndexTail> index;
  std::uint64_t writes = 0;
};

}  // namespace velmo
