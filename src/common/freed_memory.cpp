/*
 * Trims the allocator's heap, but only after a large value.
 */
#include "common/freed_memory.hpp"

#include <malloc.h>

namespace velmo {

void give_back_freed_memory(std::size_t bytes) {
  if (bytes < kLargeValueBytes) return;
  ::malloc_trim(0);
}

}  // namespace velmo
