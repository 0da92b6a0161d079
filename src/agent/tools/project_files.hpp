// The turn's access to the project's files, whether the project is on this machine or on a
// remote target, and its implementation for a folder on this machine.
#pragma once

#include "agent/tools/file_stamps.hpp"
#include "common/result.hpp"
#include "runtime/task.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace velmo::tools {

// A system error's kind tells "not found" (std::errc::no_such_file_or_directory) from others.
using FileStatResult = std::expected<FileStat, std::error_code>;
using FileBytesResult = std::expected<std::string, std::error_code>;

// stat, read and write give task handles, awaited with await_io and await_write: a remote
// project's jobs run elsewhere, a local project does the work at once on the calling thread.
class ProjectFiles {
 public:
  virtual ~ProjectFiles() = default;

  // The absolute path for a tool's path argument, or none when it has none.
  virtual std::optional<std::filesystem::path> resolve(std::string_view argument) const = 0;
  // Whether the path lies inside the project folder, compared component by component.
  virtual bool contains(const std::filesystem::path& path) const = 0;
  virtual bool is_local() const = 0;
  // The project folder on this machine; none for a remote project.
  virtual std::optional<std::filesystem::path> local_root() const { return std::nullopt; }
  // The path's metadata, following links.
  virtual rt::Task<FileStatResult> stat(std::filesystem::path path) const = 0;
  // The file's whole content.
  virtual rt::Task<FileBytesResult> read(std::filesystem::path path) const = 0;
  // Replaces the file's content with `bytes`, creating missing folders; fails with a message.
  virtual rt::Task<void> write(std::filesystem::path path, std::string bytes) const = 0;
};

// The result of a stat or read job; a job that could not run or ended abnormally is an I/O error.
template <class T>
std::expected<T, std::error_code> await_io(rt::Task<std::expected<T, std::error_code>> job) {
  auto outcome = job.join();
  if (!outcome.ok()) return std::unexpected(std::make_error_code(std::errc::io_error));
  return std::move(outcome).value();
}

// The same, and a stop of `stop` ends the wait at once with an "operation canceled" error: the job
// is asked to stop (a remote client it waits for is killed) and left to end on its own.
template <class T>
std::expected<T, std::error_code> await_io(rt::Task<std::expected<T, std::error_code>> job, std::stop_token stop) {
  auto received = job.join(std::move(stop));
  if (!received) {
    job.request_stop();
    return std::unexpected(std::make_error_code(std::errc::operation_canceled));
  }
  auto outcome = std::move(received).value();
  if (!outcome.ok()) return std::unexpected(std::make_error_code(std::errc::io_error));
  return std::move(outcome).value();
}

// The value of a job; a job that could not run, ended abnormally, was cancelled or gave an error
// fails with the runtime's text (or the error's).
template <class T>
Result<T> await_job(rt::Task<T> job) {
  auto outcome = job.join();
  if (!outcome.ok()) return fail(outcome.error_text());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(outcome).value();
  }
}

// The same, and a stop of `stop` ends the wait at once with rt::Cancelled's text: the job is asked
// to stop (a child it waits for is killed) and left to end on its own, owning what it works on.
template <class T>
Result<T> await_job(rt::Task<T> job, std::stop_token stop) {
  auto received = job.join(std::move(stop));
  if (!received) {
    job.request_stop();
    return fail(rt::Cancelled().what());
  }
  auto outcome = std::move(received).value();
  if (!outcome.ok()) return fail(outcome.error_text());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(outcome).value();
  }
}

// The result of a write job; a job that could not run or ended abnormally fails with its text.
[[nodiscard]] Status await_write(rt::Task<void> job);

// The file that a Read, Write or Edit call names under "file_path", else "path", resolved in the
// project. Fails with "не задано поле «path»".
[[nodiscard]] Result<std::filesystem::path> file_tool_path(const nlohmann::json& input, const ProjectFiles& files);

// The project folder `root` (an absolute path) on this machine.
class LocalProjectFiles final : public ProjectFiles {
 public:
  explicit LocalProjectFiles(std::filesystem::path root) : m_root(std::move(root)) {}

  const std::filesystem::path& root() const { return m_root; }

  // Always a path: resolve_tool_path against the root.
  std::optional<std::filesystem::path> resolve(std::string_view argument) const override;
  bool contains(const std::filesystem::path& path) const override;
  bool is_local() const override { return true; }
  std::optional<std::filesystem::path> local_root() const override { return m_root; }
  rt::Task<FileStatResult> stat(std::filesystem::path path) const override;
  // Only a regular file is read (a named pipe or a device is refused rather than waited on).
  rt::Task<FileBytesResult> read(std::filesystem::path path) const override;
  // See write_whole_file.
  rt::Task<void> write(std::filesystem::path path, std::string bytes) const override;

 private:
  std::filesystem::path m_root;
};

// The blocking work of a local write. Creates the missing folders above the path ("не удалось
// создать папку {folder}: {error}" when it cannot), then rewrites the file through
// rewrite_file: it keeps its mode, group, extended attributes and access lists, a file with other
// hard links or in a folder that cannot be written is written in place, and otherwise a failed
// write leaves the old content ("не удалось записать {path}: {error}"). A link at the path stays
// a link and the file it leads to is the one written.
[[nodiscard]] Status write_whole_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace velmo::tools
