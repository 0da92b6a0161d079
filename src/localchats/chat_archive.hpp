// Archiving old chats: one housekeeping run over the chat store.
#pragma once

#include "common/result.hpp"

#include <cstdint>
#include <set>
#include <string>

namespace velmo {

struct LocalChats;

// Archives every chat that is neither pinned, archived nor in `busy` and whose `updatedAt` lies
// before `now` − `days` × 86400, changing nothing else of it; gives how many it archived. A
// failure ends the run with the store's message; the chats archived before it stay archived.
[[nodiscard]] Result<std::uint64_t> archive_old_chats_task(LocalChats& chats, std::uint32_t days, std::int64_t now,
                                                           const std::set<std::string>& busy);

}  // namespace velmo
