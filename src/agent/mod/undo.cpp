#include "agent/mod/undo.hpp"

#include "agent/tools/tool_paths.hpp"
#include "common/utf8.hpp"
#include "storage/storage.hpp"
#include "storage/stored_file.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include <unistd.h>

namespace velmo {

namespace fs = std::filesystem;

namespace {

// One entry per distinct path, in the order paths first appear: the first step's `before`, the
// last step's `afterHash`.
std::vector<UndoStep> merge_steps(const std::vector<UndoStep>& steps) {
  std::vector<UndoStep> merged;
  std::unordered_map<std::string_view, std::size_t> positions;
  for (const UndoStep& step : steps) {
    auto [seen, added] = positions.try_emplace(step.path, merged.size());
    if (added) {
      merged.push_back(step);
    } else {
      merged[seen->second].afterHash = step.afterHash;
    }
  }
  return merged;
}

// Whether the file still holds the text the agent left. A relative path counts as changed: the
// tools record absolute ones, and a relative one would be taken from the program's own folder.
bool still_as_left(const UndoStep& entry) {
  fs::path path(entry.path);
  if (!path.is_absolute()) return false;
  auto bytes = read_stored_file(path, std::numeric_limits<std::size_t>::max(), FinalLink::follow);
  if (!bytes || !*bytes) return false;
  return tools::sha256_hex(utf8_lossy(**bytes)) == entry.afterHash;
}

Status restore(const UndoStep& entry) {
  fs::path path(entry.path);
  if (!entry.before) {
    if (::unlink(path.c_str()) != 0)
      return fail(fmt::format("не удалось удалить {}: {}", entry.path,
                              io_error_text(std::error_code(errno, std::generic_category()))));
    return {};
  }
  // Replaced whole through a file beside it, so a write that fails half-way leaves the agent's
  // text in place rather than a file cut short.
  auto written = atomic_write(path, *entry.before, WriteOptions{.keep_mode = true, .final_link = FinalLink::follow});
  if (!written) return fail(fmt::format("не удалось вернуть {}: {}", entry.path, io_error_text(written.error())));
  return {};
}

}  // namespace

Result<std::size_t> undo_agent_changes(const std::vector<UndoStep>& steps) {
  const std::vector<UndoStep> merged = merge_steps(steps);
  std::string changed;
  for (const UndoStep& entry : merged) {
    if (still_as_left(entry)) continue;
    if (!changed.empty()) changed += ", ";
    changed += entry.path;
  }
  if (!changed.empty())
    return fail(fmt::format("После агента эти файлы изменились или пропали — ничего не отменено: {}", changed));
  for (const UndoStep& entry : merged) TRY(restore(entry));
  return merged.size();
}

}  // namespace velmo
