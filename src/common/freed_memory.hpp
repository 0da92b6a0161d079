// Giving memory back to the system after a large value has come and gone (an opened chat on its
// way to the page): the allocator otherwise keeps the freed pages of its arenas for later.
#pragma once

#include <cstddef>

namespace velmo {

// Values at least this large are worth the walk over the allocator's free lists.
inline constexpr std::size_t kLargeValueBytes = std::size_t{1} << 20;

// Returns the allocator's free pages to the system when `bytes` (the size of what was just
// freed) is at least kLargeValueBytes; does nothing otherwise.
void give_back_freed_memory(std::size_t bytes);

}  // namespace velmo
