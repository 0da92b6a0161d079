#include "signin/redirect_listener.hpp"

#include "common/percent.hpp"
#include "common/utf8.hpp"
#include "runtime/wait.hpp"
#include "signin/sign_in_page.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <system_error>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace velmo {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kReadSize = 1024;
constexpr std::size_t kHeadLimit = 16384;
// Connections held at once; a newcomer beyond that closes the oldest, so that idle connections
// never keep the browser's redirect waiting in the backlog.
constexpr std::size_t kConnectionCap = 64;
// Connections taken from the backlog in one pass.
constexpr std::size_t kAcceptBatch = kConnectionCap / 2;
// A held connection is pushed out only once it has had this long to send its request: a browser
// whose request is still on its way (a busy machine) is not closed by the newcomers behind it.
// Until then newcomers wait in the backlog.
constexpr auto kEvictionGrace = 1s;
// After an accept fails for want of resources (descriptors, memory), the listener rests this
// long rather than spinning on a socket that stays readable.
constexpr auto kAcceptPause = 100ms;
// One poll sleeps at most this long, so that a far deadline never overflows the clock.
constexpr auto kLongestPoll = std::chrono::milliseconds(std::chrono::hours(1));

struct Page {
  std::string_view status;
  std::string_view title;
  std::string_view text;
};

constexpr Page kSignedIn{"200 OK", "Готово",
                         "Вход разрешён — вернитесь в приложение «Вельмо». Эту вкладку можно закрыть."};
constexpr Page kRefused{"200 OK", "Вход отклонён", "Приложение не получило доступ. Окно можно закрыть."};
constexpr Page kNoCode{"400 Bad Request", "Нет кода входа", "Нажмите «Войти» в приложении ещё раз."};
constexpr Page kOtherAttempt{"400 Bad Request", "Эта ссылка от другой попытки входа",
                             "Вернитесь в приложение «Вельмо» и нажмите «Войти» ещё раз."};

struct KeepWaiting {};
using Served = std::variant<KeepWaiting, RedirectCode, RedirectRefused>;

struct Reply {
  std::string bytes;
  Served served;
};

Reply page_reply(const Page& page, Served served) {
  return {html_response(page.status, sign_in_page(page.title, page.text)), std::move(served)};
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The words of `line`, split at white space.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> found;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && is_blank(line[at])) ++at;
    std::size_t end = at;
    while (end < line.size() && !is_blank(line[end])) ++end;
    if (end > at) found.push_back(line.substr(at, end - at));
    at = end;
  }
  return found;
}

// The query of a GET of "/callback" (empty when it has none); nothing for any other request.
// The target names a path on the listener's own origin, so it must begin with "/"; the path
// ends at "?" or "#", the query runs from "?" to "#".
std::optional<std::string_view> callback_query(std::string_view head) {
  const auto request_line = words(head.substr(0, head.find('\n')));
  if (request_line.size() < 2 || request_line[0] != "GET") return std::nullopt;
  std::string_view target = request_line[1];
  if (!target.starts_with('/')) return std::nullopt;
  target = target.substr(0, target.find('#'));
  const std::size_t question = target.find('?');
  if (target.substr(0, question) != "/callback") return std::nullopt;
  return question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
}

// One name or value of a form, decoded ("+" a blank, "%XX" a byte), as UTF-8.
std::string form_decode(std::string_view text) { return utf8_lossy(percent_decode(text, PlusSign::blank)); }

// application/x-www-form-urlencoded pairs; of a name given twice, the later value wins.
std::map<std::string, std::string> parse_form(std::string_view query) {
  std::map<std::string, std::string> pairs;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t equals = piece.find('=');
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
    pairs[form_decode(piece.substr(0, equals))] = form_decode(value);
  }
  return pairs;
}

