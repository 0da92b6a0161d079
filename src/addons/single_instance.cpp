// The single-instance lock and the hand-over of later launches.
#include "addons/single_instance.hpp"

#include "common/read_json.hpp"
#include "common/user_folders.hpp"
#include "common/utf8.hpp"
#include "runtime/unique_fd.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace velmo {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t message_limit = 1 << 20;
// How long a later launch waits for the running instance to take its launch.
constexpr auto exchange_time = std::chrono::seconds(5);
// How long the running instance hears one peer: a launch sends its few bytes at once.
constexpr auto peer_time = std::chrono::seconds(2);
// Peers heard at once. Beyond that, newcomers wait in the listening socket's backlog until a peer
// is done or out of time.
constexpr std::size_t peer_limit = 64;
constexpr int listen_backlog = 16;
// A launch that finds the lock taken while the running instance is still setting up its socket
// tries again for this long.
constexpr auto connect_time = std::chrono::seconds(3);

std::string errno_text() { return std::strerror(errno); }

fs::path socket_file(const fs::path& folder, const std::string& identifier) { return folder / (identifier + ".sock"); }

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof address.sun_path) return fail(fmt::format("the socket path {} is too long", text));
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Milliseconds left until `deadline` for poll, rounded up so that poll never wakes early.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return int(std::clamp<std::int64_t>(left, 0, INT_MAX));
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

// Why `folder` is not a folder of this user that no one else may use; nothing when it is one.
// Anything else could let another user take the lock, or see or fake the socket.
std::optional<std::string> private_folder_problem(const fs::path& folder) {
  struct stat info{};
  if (::lstat(folder.c_str(), &info) != 0) return errno_text();
  if (S_ISLNK(info.st_mode)) return "это символьная ссылка, а не папка";
  if (!S_ISDIR(info.st_mode)) return "это не папка";
  if (info.st_uid != ::getuid()) return fmt::format("владелец — другой пользователь (uid {})", info.st_uid);
  if ((info.st_mode & 077) != 0) return fmt::format("права {:04o} вместо 0700", info.st_mode & 07777);
  return std::nullopt;
}

// Why another user could replace what `folder` holds; nothing when only this user (or root) can.
std::optional<std::string> shared_folder_problem(const fs::path& folder) {
  struct stat info{};
  if (::stat(folder.c_str(), &info) != 0) return errno_text();
  if (info.st_uid != ::getuid() && info.st_uid != 0) {
    return fmt::format("владелец — другой пользователь (uid {})", info.st_uid);
  }
  if ((info.st_mode & 022) != 0) return fmt::format("в неё могут писать другие (права {:04o})", info.st_mode & 07777);
  return std::nullopt;
}

// Why the lock and the socket of `identifier` cannot live in `folder`; nothing when they can.
std::optional<std::string> place_problem(const fs::path& folder, const std::string& identifier) {
  if (auto problem = private_folder_problem(folder)) return problem;
  if (!socket_address(socket_file(folder, identifier))) return "путь сокета в ней длиннее допустимого";
  return std::nullopt;
}

// "run-<host name>", with anything but letters, digits, '-', '_' and '.' in the name as '_'.
std::string host_folder_name() {
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || !*host) return "run";
  std::string name = "run-";
  for (const char* c = host; *c; ++c) {
    bool plain = std::isalnum(static_cast<unsigned char>(*c)) || *c == '-' || *c == '_' || *c == '.';
    name += plain ? *c : '_';
  }
  return name;
}

// Creates `folder` with mode 0700 exactly (the file-creation mask may take bits away), and the
// folders above it that are missing with mode 0700, as the XDG base folders are made. An
// existing folder is left as it is; the check that follows judges it.
void create_private_folder(const fs::path& folder) {
  fs::path above;
  for (const auto& part : folder.parent_path()) {
    above /= part;
    (void)::mkdir(above.c_str(), 0700);
  }
  if (::mkdir(folder.c_str(), 0700) == 0) (void)::chmod(folder.c_str(), 0700);
}

// A blocking connect waits while the listener's backlog is full; this bounds that wait.
void limit_connect_wait(int fd, Clock::time_point deadline) {
  auto left = std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now()).count());
  timeval limit{time_t(left / 1000000), suseconds_t(left % 1000000)};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Hands the launch to the running instance; fails when it cannot be reached in time.
Status hand_over(const fs::path& socket_path, const Launch& launch) {
  auto address = TRY(socket_address(socket_path));
  std::string message = nlohmann::json{{"args", launch.arguments}, {"cwd", launch.folder}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto connect_deadline = Clock::now() + connect_time;
  std::string last_error;
  while (true) {
    rt::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(fmt::format("socket: {}", errno_text()));
    limit_connect_wait(fd.get(), connect_deadline);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      auto deadline = Clock::now() + exchange_time;
      bool sent = same_user(fd.get()) && write_all(fd.get(), message, deadline) && ::shutdown(fd.get(), SHUT_WR) == 0;
      auto answer = sent ? read_all(fd.get(), deadline) : std::nullopt;
      if (answer && *answer == "ok") return {};
      return fail("the running instance did not take the launch");
    }
    last_error = errno_text();
    bool retry = errno == ECONNREFUSED || errno == ENOENT || errno == EAGAIN || errno == EINTR;
    fd.reset();
    if (!retry || Clock::now() >= connect_deadline) {
      return fail(fmt::format("the running instance cannot be reached at {}: {}", socket_path.string(), last_error));
    }
    // The running instance holds the lock but is not listening yet.
    pollfd none{-1, 0, 0};
    ::poll(&none, 0, 20);
  }
}

