// The running reply's save in place, and the whole write of a chat that prepares it.
#include "localchats/reply_save.hpp"

#include "storage/storage.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <iterator>
#include <limits>
#include <set>
#include <span>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace velmo {

namespace {

namespace fs = std::filesystem;

std::atomic<ReplySaveStepHook> g_step_hook{nullptr};

void step_done(std::string_view step) {
  if (ReplySaveStepHook hook = g_step_hook.load(std::memory_order_relaxed)) hook(step);
}

std::string last_error_text() { return io_error_text(std::error_code(errno, std::generic_category())); }

std::unexpected<std::string> chat_write_failed() {
  return fail(fmt::format("не удалось сохранить чат: {}", last_error_text()));
}

fs::path index_path(const LocalChats& chats) { return chats.chats_dir / "index.json"; }

std::unexpected<std::string> index_write_failed(const LocalChats& chats, const std::string& reason) {
  return fail(fmt::format("не удалось сохранить {}: {}", file_name_string(index_path(chats)), reason));
}

Stamp stamp_of(const struct stat& st) {
  Stamp stamp;
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  constexpr std::uint64_t kNanos = 1'000'000'000;
  const auto seconds = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  if (st.st_mtim.tv_sec >= 0 && seconds <= (std::numeric_limits<std::uint64_t>::max() - kNanos) / kNanos)
    stamp.modified = seconds * kNanos + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  return stamp;
}

// The regular file at `path` (no link followed) held open for writing, as it is now.
std::optional<HeldFile> hold_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return HeldFile{std::move(fd), st.st_dev, st.st_ino, stamp_of(st)};
}

// Whether the file at `path` is still the one held, as the store left it. The held descriptor
// keeps its inode from being reused, so the same inode is the same file.
bool still_held(const fs::path& path, const HeldFile& held) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return st.st_dev == held.device && st.st_ino == held.inode && stamp_of(st) == held.stamp;
}

bool refresh_stamp(HeldFile& held) {
  struct stat st {};
  if (::fstat(held.fd.get(), &st) != 0) return false;
  held.stamp = stamp_of(st);
  return true;
}

