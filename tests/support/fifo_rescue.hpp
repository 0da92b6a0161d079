// For code that must never wait on a named pipe: opened for reading without O_NONBLOCK, a pipe
// waits for a writer, and the test would hang. Should a reader still wait there a minute after a
// FifoRescue was made, the rescue opens and closes the writing end, which the reader takes as an
// end, and says that it had to.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmo::testing {

class FifoRescue {
 public:
  explicit FifoRescue(std::filesystem::path fifo)
      : m_thread([this, fifo = std::move(fifo)](std::stop_token stop) { rescue_after_a_minute(fifo, stop); }) {}

  // Whether a reader had to be let go.
  bool rescued() const { return m_rescued.load(); }

 private:
  void rescue_after_a_minute(const std::filesystem::path& fifo, std::stop_token stop) {
    std::mutex mutex;
    std::unique_lock lock(mutex);
    std::condition_variable_any().wait_for(lock, stop, std::chrono::minutes(1), [] { return false; });
    if (stop.stop_requested()) return;
    // Without a reader the open fails at once; a path that is no pipe is none of this.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    m_rescued = ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
    ::close(fd);
  }

  std::atomic<bool> m_rescued{false};
  std::jthread m_thread;
};

} // namespace velmo::testing
