/*
 * Holds, under one mutex, the modification time remembered for each path, and compares it with a
 * fresh stat before a write.
 */
#include "agent/tools/file_stamps.hpp"

#include "agent/tools/project_files.hpp"
#include "agent/tools/tool_paths.hpp"

#include <fmt/format.h>

namespace velmo::tools {

void FileStamps::remember(const std::filesystem::path& path, std::optional<FileTime> modified) {
  std::lock_guard lock(m_mutex);
  m_stamps.insert_or_assign(path, modified);
}

std::optional<std::optional<FileTime>> FileStamps::find(const std::filesystem::path& path) const {
  std::lock_guard lock(m_mutex);
  auto found = m_stamps.find(path);
  if (found == m_stamps.end()) return std::nullopt;
  // The outer optional is set even when the time inside is absent, so "read, but without a time"
  // stays distinct from "never read".
  return found->second;
}

void remember_file_stamp(FileStamps& stamps, const std::filesystem::path& path, std::optional<FileTime> modified) {
  stamps.remember(path, modified);
}

Status check_read_before_write(const FileStamps& stamps, const ProjectFiles& files, const std::filesystem::path& path) {
  // `find` returns a copy and releases the lock, so the blocking stat below runs without it.
  auto seen = stamps.find(path);
  if (!seen)
    return fail(fmt::format("сначала прочитайте {} инструментом Read — менять файл, не видя его, нельзя",
                            shown_path(path)));
  FileStatResult now = await_io(files.stat(path));
  std::optional<FileTime> modified = now ? now->modified : std::nullopt;
  // An older time counts as a change too, and so does a failed stat when a time was remembered.
  if (*seen != modified) return fail(fmt::format("{} изменился после чтения — прочитайте его снова", shown_path(path)));
  return {};
}

}  // namespace velmo::tools
