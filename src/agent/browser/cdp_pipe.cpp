// The DevTools pipes: framing, the writer and the reader, the waiting requests and the log.
#include "agent/browser/cdp_pipe.hpp"

#include "common/bounded_json.hpp"
#include "common/utf8.hpp"
#include "runtime/wait.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>

#include <fcntl.h>
#include <sys/mman.h>
#include <poll.h>
#include <unistd.h>

namespace velmo {

namespace {

constexpr std::size_t kCdpReadChunk = 64 * 1024;
// Large buffers (a page picture's message and its text) get huge pages where the system allows
// them: filling tens of megabytes of fresh memory 4 KiB at a time costs more than reading them
// from the pipe. A mapped buffer of the reader is given back once it is empty.
constexpr std::size_t kHugePage = 2 * 1024 * 1024;
constexpr std::size_t kCdpMappedFrom = 2 * kHugePage;
// Messages are read in place, which bounds them below 4 GiB; no other bound is set on their size.
constexpr JsonLimits kCdpJsonLimits{.max_bytes = std::numeric_limits<std::uint32_t>::max() - 1};

std::string system_error_text(int error) { return std::error_code(error, std::system_category()).message(); }

// Asks for huge pages in the whole pages of [begin, begin + size) that are not touched yet.
void advise_huge_pages(void* begin, std::size_t size) {
  const auto first = (reinterpret_cast<std::uintptr_t>(begin) + kHugePage - 1) & ~(kHugePage - 1);
  const auto last = (reinterpret_cast<std::uintptr_t>(begin) + size) & ~(kHugePage - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// A string of the reply as a JSON value, a large one copied into memory with huge pages.
nlohmann::json string_value(std::string_view text) {
  nlohmann::json value = std::string();
  auto& out = value.get_ref<std::string&>();
  if (text.size() >= kCdpMappedFrom) {
    out.reserve(text.size());
    advise_huge_pages(out.data(), text.size());
  }
  out.append(text);
  return value;
}

// The value as a tree, as JsonView::to_json gives it but for the strings (see string_value).
nlohmann::json tree_of(const JsonView& value) {
  if (auto text = value.string()) return string_value(*text);
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const JsonMember& member : value.members()) out[std::string(member.key)] = tree_of(member.value);
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const JsonView element : value.elements()) out.push_back(tree_of(element));
    return out;
  }
  return value.to_json();
}

// Writes all of `bytes`, waiting while the pipe is full. False on an error, a write that takes
// nothing, or the stop.
bool write_all(int fd, std::string_view bytes, const std::stop_token& stop) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return false;
    if (rt::wait_fd(fd, POLLOUT, stop) != rt::WaitResult::ready) return false;
  }
  return true;
}

// The label a received message is logged by: its id as JSON, else its method, else "?".
std::string message_label(const JsonView& message) {
  if (JsonView id = message["id"]) return id.to_json().dump();
  if (auto method = message["method"].string()) return std::string(*method);
  return "?";
}

CdpReply reply_of(const JsonView& message) {
  if (JsonView error = message["error"]) {
    if (auto text = error["message"].string()) return fail(std::string(*text));
    return fail("ошибка браузера");
  }
  return tree_of(message["result"]);  // null without a result
}

// Reads the received messages in place; one per reader task, its buffers reused.
class CdpMessageReader {
 public:
  CdpMessageReader(CdpPending& pending, const CdpLogPath& log) : m_pending(pending), m_log(log) {}

  void take(std::string_view text) {
    auto message = m_json.read(text, kCdpJsonLimits);
    if (!message && !is_valid_utf8(text)) {
      m_repaired = utf8_lossy(text);
      message = m_json.read(m_repaired, kCdpJsonLimits);
    }
    if (!message) return;
    if (m_log) cdp_log_line(m_log, "<- " + message_label(*message));
    auto id = (*message)["id"].non_negative_integer();
    if (!id) return;
    std::optional<rt::OneShotSender<CdpReply>> slot;
    {
      std::lock_guard lock(m_pending.mutex);
      auto found = m_pending.slots.find(*id);
      if (found == m_pending.slots.end()) return;
      slot.emplace(std::move(found->second));
      m_pending.slots.erase(found);
    }
    // The tree is built only for a reply that someone waits for.
    slot->send(reply_of(*message));
  }

 private:
  CdpPending& m_pending;
  const CdpLogPath& m_log;
  JsonViewReader m_json;
  std::string m_repaired;
};

void close_pending(CdpPending& pending) {
  std::unordered_map<std::uint64_t, rt::OneShotSender<CdpReply>> dropped;
  {
    std::lock_guard lock(pending.mutex);
    pending.open = false;
    dropped.swap(pending.slots);
  }
  // The senders go here, outside the lock: each waiter learns that no reply will come.
}

}  // namespace

std::optional<rt::OneShotReceiver<CdpReply>> cdp_register(CdpPending& pending, std::uint64_t id) {
  auto [sender, receiver] = rt::oneshot<CdpReply>();
  std::optional<rt::OneShotSender<CdpReply>> replaced;
  {
    std::lock_guard lock(pending.mutex);
    if (!pending.open) return std::nullopt;
    auto [at, inserted] = pending.slots.try_emplace(id, std::move(sender));
    if (!inserted) {
      replaced.emplace(std::move(at->second));
      at->second = std::move(sender);
    }
  }
  return std::move(receiver);
}

