#include "datadir/data_dir.hpp"

#include "common/user_folders.hpp"
#include "common/utf8.hpp"
#include "storage/storage.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmo {

namespace fs = std::filesystem;

namespace {

std::error_code errno_code(int error) { return {error, std::generic_category()}; }

std::string foreign_owner_text(const struct stat& st) {
  return fmt::format("владелец — другой пользователь (uid {})", st.st_uid);
}

// Why `st` is not a folder this user alone may use; nothing when it is one.
std::optional<std::string> private_folder_problem(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "это символьная ссылка, а не папка";
  if (!S_ISDIR(st.st_mode)) return "это не папка";
  if (st.st_uid != ::geteuid()) return foreign_owner_text(st);
  if ((st.st_mode & 07777) != 0700) return fmt::format("права {:04o} вместо 0700", st.st_mode & 07777);
  return std::nullopt;
}

// Why a folder may hold what someone else put there; nothing when only this user can write to
// it. `writers` are the mode bits that count: before the folder is made private, only a folder
// that everyone may write to (or another user's) is taken as filled by others, since a group that
// may write is on Debian most often the user's own; once made private, any bit counts.
std::optional<std::string> shared_folder_problem(const struct stat& st, mode_t writers) {
  if (st.st_uid != ::geteuid()) return foreign_owner_text(st);
  if ((st.st_mode & writers) != 0)
    return fmt::format("права {:04o}: писать в неё могут другие пользователи", st.st_mode & 07777);
  return std::nullopt;
}

// Renames without replacing an existing entry; EEXIST when the name is taken.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // The file system cannot rename without replacing; the status query below already found the
  // name free.
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

bool entry_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::optional<std::filesystem::path> relaunch_file_path() {
  auto data_dir = resolve_data_dir(velmo_home_value(), home_dir_from_env());
  if (!data_dir) return std::nullopt;
  return *data_dir / ".relaunch.json";
}

std::optional<std::string> velmo_home_value() {
  const char* value = std::getenv("VELMO_HOME");
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

std::optional<fs::path> resolve_data_dir(const std::optional<std::string>& override_value,
                                         const std::optional<fs::path>& home) {
  if (override_value && !override_value->empty()) {
    if (override_value->front() == '/') return fs::path(*override_value);
    std::error_code error;
    fs::path current = fs::current_path(error);
    if (error) return std::nullopt;
    return current / *override_value;
  }
  if (!home) return std::nullopt;
  return *home / ".velmo";
}

fs::path system_temp_folder() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir && *tmpdir) return tmpdir;
  return "/tmp";
}

Result<fs::path> private_temp_folder(std::string_view name) {
  // One folder per name and temporary folder for the life of the process.
  static std::mutex mutex;
  static std::map<std::string, fs::path> made;
  std::string base = (system_temp_folder() / name).native();
  auto refuse = [](const fs::path& folder, std::string_view reason) {
    return fail(fmt::format("{}: {}", utf8_lossy(folder.string()), reason));
  };
  std::lock_guard lock(mutex);
  if (auto known = made.find(base); known != made.end()) {
    struct stat st {};
    if (::lstat(known->second.c_str(), &st) == 0) {
      if (auto problem = private_folder_problem(st)) return refuse(known->second, *problem);
      return known->second;
    }
    made.erase(known);  // removed since (a cleaner of old temporary files): made anew below
  }
  std::error_code error;
  fs::create_directories(fs::path(base).parent_path(), error);
  if (error) return refuse(base, io_error_text(error));
  // A fresh name that no one else can have taken first; mkdtemp makes it with mode 0700.
  std::string pattern = base + "-XXXXXX";
  if (!::mkdtemp(pattern.data())) return refuse(base, io_error_text(errno_code(errno)));
  // The file-creation mask may have taken bits away.
  if (::chmod(pattern.c_str(), 0700) != 0) return refuse(pattern, io_error_text(errno_code(errno)));
  return made.emplace(base, fs::path(pattern)).first->second;
}

Result<fs::path> temp_data_dir() {
  auto folder = private_temp_folder(".velmo");
  if (!folder) return fail("временная папка данных " + folder.error());
  return folder;
}

Status prepare_data_dir(const fs::path& dir) {
  auto report = [&](const std::error_code& error) {
    fmt::print(stderr, "папка данных {}: {}\n", utf8_lossy(dir.native()), io_error_text(error));
  };
  auto refuse = [&](std::string_view reason) { return fail(fmt::format("{}: {}", utf8_lossy(dir.native()), reason)); };
  // A folder that is there already is judged as found, before the mode change could hide how
  // it was; what is not a folder is left to the creation, whose failure is reported.
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (auto problem = shared_folder_problem(st, S_IWOTH)) return refuse(*problem);
  } else {
    std::error_code error;
    fs::create_directories(dir, error);
    if (error) {
      report(error);
      return {};
    }
  }
  if (::chmod(dir.c_str(), 0700) != 0) report(errno_code(errno));
  if (::stat(dir.c_str(), &st) != 0) {
    report(errno_code(errno));
    return {};
  }
  if (auto problem = shared_folder_problem(st, S_IWGRP | S_IWOTH)) return refuse(*problem);
  return {};
}

void move_aside(const fs::path& path) {
  fs::path folder = path.parent_path();
  std::string name = path.filename().string();
  for (int counter = 1;; ++counter) {
    fs::path candidate = folder / (counter == 1 ? name + ".moved" : fmt::format("{}.moved-{}", name, counter));
    if (entry_exists(candidate)) continue;
    int error = rename_no_replace(path, candidate);
    if (error == EEXIST) continue;  // taken meanwhile, or a dangling link of that name
    if (error != 0)
      fmt::print(stderr, "не удалось переименовать {}: {}\n", utf8_lossy(path.string()),
                 io_error_text(errno_code(error)));
    return;
  }
}

}  // namespace velmo
