/*
 * Closes the descriptor held so far before taking over another.
 */
#include "runtime/unique_fd.hpp"

#include <unistd.h>

namespace rt {

void UniqueFd::reset(int fd) {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = fd;
}

} // namespace rt
