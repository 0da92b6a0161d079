// The single-instance lock and the hand-over of later launches.
#include "addons/single_instance.hpp"

#include "common/bounded_json.hpp"
#include "runtime/unique_fd.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace velmo {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t message_limit = 1 << 20;
constexpr auto exchange_time = std::chrono::seconds(5);
// A launch that finds the lock taken while the running instance is still setting up its socket
// tries again for this long.
constexpr auto connect_time = std::chrono::seconds(3);

std::string errno_text() { return std::strerror(errno); }

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof address.sun_path) return fail(fmt::format("the socket path {} is too long", text));
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? int(left) : 0;
}

// Waits until `fd` is ready for `events`; false on timeout or error.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  pollfd entry{fd, events, 0};
  while (true) {
    int ready = ::poll(&entry, 1, remaining_ms(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    if (!wait_for(fd, POLLOUT, deadline)) return false;
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(std::size_t(sent));
  }
  return true;
}

// Everything up to the peer's end of writing; none on timeout, error or too much.
std::optional<std::string> read_all(int fd, Clock::time_point deadline) {
  std::string out;
  char buffer[4096];
  while (true) {
    if (!wait_for(fd, POLLIN, deadline)) return std::nullopt;
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return out;
    out.append(buffer, std::size_t(got));
    if (out.size() > message_limit) return std::nullopt;
  }
}

bool same_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
}

// Our own folder of mode 0700: anything else could let another user see or fake the socket.
Status check_private_folder(const std::filesystem::path& folder) {
  struct stat info{};
  if (::lstat(folder.c_str(), &info) != 0) return fail(fmt::format("{}: {}", folder.string(), errno_text()));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
    return fail(fmt::format("{} is not a private folder of this user", folder.string()));
  }
  return {};
}

// Hands the launch to the running instance; fails when it cannot be reached in time.
Status hand_over(const std::filesystem::path& socket_path, const Launch& launch) {
  auto address = TRY(socket_address(socket_path));
  std::string message = nlohmann::json{{"args", launch.arguments}, {"cwd", launch.folder}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto connect_deadline = Clock::now() + connect_time;
  std::string last_error;
  while (true) {
    rt::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(fmt::format("socket: {}", errno_text()));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      auto deadline = Clock::now() + exchange_time;
      bool sent = same_user(fd.get()) && write_all(fd.get(), message, deadline) && ::shutdown(fd.get(), SHUT_WR) == 0;
      auto answer = sent ? read_all(fd.get(), deadline) : std::nullopt;
      if (answer && *answer == "ok") return {};
      return fail("the running instance did not take the launch");
    }
    last_error = errno_text();
    bool retry = errno == ECONNREFUSED || errno == ENOENT || errno == EAGAIN;
    fd.reset();
    if (!retry || Clock::now() >= connect_deadline) {
      return fail(fmt::format("the running instance cannot be reached at {}: {}", socket_path.string(), last_error));
    }
    // The running instance holds the lock but is not listening yet.
    pollfd none{-1, 0, 0};
    ::poll(&none, 0, 20);
  }
}

} // namespace

Result<std::filesystem::path> SingleInstance::runtime_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/') {
    std::filesystem::path folder(runtime);
    if (check_private_folder(folder)) return folder;
  }
  auto folder = std::filesystem::temp_directory_path() / fmt::format("velmo-{}", ::getuid());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(fmt::format("{}: {}", folder.string(), errno_text()));
  }
  TRY(check_private_folder(folder));
  return folder;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(const std::filesystem::path& folder,
                                                                    const std::string& identifier, const Launch& launch,
                                                                    Receiver receiver) {
  auto lock_path = folder / (identifier + ".lock");
  auto socket_path = folder / (identifier + ".sock");
  rt::UniqueFd lock_fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock_fd) return fail(fmt::format("{}: {}", lock_path.string(), errno_text()));
  if (::flock(lock_fd.get(), LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    lock_fd.reset();
    if (error != EWOULDBLOCK) return fail(fmt::format("{}: {}", lock_path.string(), std::strerror(error)));
    TRY(hand_over(socket_path, launch));
    return std::unique_ptr<SingleInstance>();
  }

  std::unique_ptr<SingleInstance> self(new SingleInstance);
  self->m_lock_fd = std::move(lock_fd);
  self->m_socket = socket_path;
  self->m_receiver = std::move(receiver);
  auto address = TRY(socket_address(socket_path));
  // We hold the lock, so a socket file left here belongs to an instance that is gone.
  ::unlink(socket_path.c_str());
  self->m_listen_fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!self->m_listen_fd) return fail(fmt::format("socket: {}", errno_text()));
  if (::bind(self->m_listen_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(self->m_listen_fd.get(), 8) != 0) {
    return fail(fmt::format("{}: {}", socket_path.string(), errno_text()));
  }
  self->m_wake_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!self->m_wake_fd) return fail(fmt::format("eventfd: {}", errno_text()));
  self->m_thread = std::thread([raw = self.get()] { raw->serve(); });
  return self;
}

SingleInstance::~SingleInstance() { stop(); }

void SingleInstance::stop() {
  if (m_thread.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(m_wake_fd.get(), &one, sizeof one);
    m_thread.join();
  }
  if (m_listen_fd) {
    m_listen_fd.reset();
    ::unlink(m_socket.c_str());
  }
}

void SingleInstance::serve() {
  while (true) {
    pollfd entries[2] = {{m_listen_fd.get(), POLLIN, 0}, {m_wake_fd.get(), POLLIN, 0}};
    if (::poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (entries[1].revents) return;
    if (!(entries[0].revents & POLLIN)) continue;
    rt::UniqueFd connection(::accept4(m_listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) continue;
    int fd = connection.get();
    auto deadline = Clock::now() + exchange_time;
    std::optional<std::string> text = same_user(fd) ? read_all(fd, deadline) : std::nullopt;
    nlohmann::json message;
    if (text) {
      if (auto read = read_json(*text, {.max_bytes = message_limit})) message = std::move(read->value);
    }
    Launch launch;
    bool valid = message.is_object() && message.contains("args") && message["args"].is_array() &&
                 message.contains("cwd") && message["cwd"].is_string();
    if (valid) {
      for (const auto& argument : message["args"]) {
        if (argument.is_string()) launch.arguments.push_back(argument.get<std::string>());
      }
      launch.folder = message["cwd"].get<std::string>();
      write_all(fd, "ok", deadline);
    }
    connection.reset();
    if (valid && m_receiver) m_receiver(std::move(launch));
  }
}

} // namespace velmo
