#include "walk/walker.hpp"

#include <sched.h>

namespace velmo::walk {

std::size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? std::size_t(count) : 1;
}

}  // namespace velmo::walk