// The answer to one request head and what it means for the sign-in.
Reply reply_to(std::string_view head_bytes, std::string_view state) {
  const std::string head = utf8_lossy(head_bytes);
  const auto query = callback_query(head);
  if (!query) return {html_response("404 Not Found", ""), KeepWaiting{}};
  const auto form = parse_form(*query);
  const auto given_state = form.find("state");
  if (given_state == form.end() || given_state->second != state) return page_reply(kOtherAttempt, KeepWaiting{});
  if (form.contains("error")) return page_reply(kRefused, RedirectRefused{});
  const auto code = form.find("code");
  if (code != form.end() && !code->second.empty()) return page_reply(kSignedIn, RedirectCode{code->second});
  return page_reply(kNoCode, KeepWaiting{});
}

std::chrono::milliseconds time_until(Clock::time_point moment, Clock::time_point now) {
  if (moment <= now) return 0ms;
  return std::min<std::chrono::milliseconds>(std::chrono::ceil<std::chrono::milliseconds>(moment - now), kLongestPoll);
}

// One browser connection, read without blocking until its head is complete or its time is up.
struct Connection {
  UniqueFd fd;
  std::string head;
  Clock::time_point accepted;
  Clock::time_point deadline;
  bool complete = false; // an empty line, the size limit, the end of the stream or a read error
};

void read_available(Connection& connection) {
  char buffer[kReadSize];
  while (!connection.complete) {
    const ssize_t got = ::recv(connection.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got <= 0) {
      connection.complete = true;
      return;
    }
    const std::size_t search_from = connection.head.size() < 3 ? 0 : connection.head.size() - 3;
    connection.head.append(buffer, static_cast<std::size_t>(got));
    connection.complete =
        connection.head.find("\r\n\r\n", search_from) != std::string::npos || connection.head.size() >= kHeadLimit;
  }
}

// Writes the whole answer; a peer that went away is not an error worth reporting to anyone. The
// socket does not block, so a full send buffer (never the case for pages this small) is waited
// out for at most `limit` or until the cancel.
void send_all(int fd, std::string_view bytes, std::chrono::milliseconds limit, const std::stop_token& cancel) {
  const auto give_up = Clock::now() + limit;
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;
    if (rt::wait_fd(fd, POLLOUT, cancel, time_until(give_up, Clock::now())) != rt::WaitResult::ready) return;
  }
}

// Ends our side, then takes what the peer already sent past its head, so that closing with
// unread bytes does not reset the connection before the browser has read the answer.
void shut_down(int fd) {
  ::shutdown(fd, SHUT_WR);
  char buffer[kReadSize];
  for (std::size_t drained = 0; drained < kHeadLimit;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    drained += static_cast<std::size_t>(got);
  }
}

// Takes up to a batch of the connections waiting in the backlog; past the cap, the oldest held
// ones are closed without an answer to make room once their grace has passed. While the oldest
// is still within it, accepting rests until it ends.
void accept_waiting(int listen_fd, std::vector<Connection>& connections, std::chrono::milliseconds limit,
                    Clock::time_point& paused_until) {
  for (std::size_t taken = 0; taken < kAcceptBatch;) {
    const auto now = Clock::now();
    if (connections.size() >= kConnectionCap) {
      const auto evictable = connections.front().accepted + kEvictionGrace;
      if (now < evictable) {
        paused_until = evictable;
        return;
      }
    }
    UniqueFd fd(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (fd) {
      if (connections.size() >= kConnectionCap) connections.erase(connections.begin());
      connections.push_back({std::move(fd), {}, now, now + limit});
      ++taken;
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) paused_until = Clock::now() + kAcceptPause;
    return;
  }
}

// The poll entries of one wait: the listener (left out while accepting rests), then the
// connections in the order they were accepted. Returns when the poll must wake at the latest to
// notice a time running out.
Clock::time_point fill_entries(std::vector<pollfd>& entries, int listen_fd, const std::vector<Connection>& connections,
                               Clock::time_point accept_paused_until, Clock::time_point deadline,
                               Clock::time_point now) {
  const bool accepting = now >= accept_paused_until;
  auto wake = deadline;
  if (!accepting) wake = std::min(wake, accept_paused_until);
  entries.assign(1, pollfd{accepting ? listen_fd : -1, POLLIN, 0});
  for (const Connection& connection : connections) {
    entries.push_back({connection.fd.get(), POLLIN, 0});
    wake = std::min(wake, connection.deadline);
  }
  return wake;
}

bool has_work(std::span<const pollfd> entries, const std::vector<Connection>& connections, Clock::time_point now) {
  return std::ranges::any_of(entries, [](const pollfd& entry) { return entry.revents != 0; }) ||
         std::ranges::any_of(connections, [&](const Connection& c) { return now >= c.deadline; });
}

// Reads from the connections that `ready` (their poll entries) marks and answers those whose head
// is complete or whose time is up, in the order they were accepted. Returns the outcome of the
// first that ends the sign-in; the others stay in `connections`.
std::optional<RedirectOutcome> serve_ready(std::vector<Connection>& connections, std::span<const pollfd> ready,
                                           std::string_view state, Clock::time_point now,
                                           std::chrono::milliseconds write_limit, const std::stop_token& cancel) {
  std::vector<Connection> reading;
  for (std::size_t i = 0; i < connections.size(); ++i) {
    Connection& connection = connections[i];
    if (ready[i].revents != 0) read_available(connection);
    if (!connection.complete && now < connection.deadline) {
      reading.push_back(std::move(connection));
      continue;
    }
    Reply reply = reply_to(connection.head, state);
    send_all(connection.fd.get(), reply.bytes, write_limit, cancel);
    shut_down(connection.fd.get());
    connection.fd.reset();
    if (auto* code = std::get_if<RedirectCode>(&reply.served)) return std::move(*code);
    if (std::holds_alternative<RedirectRefused>(reply.served)) return RedirectRefused{};
  }
  connections = std::move(reading);
  return std::nullopt;
}

enum class Ready { deadline, cancel, connections };

} // namespace