bool write_all_at(int fd, std::string_view bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Writes `bytes` at `offset`; with a step hook set, in two halves, so that a test can stop the
// process with half a line on disk.
bool write_at(int fd, std::string_view bytes, std::uint64_t offset, std::string_view step) {
  if (g_step_hook.load(std::memory_order_relaxed) && bytes.size() > 1) {
    const std::size_t half = bytes.size() / 2;
    if (!write_all_at(fd, bytes.substr(0, half), offset)) return false;
    step_done(fmt::format("{} half", step));
    bytes.remove_prefix(half);
    offset += half;
  }
  if (!write_all_at(fd, bytes, offset)) return false;
  step_done(step);
  return true;
}

bool flush(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

void put_fields(LocalMessage& message, ReplyFields&& fields) {
  message.blocks = std::move(fields.blocks);
  message.content = std::move(fields.content);
  message.reasoning = std::move(fields.reasoning);
  message.sources = std::move(fields.sources);
  message.status = std::move(fields.status);
  message.error = std::move(fields.error);
  message.usage = std::move(fields.usage);
}

LocalMessage new_assistant_message(const std::string& message_id, const std::string& model) {
  LocalMessage message;
  message.id = message_id;
  message.role = "assistant";
  message.model = model;
  message.createdAt = std::max<std::int64_t>(unix_now_signed(), 0);
  return message;
}

// The reply's lines at the end of its chat file: its message, then the chat's metadata, which
// supersede every earlier line of that message and every earlier meta line.
Result<std::string> reply_lines(const LocalMessage& message, const LocalChatMeta& meta) {
  std::string text = TRY(chat_message_line_within(message));
  text += '\n';
  text += chat_meta_line(meta);
  text += '\n';
  return text;
}

// Puts `lines` at the end of the held chat file, where they supersede the reply's lines before
// them, and when they fit where those began, moves them there and cuts the file after them.
// The new lines are whole and flushed before any old byte is overwritten; a move cut short
// leaves before them only superseded lines and pieces of lines, and a piece of a line of
// compact JSON never reads as a record. So a kill at any moment leaves the reply as it was
// or as it is now.
Status write_reply_lines(ReplyTail& tail, std::string_view lines) {
  const int fd = tail.file.fd.get();
  const std::uint64_t end = tail.file.stamp.size;
  if (!write_at(fd, lines, end, "appended") || !flush(fd)) return chat_write_failed();
  step_done("appended flushed");
  if (lines.size() <= end - tail.tail_start) {
    if (!write_at(fd, lines, tail.tail_start, "moved") || !flush(fd)) return chat_write_failed();
    step_done("moved flushed");
    if (::ftruncate(fd, static_cast<off_t>(tail.tail_start + lines.size())) != 0) return chat_write_failed();
    step_done("cut");
  }
  if (!refresh_stamp(tail.file)) return chat_write_failed();
  return {};
}

std::string joined_entries(std::span<const IndexEntry> entries) {
  std::string text;
  for (const IndexEntry& entry : entries) {
    if (!text.empty()) text += ',';
    text += index_entry_text(entry);
  }
  return text;
}

// Rewrites the running chats' entries at the end of the held index. Not flushed: the index
// only spares parsing; one cut short does not parse and is made again from the chat files, and
// an entry whose stamp the chat file no longer has is read again from it.
Status write_index_tail(const LocalChats& chats, IndexTail& index) {
  const std::string text = joined_entries(index.entries) + ']';
  const int fd = index.file.fd.get();
  if (!write_at(fd, text, index.tail_start, "index written") ||
      ::ftruncate(fd, static_cast<off_t>(index.tail_start + text.size())) != 0 || !refresh_stamp(index.file))
    return index_write_failed(chats, last_error_text());
  return {};
}

// Writes the index whole with `entry` in it and the entries of the chats whose last lines are
// kept at its end, and holds it for their next saves.
Status write_index_with_tail(LocalChats& chats, std::vector<IndexEntry> entries, IndexEntry entry) {
  ReplyTails& tails = chats.reply_tails;
  tails.index.reset();
  std::set<std::string, std::less<>> running = {entry.meta.id};
  for (const auto& [id, tail] : tails.chats) running.insert(id);
  std::erase_if(entries, [&](const IndexEntry& e) { return e.meta.id == entry.meta.id; });
  entries.push_back(std::move(entry));
  const auto first_running = std::stable_partition(
      entries.begin(), entries.end(), [&](const IndexEntry& e) { return !running.contains(e.meta.id); });
  const auto kept = static_cast<std::size_t>(first_running - entries.begin());

  std::string text = "[" + joined_entries(std::span(entries).first(kept));
  if (kept > 0) text += ',';
  const std::uint64_t tail_start = text.size();
  text += joined_entries(std::span(entries).subspan(kept));
  text += ']';
  const fs::path path = index_path(chats);
  if (auto written = atomic_write(path, text, true); !written)
    return index_write_failed(chats, io_error_text(written.error()));
  std::optional<HeldFile> held = hold_file(path);
  if (!held || held->stamp.size != text.size()) return {};
  entries.erase(entries.begin(), first_running);
  tails.index = IndexTail{std::move(*held), tail_start, std::move(entries)};
  return {};
}

// Writes the reply's lines anew, with `message` and `meta`, at the end of the chat file as the
// store left it, and its entry in the index.
Status rewrite_tail(LocalChats& chats, ReplyTail& tail, LocalMessage message, LocalChatMeta meta) {
  const std::string lines = TRY(reply_lines(message, meta));
  ReplyTails& tails = chats.reply_tails;
  auto index_entry = [&]() -> IndexEntry* {
    if (!tails.index || !still_held(index_path(chats), tails.index->file)) return nullptr;
    auto found = std::ranges::find_if(tails.index->entries, [&](const IndexEntry& e) { return e.meta.id == meta.id; });
    return found == tails.index->entries.end() ? nullptr : &*found;
  }();
  // An index changed by another save is loaded before the chat file changes, so that it takes
  // this chat's entry as it stands.
  std::optional<std::vector<IndexEntry>> loaded;
  if (!index_entry) loaded = TRY(load_chats_index(chats));

  TRY(write_reply_lines(tail, lines));
  tail.message = std::move(message);
  tail.meta = std::move(meta);
  IndexEntry entry{tail.meta, tail.file.stamp};
  if (!index_entry) return write_index_with_tail(chats, std::move(*loaded), std::move(entry));
  *index_entry = std::move(entry);
  return write_index_tail(chats, *tails.index);
}

// The next save of a reply whose lines end the chat file as the store left it.
Status save_into_tail(LocalChats& chats, ReplyTail& tail, ReplyFields&& fields) {
  LocalMessage message = std::move(tail.message);
  put_fields(message, std::move(fields));
  LocalChatMeta meta = tail.meta;
  meta.updatedAt = unix_now_signed();
  return rewrite_tail(chats, tail, std::move(message), std::move(meta));
}

// The chat's last lines, when its file is still as the store left it.
ReplyTail* held_tail(LocalChats& chats, std::string_view chat_id) {
  auto& held = chats.reply_tails.chats;
  auto tail = held.find(chat_id);
  if (tail == held.end()) return nullptr;
  if (!still_held(chat_file_path(chats.chats_dir, chat_id), tail->second.file)) {
    held.erase(tail);
    return nullptr;
  }
  tail->second.used = ++chats.reply_tails.writes;
  return &tail->second;
}

// Keeps the last lines of the chat just written as `text`, letting the least used chat go when
// more than a few are kept.
void keep_tail(LocalChats& chats, const LocalChat& chat, HeldFile held, const std::string& text) {
  constexpr std::size_t kHeldChats = 8;
  auto& kept = chats.reply_tails.chats;
  // The text ends with a line feed, after at least the meta line and the last message's line.
  const std::uint64_t tail_start = text.rfind('\n', text.size() - 2) + 1;
  kept.insert_or_assign(chat.meta.id, ReplyTail{std::move(held), tail_start, chat.meta, chat.messages.back(),
                                                ++chats.reply_tails.writes});
  if (kept.size() <= kHeldChats) return;
  kept.erase(std::ranges::min_element(kept, {}, [](const auto& item) { return item.second.used; }));
}

void forget_tail(LocalChats& chats, std::string_view chat_id) {
  if (auto tail = chats.reply_tails.chats.find(chat_id); tail != chats.reply_tails.chats.end())
    chats.reply_tails.chats.erase(tail);
}

// A save that reads the chat and writes it whole.
Status save_whole(LocalChats& chats, std::string_view chat_id, const std::string& message_id,
                  const std::string& model, ReplyFields&& fields) {
  std::optional<LocalChat> chat = TRY(read_chat_for_change(chats.chats_dir, chat_id));
  if (!chat) return fail("чат не найден — возможно, его удалили");
  auto found = std::ranges::find_if(chat->messages, [&](const LocalMessage& m) { return m.id == message_id; });
  if (found == chat->messages.end()) {
    chat->messages.push_back(new_assistant_message(message_id, model));
    found = std::prev(chat->messages.end());
  }
  put_fields(*found, std::move(fields));
  chat->meta.updatedAt = unix_now_signed();
  return write_chat_and_index(chats, *chat);
}

Status save_reply_locked(LocalChats& chats, std::string_view chat_id, const std::string& message_id,
                         const std::string& model, ReplyFields&& fields) {
  ReplyTail* tail = held_tail(chats, chat_id);
  if (tail && tail->message.id == message_id) return save_into_tail(chats, *tail, std::move(fields));
  forget_tail(chats, chat_id);
  return save_whole(chats, chat_id, message_id, model, std::move(fields));
}

}  // namespace

Status write_chat_and_index(LocalChats& chats, const LocalChat& chat) {
  forget_tail(chats, chat.meta.id);
  std::vector<IndexEntry> entries = TRY(load_chats_index(chats));
  const std::string text = TRY(chat_file_text_within(chat));
  const fs::path path = chat_file_path(chats.chats_dir, chat.meta.id);
  if (auto written = atomic_write(path, text, true); !written)
    return fail(fmt::format("не удалось сохранить чат: {}", io_error_text(written.error())));
  std::optional<HeldFile> held = hold_file(path);
  const Stamp stamp = held ? held->stamp : file_stamp(path);
  if (held && held->stamp.size == text.size() && !chat.messages.empty())
    keep_tail(chats, chat, std::move(*held), text);
  return write_index_with_tail(chats, std::move(entries), IndexEntry{chat.meta, stamp});
}

Status save_chat_reply(LocalChats& chats, std::string_view chat_id, const std::string& message_id,
                       const std::string& model, ReplyFields fields) {
  TRY(check_chat_id(chat_id));
  std::lock_guard lock(chats.mutex);
  Status saved = save_reply_locked(chats, chat_id, message_id, model, std::move(fields));
  if (!saved) forget_tail(chats, chat_id);
  return saved;
}

std::optional<Status> change_chat_meta_in_place(LocalChats& chats, std::string_view chat_id,
                                                   const std::function<void(LocalChatMeta&)>& change) {
  ReplyTail* tail = held_tail(chats, chat_id);
  if (!tail) return std::nullopt;
  LocalChatMeta meta = tail->meta;
  change(meta);
  LocalMessage message = tail->message;
  Status saved = rewrite_tail(chats, *tail, std::move(message), std::move(meta));
  if (!saved) forget_tail(chats, chat_id);
  return saved;
}

void set_reply_save_step_hook(ReplySaveStepHook hook) { g_step_hook.store(hook, std::memory_order_relaxed); }

}  // namespace velmo
