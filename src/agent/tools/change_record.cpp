/*
 * Keeps an append-only journal of file changes as JSON lines and rebuilds from it the changes that
 * still stand. A caller gets the resolved root and relative path from locate_change, fills in the
 * id, old bytes and hash, and passes the result to append_change. Marks are lines in the same
 * journal, so an entry is cancelled by appending and not by rewriting. load_changes replays the
 * lines in file order, which makes that order part of the meaning. One mutex, shared by all
 * journals, covers both the appends and the read.
 */
#include "agent/tools/change_record.hpp"

#include "common/base64.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "localchats/local_chats.hpp"
#include "storage/file_rewrite.hpp"
#include "storage/storage.hpp"
#include "storage/stored_file.hpp"
#include "storage/temporary_file.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <limits>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmo::tools {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Appends of all chats' records go one at a time, so that two tool calls never mix their lines.
std::mutex g_record_mutex;

// Reads errno, so it must run straight after the failed system call, before another call can
// overwrite it.
std::error_code last_error() { return {errno, std::generic_category()}; }

// The name is only stored: load_changes drops the marked entries whichever of the two it finds.
std::string_view mark_name(ChangeMark mark) { return mark == ChangeMark::undone ? "undone" : "not_made"; }

// The old bytes go in as base64 because a JSON string must be UTF-8 and a file may hold anything.
// A null "before" means there was no file, while an empty string means there was an empty one.
json entry_line(const RecordedChange& change) {
  return json{{"id", change.tool_use_id},
              {"root", change.root.native()},
              {"path", change.relative.native()},
              {"before", change.before ? json(base64_encode(*change.before)) : json(nullptr)},
              {"afterHash", change.after_hash}};
}

// Rebuilds a change from a parsed line, or gives none when a required text is missing. A "before"
// that is not valid base64 rejects the whole entry, so damaged old bytes never reach a caller.
std::optional<RecordedChange> entry_of(const json& line) {
  if (!line.is_object()) return std::nullopt;
  // The pointer looks into `line` without copying, so it is good only while that value lives.
  auto text = [&line](const char* key) -> const std::string* {
    auto found = line.find(key);
    return found != line.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
  };
  const std::string *id = text("id"), *root = text("root"), *path = text("path"), *hash = text("afterHash");
  if (!id || !root || !path || !hash) return std::nullopt;
  RecordedChange change{.tool_use_id = *id, .root = *root, .relative = *path, .before = std::nullopt, .after_hash = *hash};
  if (const std::string* before = text("before")) {
    change.before = base64_decode(*before);
    if (!change.before) return std::nullopt;
  }
  return change;
}

// The presence of "mark" alone tells a mark from an entry, since entry_line never writes that
// member.
std::optional<std::string> marked_id(const json& line) {
  if (!line.is_object() || !line.contains("mark")) return std::nullopt;
  auto id = line.find("id");
  if (id == line.end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

// Made private, so that the old texts of the user's files are no one else's to read.
std::error_code make_private_folder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder.parent_path(), error);
  if (error) return error;
  // The mode is given at creation, so the folder is at no moment open to others. Only this last
  // folder gets it; one that exists already keeps its own mode.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
  return {};
}

Status append_lines(const fs::path& record, const std::string& lines) {
  auto failed = [](const std::error_code& error) {
    return fail(fmt::format("не удалось записать журнал изменений: {}", io_error_text(error)));
  };
  std::lock_guard lock(g_record_mutex);
  if (std::error_code error = make_private_folder(record.parent_path())) return failed(error);
  // O_APPEND puts the lines at the current end of the file, O_NOFOLLOW refuses a record that is
  // itself a symbolic link, and 0600 applies only when the file is created.
  UniqueFd fd(::open(record.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return failed(last_error());
  if (auto written = write_all(fd.get(), lines); !written) return failed(written.error());
  // The entry must outlast a crash: a file written in place has no other copy of its old bytes.
  if (::fsync(fd.get()) != 0) return failed(last_error());
  // Flushing the folder makes the name of a newly created record durable too. This is done as far
  // as possible: a failure here does not fail the append.
  UniqueFd folder(::open(record.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) (void)::fsync(folder.get());
  return {};
}

// Compares whole components, so "..notes/a" passes while "../a" does not. An empty path means no
// relative form exists, and "." is the root itself.
bool is_inside(const fs::path& relative) {
  if (relative.empty() || relative == ".") return false;
  for (const fs::path& component : relative)
    if (component == "..") return false;
  return !relative.is_absolute();
}

}  // namespace

fs::path change_record_path(const fs::path& data_dir, std::string_view chat_id) {
  return chat_changes_path(data_dir, chat_id);
}

std::optional<RecordedChange> locate_change(const fs::path& root, const fs::path& path) {
  std::error_code error;
  fs::path real_root = fs::canonical(root, error);
  if (error) return std::nullopt;
  // weakly_canonical accepts a file that does not exist yet, whereas the root must exist for
  // canonical to succeed.
  fs::path real_path = fs::weakly_canonical(path, error);
  if (error) return std::nullopt;
  fs::path relative = real_path.lexically_relative(real_root);
  // Both paths are later written as JSON strings, and dump() throws on text that is not UTF-8.
  if (!is_inside(relative) || !is_valid_utf8(real_root.native()) || !is_valid_utf8(relative.native()))
    return std::nullopt;
  RecordedChange change;
  change.root = std::move(real_root);
  change.relative = std::move(relative);
  return change;
}

// dump() without indentation escapes line breaks inside strings, so an entry takes exactly one
// line.
Status append_change(const fs::path& record, const RecordedChange& change) {
  return append_lines(record, entry_line(change).dump() + "\n");
}

Status mark_changes(const fs::path& record, std::span<const std::string> tool_use_ids, ChangeMark mark) {
  std::string lines;
  for (const std::string& id : tool_use_ids) lines += json{{"id", id}, {"mark", mark_name(mark)}}.dump() + "\n";
  // With no ids nothing is opened, so no record file is created just to hold nothing.
  if (lines.empty()) return {};
  return append_lines(record, lines);
}

Result<std::vector<RecordedChange>> load_changes(const fs::path& record) {
  StoredFileBytes bytes;
  {
    // The lock covers only the read, so an append in progress is not seen half done; parsing runs
    // after it is released.
    std::lock_guard lock(g_record_mutex);
    bytes = read_stored_file(record, std::numeric_limits<std::size_t>::max(), FinalLink::no_follow);
  }
  if (!bytes) return fail(fmt::format("не удалось прочитать журнал изменений: {}", io_error_text(bytes.error())));
  // A read that succeeds without bytes means there is no record, which counts as no changes and
  // not as a failure.
  if (!*bytes) return std::vector<RecordedChange>{};
  std::vector<RecordedChange> changes;
  std::string_view text = **bytes;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // With exceptions off, a bad line parses to a discarded value. That is not an object, so both
    // marked_id and entry_of turn it down and the loop moves on.
    json value = json::parse(line, nullptr, false);
    // A mark ends the entries of its id made before it; a later call of the same id stands.
    if (std::optional<std::string> id = marked_id(value)) {
      std::erase_if(changes, [&id](const RecordedChange& change) { return change.tool_use_id == *id; });
    } else if (std::optional<RecordedChange> change = entry_of(value)) {
      changes.push_back(std::move(*change));
    }
  }
  return changes;
}

}  // namespace velmo::tools