Result<RedirectListener> RedirectListener::open(RedirectTimings timings) {
  auto failure = [] {
    return fail(
        fmt::format("не удалось открыть локальный адрес для входа: {}", std::generic_category().message(errno)));
  };
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return failure();
  const int one = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  auto* generic = reinterpret_cast<sockaddr*>(&address);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd.get(), generic, sizeof address) != 0 || ::listen(fd.get(), 128) != 0 ||
      ::getsockname(fd.get(), generic, &length) != 0)
    return failure();
  return RedirectListener(std::move(fd), ntohs(address.sin_port), timings);
}

RedirectOutcome RedirectListener::wait(std::string_view state, Clock::time_point deadline, std::stop_token cancel) {
  std::vector<Connection> connections;
  std::vector<pollfd> entries;
  std::minstd_rand random(std::random_device{}());
  Clock::time_point accept_paused_until{};

  while (true) {
    auto now = Clock::now();
    const auto wake = fill_entries(entries, m_fd.get(), connections, accept_paused_until, deadline, now);
    // Once the deadline or the cancel is there, the poll only looks at what else is ready.
    const bool ending = now >= deadline || cancel.stop_requested();
    const auto polled = ending ? rt::wait_fds(entries, {}, 0ms) : rt::wait_fds(entries, cancel, time_until(wake, now));
    if (polled == rt::WaitResult::error) {
      // poll or its wake-up descriptor failed for want of resources: try again shortly.
      rt::sleep_for(kAcceptPause, cancel);
      std::ranges::for_each(entries, [](pollfd& entry) { entry.revents = 0; });
    }

    now = Clock::now();
    std::array<Ready, 3> ready{};
    std::size_t ready_count = 0;
    if (now >= deadline) ready[ready_count++] = Ready::deadline;
    if (cancel.stop_requested()) ready[ready_count++] = Ready::cancel;
    if (has_work(entries, connections, now)) ready[ready_count++] = Ready::connections;
    if (ready_count == 0) continue;

    switch (ready[std::uniform_int_distribution<std::size_t>(0, ready_count - 1)(random)]) {
      case Ready::deadline:
        return RedirectTimedOut{};
      case Ready::cancel:
        return RedirectCancelled{};
      case Ready::connections:
        break;
    }
    const auto limit = m_timings.connection_limit;
    if (auto outcome = serve_ready(connections, std::span(entries).subspan(1), state, now, limit, cancel))
      return std::move(*outcome);
    if (entries[0].revents != 0) accept_waiting(m_fd.get(), connections, limit, accept_paused_until);
  }
}

} // namespace velmo
