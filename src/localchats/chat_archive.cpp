/*
 * Picks the ids of old chats from the list first, then rewrites them one by one, taking the store
 * lock anew for each chat.
 */
#include "localchats/chat_archive.hpp"

#include "localchats/local_chats.hpp"

#include <vector>

namespace velmo {

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;

// Archives one chat as it stands now: its other members are left as they are.
Status archive_chat(LocalChats& chats, const std::string& id) {
  TRY(check_chat_id(id));
  std::lock_guard lock(chats.mutex);
  // Read again under the lock, so whatever was stored since the list was made is kept.
  auto chat = TRY(read_chat_for_change(chats.chats_dir, id));
  if (!chat) return fail("чат не найден — возможно, его удалили");
  chat->meta.archived = true;
  return write_chat_and_index(chats, *chat);
}

}  // namespace

Result<std::uint64_t> archive_old_chats_task(LocalChats& chats, std::uint32_t days, std::int64_t now,
                                             const std::set<std::string>& busy) {
  auto list = TRY(list_local_chats(chats));
  // Widened before multiplying: 30 days are 2,592,000 seconds, but a large `days` would overflow
  // 32 bits. A chat updated exactly at the cutoff stays.
  const std::int64_t cutoff = now - static_cast<std::int64_t>(days) * kSecondsPerDay;
  std::vector<std::string> selected;
  for (const LocalChatMeta& meta : list) {
    if (meta.pinned || meta.archived || busy.contains(meta.id) || meta.updatedAt >= cutoff) continue;
    selected.push_back(meta.id);
  }
  for (const std::string& id : selected) TRY(archive_chat(chats, id));
  return selected.size();
}

}  // namespace velmo
