// The DevTools connection's two pipes: NUL-ended JSON texts both ways, the writer and the reader
// tasks of a session, the table of requests waiting for their replies, and the traffic log.
#pragma once

#include "common/result.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/unique_fd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace velmo {

// A reply's `result`, or the browser's error text.
using CdpReply = Result<nlohmann::json>;

// The requests waiting for their replies, shared by the requests and the reader. Once the reader
// has ended the table is closed: every slot is dropped (its waiter learns that the browser
// closed) and no new one is taken.
struct CdpPending {
  std::mutex mutex;  // held only to insert, take or remove a slot
  std::unordered_map<std::uint64_t, rt::OneShotSender<CdpReply>> slots;
  bool open = true;
};

// Puts a slot for `id` into the table (replacing one of the same id); none once it is closed.
std::optional<rt::OneShotReceiver<CdpReply>> cdp_register(CdpPending& pending, std::uint64_t id);
// Removes the slot of `id`, if any (a request that gave up).
void cdp_forget(CdpPending& pending, std::uint64_t id);
bool cdp_pending_open(CdpPending& pending);

// The log file named by VELMO_CDP_LOG at a browser's start; none when the variable is unset.
using CdpLogPath = std::optional<std::filesystem::path>;
CdpLogPath cdp_log_path_from_env();

// Appends "{seconds since the epoch}s {line}" and a line feed to the log, opening the file for
// this line alone (it may be moved away while the program runs). A new file gets mode 0600: the
// log holds what the agent types into pages. Every failure is ignored.
void cdp_log_line(const CdpLogPath& log, std::string_view line);
// The time as the log writes it: seconds, a fraction of up to nine digits without trailing zeros,
// and "s" ("1734262704.51s").
std::string cdp_log_time(std::chrono::system_clock::time_point when);

// A new pipe, both ends close-on-exec: (read end, write end), or the system's error text.
[[nodiscard]] Result<std::pair<rt::UniqueFd, rt::UniqueFd>> make_cdp_pipe();

// The bytes read from the browser, cut into messages at each NUL byte. Reads go straight into
// the free room at the end; each byte is searched for NUL once, however many reads a message
// takes. A large buffer is a mapping with huge pages of its own, given back once it is empty.
class CdpFrames {
 public:
  CdpFrames() = default;
  CdpFrames(const CdpFrames&) = delete;
  CdpFrames& operator=(const CdpFrames&) = delete;
  ~CdpFrames();

  // Free room of at least `size` bytes after what was read; the views that next() gave before
  // are no longer valid.
  std::span<char> room(std::size_t size);
  // `size` bytes of the room were filled.
  void commit(std::size_t size) { m_size += size; }
  // The next whole message without its NUL, valid until room() is called; none until one ends.
  std::optional<std::string_view> next();

 private:
  void grow(std::size_t wanted);
  void release();

  char* m_data = nullptr;
  bool m_mapped = false;  // a mapping of its own (large), else from malloc
  std::size_t m_capacity = 0;
  std::size_t m_size = 0;   // bytes held
  std::size_t m_start = 0;  // where the next message starts
  std::size_t m_scan = 0;   // how far the bytes were searched for NUL
};

// The writer task: sends each queued text with its NUL until the queue closes or the stop comes.
// A failed write ends it, and then the queue is closed, which tells the session that the browser
// can no longer be reached. A write to a pipe whose reader is gone relies on SIGPIPE being
// ignored, as the program does at start.
void browser_pipe_writer(std::shared_ptr<rt::Channel<std::string>> outgoing, rt::UniqueFd to_browser, CdpLogPath log,
                         std::stop_token stop);

// The reader task: reads 64 KiB at a time and takes each message, until end of file, a read
// error or the stop; then logs "канал закрыт" and closes the table of waiting requests. Each
// message is logged by its label ("<- {id}", "<- {method}" or "<- ?"), and a reply goes to the
// request waiting for its id; messages that are not JSON, events and replies nobody waits for
// are dropped.
void browser_pipe_reader(rt::UniqueFd from_browser, std::shared_ptr<CdpPending> pending, CdpLogPath log,
                         std::stop_token stop);

}  // namespace velmo
