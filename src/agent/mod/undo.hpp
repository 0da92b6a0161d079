// Undo of the agent's file changes: the interface hands back what Write and Edit recorded (each
// file's text before the change and the hash of the text they left), and every file is restored
// at once, or none when any of them has changed since.
#pragma once

#include "common/result.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace velmo {

// One reversible file change, as the tool's result recorded it.
struct UndoStep {
  std::string path;                   // the file as the tool named it (absolute)
  std::optional<std::string> before;  // its whole text before the change; none: the agent created it
  std::string afterHash;              // sha256_hex of the text the agent left, lower-case hex
};

// Restores the files of `steps`, one entry per distinct path (the first step's `before`, the last
// step's `afterHash`), and gives their count. First every file is checked without changing
// anything: it must read, and the SHA-256 of its text (invalid UTF-8 repaired) must equal
// afterHash exactly; a path that is not absolute counts as changed too. Any that does not fails
// with "После агента эти файлы изменились или пропали — ничего не отменено: {paths}". Then each
// file is rewritten whole with its old text (kept as a link and with its mode; a write that fails
// leaves the file as it was) or deleted when the agent created it; the first failure stops there
// with "не удалось вернуть {}: {}" or "не удалось удалить {}: {}", the earlier files restored.
// Blocking: run it as a job on the pool.
[[nodiscard]] Result<std::size_t> undo_agent_changes(const std::vector<UndoStep>& steps);

}  // namespace velmo
