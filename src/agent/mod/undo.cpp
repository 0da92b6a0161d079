#include "agent/mod/undo.hpp"

#include "agent/tools/change_record.hpp"
#include "agent/tools/tool_paths.hpp"
#include "agent/tools/write_tool.hpp"
#include "common/unique_fd.hpp"
#include "storage/file_rewrite.hpp"
#include "storage/sha256.hpp"
#include "storage/storage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmo {

namespace fs = std::filesystem;
using tools::RecordedChange;

namespace {

// One file to put back: the first change's old bytes, the last change's hash, and the calls.
struct FileUndo {
  RecordedChange change;
  std::vector<std::string> tool_use_ids;
  UniqueFd folder;  // the file's folder, reached without links when it was checked
};

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// The entries of the ids, one per file in the order files were first changed.
std::vector<FileUndo> merge_changes(const std::vector<RecordedChange>& changes,
                                    const std::vector<std::string>& tool_use_ids) {
  std::vector<FileUndo> files;
  std::unordered_map<std::string, std::size_t> positions;
  for (const RecordedChange& change : changes) {
    if (std::find(tool_use_ids.begin(), tool_use_ids.end(), change.tool_use_id) == tool_use_ids.end()) continue;
    auto [seen, added] = positions.try_emplace(change.path().native(), files.size());
    if (added) files.push_back(FileUndo{.change = change, .tool_use_ids = {}, .folder = {}});
    FileUndo& file = files[seen->second];
    file.change.after_hash = change.after_hash;
    file.tool_use_ids.push_back(change.tool_use_id);
  }
  return files;
}

std::vector<std::string> unknown_ids(const std::vector<RecordedChange>& changes,
                                     const std::vector<std::string>& tool_use_ids) {
  std::vector<std::string> unknown;
  for (const std::string& id : tool_use_ids) {
    bool known = std::any_of(changes.begin(), changes.end(),
                             [&id](const RecordedChange& change) { return change.tool_use_id == id; });
    if (!known && std::find(unknown.begin(), unknown.end(), id) == unknown.end()) unknown.push_back(id);
  }
  return unknown;
}

std::string name_of(const FileUndo& file) { return file.change.relative.filename().native(); }

// The file's whole content, opened in `folder` without following a link; none for anything but a
// regular file of at most the size the tools change.
std::optional<std::string> read_exact(int folder, const std::string& name) {
  UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > tools::kChangedFileMaxBytes) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > tools::kChangedFileMaxBytes) return std::nullopt;
  }
}

// Whether the file still holds what the agent left; keeps the folder's descriptor for the restore.
bool still_as_left(FileUndo& file) {
  auto folder = open_folder_without_links(file.change.path().parent_path());
  if (!folder) return false;
  std::optional<std::string> bytes = read_exact(folder->get(), name_of(file));
  if (!bytes || sha256_hex(*bytes) != file.change.after_hash) return false;
  file.folder = std::move(*folder);
  return true;
}

Status restore(const FileUndo& file) {
  const std::string shown = tools::shown_path(file.change.path());
  const std::string name = name_of(file);
  if (file.change.before) {
    auto written = rewrite_file_at(file.folder.get(), name, *file.change.before);
    if (!written) return fail(fmt::format("не удалось вернуть {}: {}", shown, io_error_text(written.error())));
    return {};
  }
  // Removed only while it is the regular file that was checked, never a link put in its place.
  struct stat st {};
  if (::fstatat(file.folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(fmt::format("не удалось удалить {}: {}", shown,
                            io_error_text(std::error_code(errno, std::generic_category()))));
  if (!S_ISREG(st.st_mode))
    return fail(fmt::format("не удалось удалить {}: {}", shown,
                            io_error_text(make_error_code(StoredFileError::not_regular_file))));
  if (::unlinkat(file.folder.get(), name.c_str(), 0) != 0)
    return fail(fmt::format("не удалось удалить {}: {}", shown,
                            io_error_text(std::error_code(errno, std::generic_category()))));
  return {};
}

}  // namespace

Result<std::size_t> undo_agent_changes(const fs::path& record, const std::vector<std::string>& tool_use_ids) {
  const std::vector<RecordedChange> changes = TRY(tools::load_changes(record));
  if (std::vector<std::string> unknown = unknown_ids(changes, tool_use_ids); !unknown.empty())
    return fail(fmt::format("Агент не делал этих изменений — ничего не отменено: {}", joined(unknown)));
  std::vector<FileUndo> files = merge_changes(changes, tool_use_ids);
  std::vector<std::string> changed;
  for (FileUndo& file : files)
    if (!still_as_left(file)) changed.push_back(tools::shown_path(file.change.path()));
  if (!changed.empty())
    return fail(fmt::format("После агента эти файлы изменились или пропали — ничего не отменено: {}", joined(changed)));
  std::vector<std::string> undone;
  Status restored;
  for (const FileUndo& file : files) {
    restored = restore(file);
    if (!restored) break;
    undone.insert(undone.end(), file.tool_use_ids.begin(), file.tool_use_ids.end());
  }
  // A mark that cannot be written changes nothing for the user: the files are back, and a second
  // undo of the same calls finds them no longer as the agent left them.
  (void)tools::mark_changes(record, undone, tools::ChangeMark::undone);
  if (!restored) return fail(restored.error());
  return files.size();
}

}  // namespace velmo