void cdp_forget(CdpPending& pending, std::uint64_t id) {
  std::optional<rt::OneShotSender<CdpReply>> removed;
  std::lock_guard lock(pending.mutex);
  auto found = pending.slots.find(id);
  if (found == pending.slots.end()) return;
  removed.emplace(std::move(found->second));
  pending.slots.erase(found);
}

bool cdp_pending_open(CdpPending& pending) {
  std::lock_guard lock(pending.mutex);
  return pending.open;
}

CdpLogPath cdp_log_path_from_env() {
  const char* value = std::getenv("VELMO_CDP_LOG");
  if (!value || !*value) return std::nullopt;
  return std::filesystem::path(value);
}

std::string cdp_log_time(std::chrono::system_clock::time_point when) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  const auto seconds = since / 1'000'000'000;
  const auto fraction = since % 1'000'000'000;
  std::string text = fmt::format("{}", seconds);
  if (fraction != 0) {
    std::string digits = fmt::format("{:09}", fraction);
    digits.erase(digits.find_last_not_of('0') + 1);
    text += '.';
    text += digits;
  }
  text += 's';
  return text;
}

void cdp_log_line(const CdpLogPath& log, std::string_view line) {
  if (!log) return;
  const auto now = std::chrono::system_clock::now();
  if (now.time_since_epoch().count() < 0) return;
  std::string text = cdp_log_time(now);
  text += ' ';
  text += line;
  text += '\n';
  rt::UniqueFd file(::open(log->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
  if (!file) return;
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t written = ::write(file.get(), rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

Result<std::pair<rt::UniqueFd, rt::UniqueFd>> make_cdp_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(system_error_text(errno));
  return std::pair{rt::UniqueFd(ends[0]), rt::UniqueFd(ends[1])};
}

CdpFrames::~CdpFrames() { release(); }

void CdpFrames::release() {
  if (m_mapped) {
    ::munmap(m_data, m_capacity);
  } else {
    std::free(m_data);
  }
  m_data = nullptr;
  m_capacity = 0;
  m_mapped = false;
}

// Small buffers grow by realloc; from kCdpMappedFrom on the bytes move to a mapping of their own
// with huge pages, which then grows by remapping its pages, never by copying them.
void CdpFrames::grow(std::size_t wanted) {
  if (wanted < kCdpMappedFrom) {
    char* grown = static_cast<char*>(std::realloc(m_data, wanted));
    if (!grown) throw std::bad_alloc();
    m_data = grown;
    m_capacity = wanted;
    return;
  }
  const std::size_t size = (wanted + kHugePage - 1) & ~(kHugePage - 1);
  void* grown;
  if (m_mapped) {
    grown = ::mremap(m_data, m_capacity, size, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) throw std::bad_alloc();
  } else {
    grown = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (grown == MAP_FAILED) throw std::bad_alloc();
    advise_huge_pages(grown, size);
    if (m_size > 0) std::memcpy(grown, m_data, m_size);
    std::free(m_data);
  }
  m_data = static_cast<char*>(grown);
  m_capacity = size;
  m_mapped = true;
}

std::span<char> CdpFrames::room(std::size_t size) {
  if (m_start == m_size) {
    m_start = m_size = m_scan = 0;
    if (m_mapped) release();
  } else if (m_start > 0 && m_capacity - m_size < size) {
    std::memmove(m_data, m_data + m_start, m_size - m_start);
    m_size -= m_start;
    m_scan -= m_start;
    m_start = 0;
  }
  if (m_capacity - m_size < size) grow(std::max(m_size + size, 2 * m_capacity));
  return {m_data + m_size, size};
}

std::optional<std::string_view> CdpFrames::next() {
  if (m_scan == m_size) return std::nullopt;
  const void* nul = std::memchr(m_data + m_scan, '\0', m_size - m_scan);
  if (!nul) {
    m_scan = m_size;
    return std::nullopt;
  }
  const auto end = static_cast<std::size_t>(static_cast<const char*>(nul) - m_data);
  std::string_view message(m_data + m_start, end - m_start);
  m_start = m_scan = end + 1;
  return message;
}

void browser_pipe_writer(std::shared_ptr<rt::Channel<std::string>> outgoing, rt::UniqueFd to_browser, CdpLogPath log,
                         std::stop_token stop) {
  while (true) {
    auto next = outgoing->recv(stop);
    if (!next) break;
    std::string text = std::move(*next);
    if (log) cdp_log_line(log, fmt::format("-> {}", utf8_first_chars(text, 120)));
    text.push_back('\0');
    if (!write_all(to_browser.get(), text, stop)) break;
  }
  outgoing->close();
}

void browser_pipe_reader(rt::UniqueFd from_browser, std::shared_ptr<CdpPending> pending, CdpLogPath log,
                         std::stop_token stop) {
  try {
    CdpFrames frames;
    CdpMessageReader reader(*pending, log);
    while (!stop.stop_requested()) {
      std::span<char> room = frames.room(kCdpReadChunk);
      const ssize_t got = ::read(from_browser.get(), room.data(), room.size());
      if (got > 0) {
        frames.commit(static_cast<std::size_t>(got));
        while (auto message = frames.next()) reader.take(*message);
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN && rt::wait_fd(from_browser.get(), POLLIN, stop) == rt::WaitResult::ready) {
        continue;
      }
      break;  // end of file, a read error, the stop
    }
  } catch (const std::bad_alloc&) {
    // A message too large for the memory ends the channel like a broken pipe would.
  }
  if (log) cdp_log_line(log, "канал закрыт");
  close_pending(*pending);
}

}  // namespace velmo
