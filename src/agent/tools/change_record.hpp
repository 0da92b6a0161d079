// The program's own record of the file changes that the agent's Write and Edit made, one file per
// chat in the data directory, an entry per tool call. Undo acts on these entries only: what a
// page or a chat file says a tool did is never taken as a step to carry out.
#pragma once

#include "common/result.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::tools {

// One change as the tool made it.
struct RecordedChange {
  std::string tool_use_id;
  std::filesystem::path root;         // the project folder, absolute, without links at the time
  std::filesystem::path relative;     // the file the tool wrote, under the root, without ".."
  std::optional<std::string> before;  // the file's bytes before the change; none: the tool created it
  std::string after_hash;             // sha256_hex of the bytes the tool wrote

  std::filesystem::path path() const { return root / relative; }
  bool operator==(const RecordedChange&) const = default;
};

// Where a tool call notes its change: the chat's record file and the call's id.
struct ChangeNote {
  std::filesystem::path record;
  std::string tool_use_id;
};

// "agent-changes/{chat id}.jsonl" in the data directory.
std::filesystem::path change_record_path(const std::filesystem::path& data_dir, std::string_view chat_id);

// The change as its record entry names it: the project folder and the file under it with every
// link resolved. None when the file lies outside the folder or its path is not UTF-8 text.
std::optional<RecordedChange> locate_change(const std::filesystem::path& root, const std::filesystem::path& path);

// Appends the entry to the record, flushed before it returns (the folder and file are made
// private when new). Fails with "не удалось записать журнал изменений: {error}".
[[nodiscard]] Status append_change(const std::filesystem::path& record, const RecordedChange& change);

// What became of recorded changes after the fact.
enum class ChangeMark {
  not_made,  // the tool's write failed after the entry was written
  undone,    // undo has put the file back
};

// Notes the mark for every id: the entries of those ids made before it are no longer among the
// changes (a later call that reuses an id stands). Fails like append_change.
[[nodiscard]] Status mark_changes(const std::filesystem::path& record, std::span<const std::string> tool_use_ids,
                                  ChangeMark mark);

// The changes recorded and not marked, in the order they were made; none without a record. A line
// that cannot be read (one cut short by a crash) is passed over. Fails with "не удалось прочитать
// журнал изменений: {error}".
[[nodiscard]] Result<std::vector<RecordedChange>> load_changes(const std::filesystem::path& record);

}  // namespace velmo::tools
