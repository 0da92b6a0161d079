/*
 * Does a local project's file work: it resolves a tool's path argument, tests containment, and
 * stats, reads and writes on disk. The blocking work runs through rt::run_now, so callers await
 * the same task handles that a remote project gives. Stat and read report failures as error codes,
 * which callers test for "not found", while a write reports a finished message.
 */
#include "agent/tools/project_files.hpp"

#include "agent/tools/tool_input.hpp"
#include "agent/tools/tool_paths.hpp"
#include "storage/file_rewrite.hpp"
#include "storage/storage.hpp"
#include "storage/stored_file.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <vector>

#include <sys/stat.h>

namespace velmo::tools {

namespace fs = std::filesystem;

namespace {

constexpr long kNanosecondsInASecond = 1'000'000'000;

std::optional<FileTime> modification_time(const struct stat& st) {
  // Checked before the casts below: tv_sec of -1 would otherwise wrap to a huge unsigned time.
  if (st.st_mtim.tv_sec < 0 || st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= kNanosecondsInASecond)
    return std::nullopt;
  return FileTime{static_cast<std::uint64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

// A modification time before 1970 or with nanoseconds out of range counts as none.
FileStatResult stat_local_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return FileStat{.modified = modification_time(st),
                  .size = static_cast<std::uint64_t>(st.st_size),
                  .is_dir = S_ISDIR(st.st_mode)};
}

FileBytesResult read_local_file(const fs::path& path) {
  // No size cap applies here, so a caller that needs one compares sizes itself, as Read does
  // before and after reading.
  auto bytes = read_stored_file(path, std::numeric_limits<std::size_t>::max(), FinalLink::follow);
  if (!bytes) return std::unexpected(bytes.error());
  // Success without a value means there is no file; it becomes the same code that a failed stat
  // gives, so callers need one test.
  if (!*bytes) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  return std::move(**bytes);
}

// Names of the path, component by component, ignoring the empty name a trailing "/" gives.
std::vector<std::string> names_of(const fs::path& path) {
  std::vector<std::string> names;
  for (const fs::path& component : path)
    if (!component.empty()) names.push_back(component.native());
  return names;
}

}  // namespace

Status await_write(rt::Task<void> job) { return await_job(std::move(job)); }

std::optional<fs::path> LocalProjectFiles::resolve(std::string_view argument) const {
  return resolve_tool_path(m_root, argument);
}

bool LocalProjectFiles::contains(const fs::path& path) const {
  std::vector<std::string> root = names_of(m_root), names = names_of(path);
  // Whole names are compared, so /a/proj contains /a/proj/x but not /a/project. The size test must
  // come first, as std::equal would otherwise run past the end of a shorter path.
  return names.size() >= root.size() && std::equal(root.begin(), root.end(), names.begin());
}

// A local file's work is done at once on the calling thread, which is where a tool call may
// block: a pool job that waited for another pool job could wait for ever on a full pool.
rt::Task<FileStatResult> LocalProjectFiles::stat(fs::path path) const {
  // Capturing the parameter by reference works because run_now finishes the lambda before this
  // method returns; a job handed to another thread would have to own the path.
  return rt::run_now([&path] { return stat_local_file(path); });
}

rt::Task<FileBytesResult> LocalProjectFiles::read(fs::path path) const {
  return rt::run_now([&path] { return read_local_file(path); });
}

rt::Task<void> LocalProjectFiles::write(fs::path path, std::string bytes) const {
  return rt::run_now([&path, &bytes] { return write_whole_file(path, bytes); });
}

Status write_whole_file(const fs::path& path, std::string_view bytes) {
  fs::path folder = path.parent_path();
  std::error_code error;
  // A bare file name has an empty parent: nothing is created and `error` stays clear, so the test
  // below covers both cases.
  if (!folder.empty()) fs::create_directories(folder, error);
  if (error) return fail(fmt::format("не удалось создать папку {}: {}", shown_path(folder), io_error_text(error)));
  auto written = rewrite_file(path, bytes, FinalLink::follow);
  if (!written) return fail(fmt::format("не удалось записать {}: {}", shown_path(path), io_error_text(written.error())));
  return {};
}

Result<std::filesystem::path> file_tool_path(const nlohmann::json& input, const ProjectFiles& files) {
  auto argument = json_required_str(input, "file_path");
  // "file_path" wins when both are given; when neither is usable, the error passed on is the one
  // for "path".
  if (!argument) argument = json_required_str(input, "path");
  if (!argument) return fail(argument.error());
  std::optional<std::filesystem::path> resolved = files.resolve(*argument);
  if (!resolved) return fail("не задано поле «path»");
  return std::move(*resolved);
}

}  // namespace velmo::tools
