// Undo of the agent's file changes: the page names the tool calls, and the steps come from the
// chat's change record, which Write and Edit wrote when they made the changes. Every file is
// restored at once, or none when any of them has changed since.
#pragma once

#include "common/result.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace velmo {

// Restores what the tool calls `tool_use_ids` changed, as the record file `record` has it, and
// gives the count of files put back. An id without an entry that may still be undone (never
// recorded, or undone already) fails with "Агент не делал этих изменений — ничего не отменено:
// {ids}".
// The entries of the ids, in the order the changes were made, become one per file: the first
// entry's old bytes and the last entry's hash. Every file is checked first without changing
// anything, reached from "/" through the project folder without following any link: it must be a
// regular file whose bytes hash to what the agent left. Any that is not (changed, gone, a link or
// a folder on the way) fails with "После агента эти файлы изменились или пропали — ничего не
// отменено: {paths}". Then each file is rewritten with its old bytes (keeping its links, mode,
// group and attributes; see rewrite_file_at) or deleted when the agent created it; the first
// failure stops there with "не удалось вернуть {}: {}" or "не удалось удалить {}: {}", the earlier
// files restored. The entries of the files put back are marked undone, so the same undo does not
// run twice. Blocking: run it as a job on the pool.
[[nodiscard]] Result<std::size_t> undo_agent_changes(const std::filesystem::path& record,
                                                     const std::vector<std::string>& tool_use_ids);

}  // namespace velmo
