/*
 * Hands a path to the desktop's opener, either to open it or to show it in the file manager. Both
 * entry points turn away a remote path first, because what follows works on the local file system.
 * Opening then looks at the file itself: one that could start as a program takes the same route as
 * an explicit reveal, and another path goes to the opener as it was given.
 */
#include "workspace/file_opening.hpp"

#include "desktop/opener.hpp"
#include "downloads/user_files.hpp"
#include "remote/remote_target.hpp"
#include "storage/storage.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>

namespace velmo {

namespace fs = std::filesystem;

namespace {

// What a file's type is guessed from besides its name.
constexpr std::size_t kProgramSniffBytes = 4096;

std::string first_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(kProgramSniffBytes, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A short file gives only what was read: 10 bytes leave a string of 10, not 4096 with zero
  // filling. A file that cannot be opened gives an empty string, as gcount() is then 0.
  bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return bytes;
}

// A regular file (links followed) that opening could start as a program.
bool is_runnable_file(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if ((info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return true;
  // Reached only without an execute bit, so a file that has one is never read.
  return may_run_as_program(path.filename(), first_bytes(path));
}

Result<fs::path> canonical_path(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  if (error) return fail(io_error_text(error));
  return resolved;
}

Status reveal_local(desktop::Opener& opener, const fs::path& path) {
  return opener.reveal_path(TRY(canonical_path(path)));
}

}  // namespace

Status open_project_path(desktop::Opener& opener, std::string_view path) {
  if (parse_remote_path(path)) return fail("файл на сервере — откройте его в терминале проекта");
  const fs::path local(path);
  if (is_runnable_file(local)) return reveal_local(opener, local);
  return opener.open_path(local);
}

Status reveal_project_path(desktop::Opener& opener, std::string_view path) {
  if (parse_remote_path(path)) return fail("папка на сервере — в файловом менеджере её не показать");
  return reveal_local(opener, fs::path(path));
}

}  // namespace velmo
