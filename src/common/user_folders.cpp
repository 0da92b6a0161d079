// The home folder and the XDG base folders.
#include "common/user_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace velmo {

namespace fs = std::filesystem;

std::optional<fs::path> home_dir_from_env() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return fs::path(home);
}

std::optional<fs::path> home_from_user_database() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit, hence the fixed size.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // A user without an entry is reported as success with `found` left null, so both are checked.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  if (!found->pw_dir || !*found->pw_dir) return std::nullopt;
  // The entry's strings lie in `buffer`; the path copies the folder before that goes.
  return fs::path(found->pw_dir);
}

std::optional<fs::path> home_folder() {
  // Any HOME that is not empty ends the search, even a relative one, which xdg_folder then
  // refuses.
  if (auto home = home_dir_from_env()) return home;
  return home_from_user_database();
}

Result<fs::path> xdg_folder(XdgFolder folder) { return xdg_folder(folder, home_folder()); }

Result<fs::path> xdg_folder(XdgFolder folder, const std::optional<fs::path>& home) {
  // The data folder's names stand unless a branch below replaces both.
  const char* variable = "XDG_DATA_HOME";
  const char* usual = ".local/share";
  if (folder == XdgFolder::config) {
    variable = "XDG_CONFIG_HOME";
    usual = ".config";
  } else if (folder == XdgFolder::cache) {
    variable = "XDG_CACHE_HOME";
    usual = ".cache";
  }
  const char* value = std::getenv(variable);
  // A relative value counts as unset: XDG_CACHE_HOME=cache with the home /home/u gives
  // /home/u/.cache.
  if (value && *value == '/') return fs::path(value);
  if (!home || !home->is_absolute()) return fail(std::string("neither ") + variable + " nor the home folder names a folder");
  return *home / usual;
}

} // namespace velmo