// The launch a peer sent, or none when the text is not one.
std::optional<Launch> parse_launch(const std::string& text) {
  auto read = read_json(text, {.max_bytes = message_limit});
  if (!read) return std::nullopt;
  const nlohmann::json& message = read->value;
  bool valid = message.is_object() && message.contains("args") && message["args"].is_array() &&
               message.contains("cwd") && message["cwd"].is_string();
  if (!valid) return std::nullopt;
  Launch launch;
  for (const auto& argument : message["args"]) {
    if (argument.is_string()) launch.arguments.push_back(argument.get<std::string>());
  }
  launch.folder = message["cwd"].get<std::string>();
  return launch;
}

// One connected peer of the running instance, heard until it ends its writing or its time is up.
struct Peer {
  rt::UniqueFd fd;
  std::string text;
  Clock::time_point deadline;
};

enum class Heard { more, all, failed };

// Takes what the peer has sent so far, without waiting: `all` once it has ended its writing.
Heard read_available(int fd, std::string& text) {
  char buffer[4096];
  while (true) {
    ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got == 0) return Heard::all;
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? Heard::more : Heard::failed;
    }
    text.append(buffer, std::size_t(got));
    if (text.size() > message_limit) return Heard::failed;
  }
}

// Takes the peers waiting to be accepted, up to the limit.
void accept_peers(int listen_fd, std::vector<Peer>& peers) {
  while (peers.size() < peer_limit) {
    rt::UniqueFd fd(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Peers of other users are refused at once.
    if (!same_user(fd.get())) continue;
    peers.push_back({std::move(fd), {}, Clock::now() + peer_time});
  }
}

// Reads from the peers that `ready` (their poll entries) marks, answers and closes those that have
// sent a whole launch, drops those that failed or are out of time, then hands the launches on.
void hear(std::vector<Peer>& peers, std::span<const pollfd> ready, const SingleInstance::Receiver& receiver) {
  auto now = Clock::now();
  std::vector<Launch> launches;
  std::vector<Peer> waiting;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    Peer& peer = peers[i];
    Heard heard = ready[i].revents ? read_available(peer.fd.get(), peer.text) : Heard::more;
    if (heard == Heard::more) {
      if (now < peer.deadline) waiting.push_back(std::move(peer));
      continue;
    }
    if (heard == Heard::failed) continue;
    auto launch = parse_launch(peer.text);
    if (!launch) continue;
    // Two bytes on a socket that has sent nothing yet never wait.
    (void)::send(peer.fd.get(), "ok", 2, MSG_NOSIGNAL | MSG_DONTWAIT);
    launches.push_back(std::move(*launch));
  }
  peers = std::move(waiting);
  // Handed on once their connections are closed, in the order they were heard.
  if (!receiver) return;
  for (Launch& launch : launches) receiver(std::move(launch));
}

} // namespace

Result<fs::path> SingleInstance::runtime_folder(const std::string& identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/' && !place_problem(runtime, identifier)) return fs::path(runtime);
  // Never the temporary folder: another user could make the name there first.
  auto cache = xdg_folder(XdgFolder::cache);
  if (!cache) return fail("нет ни личной папки XDG_RUNTIME_DIR, ни папки кэша пользователя");
  fs::path above = *cache / identifier;
  fs::path folder = above / host_folder_name();
  create_private_folder(folder);
  // The folder above is shared with the program's other caches; others must not be able to swap
  // the private folder in it.
  if (auto problem = shared_folder_problem(above)) {
    return fail(fmt::format("папка {}: {}", utf8_lossy(above.native()), *problem));
  }
  if (auto problem = place_problem(folder, identifier)) {
    return fail(fmt::format("папка {}: {}", utf8_lossy(folder.native()), *problem));
  }
  return folder;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(const fs::path& folder, const std::string& identifier,
                                                              const Launch& launch, Receiver receiver) {
  auto lock_path = folder / (identifier + ".lock");
  auto socket_path = socket_file(folder, identifier);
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
  self->m_listen_fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!self->m_listen_fd) return fail(fmt::format("socket: {}", errno_text()));
  if (::bind(self->m_listen_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(self->m_listen_fd.get(), listen_backlog) != 0) {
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

// Peers are heard side by side on this one thread: each costs a descriptor and a few bytes while
// it is connected, and none can hold up another.
void SingleInstance::serve() {
  std::vector<Peer> peers;
  std::vector<pollfd> entries;
  while (true) {
    // At the limit the listening socket is left out, and newcomers wait in its backlog.
    int listen_fd = peers.size() < peer_limit ? m_listen_fd.get() : -1;
    entries.assign({{m_wake_fd.get(), POLLIN, 0}, {listen_fd, POLLIN, 0}});
    auto next_deadline = Clock::time_point::max();
    for (const Peer& peer : peers) {
      entries.push_back({peer.fd.get(), POLLIN, 0});
      next_deadline = std::min(next_deadline, peer.deadline);
    }
    int timeout = peers.empty() ? -1 : remaining_ms(next_deadline);
    if (::poll(entries.data(), entries.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (entries[0].revents) return;
    hear(peers, std::span(entries).subspan(2), m_receiver);
    if (entries[1].revents & POLLIN) accept_peers(m_listen_fd.get(), peers);
  }
}

} // namespace velmo
