/*
 * Closes the descriptor already held, if any, before taking the new one.
 */
#include "common/unique_fd.hpp"

#include <unistd.h>

namespace velmo {

void UniqueFd::reset(int fd) {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = fd;
}

} // namespace velmo
