// The keeper program runs from an in-memory file made from the bytes built into the library;
// handles talk to their keepers over SOCK_SEQPACKET sockets, one packet per message.
#include "runtime/process_keeper.hpp"

#include "runtime/keeper/keeper_protocol.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstddef>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace rt::detail {

extern const unsigned char keeper_image[];
extern const std::size_t keeper_image_size;

namespace {

// Kernels since 6.3 want an in-memory file that will be executed to say so (older ones refuse the flag).
#ifndef MFD_EXEC
constexpr unsigned kMfdExec = 0x0010U;
#else
constexpr unsigned kMfdExec = MFD_EXEC;
#endif

std::expected<int, int> make_keeper_program() {
  int fd = ::memfd_create("velmo-keeper", MFD_CLOEXEC | MFD_ALLOW_SEALING | kMfdExec);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create("velmo-keeper", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return std::unexpected(errno);
  std::size_t written = 0;
  while (written < keeper_image_size) {
    ssize_t count = ::write(fd, keeper_image + written, keeper_image_size - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      int error = count < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(error);
    }
    written += static_cast<std::size_t>(count);
  }
  ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  return fd;
}

// Lines to keepers whose handles went, with the keepers' pids.
struct LeftKeeper {
  UniqueFd line;
  pid_t pid;
};
std::mutex g_left_mutex;
std::vector<LeftKeeper> g_left;

// True once the keeper has closed its end (it ends right after); messages still queued are dropped.
bool keeper_closed(int line) {
  for (;;) {
    auto message = read_from_keeper(line, false);
    if (!message) return false;
    if (message->kind == 0) return true;
  }
}

} // namespace

std::expected<int, int> keeper_program() {
  static const std::expected<int, int> program = make_keeper_program();
  return program;
}

std::string keeper_program_path(int number) { return fmt::format("/proc/self/fd/{}", number); }

bool send_to_keeper(int line, int kind, int value) {
  if (line < 0) return false;
  keeper_message message{kind, value};
  ssize_t sent;
  do {
    sent = ::send(line, &message, sizeof message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(sizeof message);
}

std::optional<KeeperMessage> read_from_keeper(int line, bool wait) {
  keeper_message message{};
  ssize_t size;
  do {
    size = ::recv(line, &message, sizeof message, wait ? 0 : MSG_DONTWAIT);
  } while (size < 0 && errno == EINTR);
  if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
  if (size != static_cast<ssize_t>(sizeof message)) return KeeperMessage{};
  return KeeperMessage{message.kind, message.value};
}

void reap_pid(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void keep_until_done(UniqueFd line, pid_t keeper) {
  std::lock_guard lock(g_left_mutex);
  // Keepers that have ended since the last call are reaped now.
  std::erase_if(g_left, [](LeftKeeper& left) {
    if (!keeper_closed(left.line.get())) return false;
    reap_pid(left.pid);
    return true;
  });
  g_left.push_back({std::move(line), keeper});
}

} // namespace rt::detail
