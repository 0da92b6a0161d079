// The memory notes' state.
#include "memory/memory.hpp"

namespace velmo {

std::shared_ptr<Memory> make_memory(const VelmoHome& home) { return std::make_shared<Memory>(home.data_dir); }

}  // namespace velmo
