#include "datadir/migration.hpp"

#include "common/read_json.hpp"
#include "common/user_folders.hpp"
#include "common/utf8.hpp"
#include "credentials/credentials.hpp"
#include "runtime/unique_fd.hpp"
#include "storage/storage.hpp"
#include "storage/stored_file.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace velmo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::error_code errno_error(int error) { return {error, std::generic_category()}; }

std::string path_text(const fs::path& path) { return utf8_lossy(path.string()); }

template <class... Args>
void report(fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(stderr, "{}\n", fmt::format(format, std::forward<Args>(args)...));
}

// ---- paths ----

// A path's components with repeated and trailing separators and inner "." dropped, so that two
// spellings of the same path compare equal without asking the file system.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& element : path) {
    std::string part = element.string();
    if (part.empty()) continue;
    if (part == "." && !parts.empty()) continue;
    parts.push_back(std::move(part));
  }
  return parts;
}

bool same_components(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

// The entry's own status: a link is neither a file nor a folder here, on either side, so that
// nothing is brought in from, or written out to, wherever a link leads.
bool lstat_ok(const fs::path& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

bool is_plain_file(const fs::path& path) {
  struct stat st {};
  return lstat_ok(path, st) && S_ISREG(st.st_mode);
}

bool is_plain_folder(const fs::path& path) {
  struct stat st {};
  return lstat_ok(path, st) && S_ISDIR(st.st_mode);
}

// Opens a folder itself, never through a link; a link in its place fails with a message that
// names it.
Result<rt::UniqueFd> open_plain_folder(const fs::path& path) {
  rt::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) return fd;
  int error = errno;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return fail(fmt::format("{}: это символьная ссылка, а не папка", path_text(path)));
  return fail(io_error_text(errno_error(error)));
}

// ---- files ----

std::error_code copy_bytes(int from, int to) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_error(errno);
    if (n == 0) return {};
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno_error(errno);
      if (w == 0) return std::make_error_code(std::errc::io_error);
      done += w;
    }
  }
}

// Copies the regular file `from` (in the folder `from_dir`, or relative to the current folder
// for AT_FDCWD) with its permission bits to `to` in `to_dir`, which must not exist yet (nor a
// link of that name), so nothing already in the data directory is overwritten or written
// through. A link, pipe or device at `from` is refused without waiting; a target left
// half-written by a failure is removed again.
std::error_code copy_file_new(int from_dir, const fs::path& from, int to_dir, const fs::path& to) {
  rt::UniqueFd source(::openat(from_dir, from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!source) return errno_error(errno);
  struct stat st {};
  if (::fstat(source.get(), &st) != 0) return errno_error(errno);
  if (!S_ISREG(st.st_mode)) return make_error_code(StoredFileError::not_regular_file);
  rt::UniqueFd target(::openat(to_dir, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!target) return errno_error(errno);
  std::error_code error = copy_bytes(source.get(), target.get());
  if (!error && ::fchmod(target.get(), st.st_mode & 07777) != 0) error = errno_error(errno);
  if (error) ::unlinkat(to_dir, to.c_str(), 0);
  return error;
}

// Nothing when the file cannot be read: the caller then treats it as unparsable.
std::optional<std::string> read_whole_file(const fs::path& path) {
  auto bytes = read_stored_file(path, kStateFileMaxBytes, FinalLink::no_follow);
  if (!bytes || !*bytes) return std::nullopt;
  return std::move(**bytes);
}

std::optional<json> read_bounded(const std::string& text, std::vector<RepeatedKey>* repeated = nullptr) {
  auto read = read_json(text, {.max_bytes = kStateFileMaxBytes});
  if (!read) return std::nullopt;
  if (repeated) *repeated = std::move(read->repeated);
  return std::move(read->value);
}

// A file whose secrets reached the credentials record is deleted, not kept aside.
void remove_migrated(const fs::path& path) {
  if (::unlink(path.c_str()) != 0)
    report("не удалось удалить {}: {}", path_text(path), io_error_text(errno_error(errno)));
}

// ---- legacy secrets ----

// The older layout's session file: {"token": text, "user": any}; unknown members are ignored, a
// member given twice makes it unparsable.
std::optional<VelmoLogin> parse_old_session(const std::string& text) {
  std::vector<RepeatedKey> repeated;
  auto parsed = read_bounded(text, &repeated);
  bool repeats_a_member = std::any_of(repeated.begin(), repeated.end(), [](const auto& r) { return r.object.empty(); });
  if (!parsed || repeats_a_member || !parsed->is_object()) return std::nullopt;
  const json& value = *parsed;
  auto token = value.find("token");
  if (token == value.end() || !token->is_string()) return std::nullopt;
  VelmoLogin login{token->get<std::string>(), std::nullopt};
  if (auto user = value.find("user"); user != value.end() && !user->is_null()) login.user = *user;
  return login;
}

// The older layout's key file: one object from provider id to API key, every value a string.
std::optional<std::map<std::string, std::string>> parse_key_file(const std::string& text) {
  auto value = read_bounded(text);
  if (!value || !value->is_object()) return std::nullopt;
  std::map<std::string, std::string> keys;
  for (const auto& [id, key] : value->items()) {
    if (!key.is_string()) return std::nullopt;
    keys[id] = key.get<std::string>();
  }
  return keys;
}

// ---- chats ----

bool is_chat_id(std::string_view id) {
  if (!is_valid_id(id)) return false;
  std::string lower(id);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower != "index";
}

bool is_chat_file_name(std::string_view name) {
  for (std::string_view suffix : {".jsonl", ".json"}) {
    if (name.ends_with(suffix) && is_chat_id(name.substr(0, name.size() - suffix.size()))) return true;
  }
  return false;
}

// The names in a folder, sorted; nothing when it cannot be listed. Entries the listing cannot
// read end the listing.
std::optional<std::vector<std::string>> folder_names(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return std::nullopt;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class Migration {
 public:
  Migration(const VelmoHome& home, const OlderLayout& older, Credentials& credentials)
      : m_data_dir(home.data_dir), m_older(older), m_credentials(credentials) {}

  void run(const LegacyChatImportFactory& chats) {
    migrate_state_file("settings.json");
    migrate_state_file("providers.json");
    migrate_session();
    migrate_provider_keys();
    migrate_attachments();
    if (chats) migrate_chats(chats);
    if (!m_moved.empty()) report("перенесено в {}: {}", path_text(m_data_dir), fmt::join(m_moved, ", "));
  }

 private:
  void listed(std::string_view name) { m_moved.emplace_back(name); }

  // Copies a settings or provider file unless the data directory already has one. Only "does not
  // exist" counts as no target; any other failure to examine it leaves the item for later.
  void migrate_state_file(std::string_view name) {
    fs::path source = m_older.config_dir / name;
    fs::path target = m_data_dir / name;
    if (same_components(source, target) || !is_plain_file(source)) return;
    struct stat st {};
    if (lstat_ok(target, st)) return;
    int examine_error = errno;
    auto failed = [&](const std::error_code& error) {
      report("перенос {}: {}", path_text(source), io_error_text(error));
    };
    if (examine_error != ENOENT) return failed(errno_error(examine_error));
    std::error_code error;
    fs::create_directories(m_data_dir, error);
    if (error) return failed(error);
    if (auto copy_error = copy_file_new(AT_FDCWD, source, AT_FDCWD, target)) return failed(copy_error);
    move_aside(source);
    listed(name);
  }

  void migrate_session() {
    fs::path file = m_older.data_dir / "session.json";
    if (!is_plain_file(file)) return;
    if (credentials_login(m_credentials)) return;
    auto text = read_whole_file(file);
    auto login = text ? parse_old_session(*text) : std::nullopt;
    if (!login || login->token.size() < 20) {
      move_aside(file);
      return listed("session.json");
    }
    if (auto stored = credentials_set_login(m_credentials, std::move(*login)); !stored)
      return report("перенос сессии: {}", stored.error());
    remove_migrated(file);
    listed("session.json");
  }

  void migrate_provider_keys() {
    fs::path file = m_older.data_dir / "provider-keys.json";
    if (!is_plain_file(file)) return;
    auto existing = credentials_provider_keys(m_credentials);
    if (!existing || !existing->empty()) return;
    auto text = read_whole_file(file);
    auto keys = text ? parse_key_file(*text) : std::nullopt;
    if (!keys) {
      move_aside(file);
      return listed("provider-keys.json");
    }
    if (auto stored = store_provider_keys(*keys); !stored) return report("перенос ключей: {}", stored.error());
    remove_migrated(file);
    listed("provider-keys.json");
  }

  Status store_provider_keys(const std::map<std::string, std::string>& keys) {
    std::lock_guard lock(m_credentials.mutex());
    Secrets secrets = TRY(credentials_read(m_credentials));
    const Secrets before = secrets;
    for (const auto& [id, key] : keys) secrets.providers[id] = key;
    std::erase_if(secrets.providers, [](const auto& entry) { return entry.second.empty(); });
    if (secrets == before) return {};
    return save_credentials(m_credentials, secrets);
  }

  void migrate_attachments() {
    fs::path source = m_older.data_dir / "attachments";
    if (!is_plain_folder(source)) return;
    fs::path target = m_data_dir / "attachments";
    if (auto names = folder_names(target); names && !names->empty()) return;
    if (auto copied = copy_attachment_files(source, target); !copied)
      return report("перенос вложений: {}", copied.error());
    move_aside(source);
    listed("attachments");
  }

  // Copies the regular files (by their own type; links are not followed) of `source`. Both
  // folders are opened as themselves, never through a link, and the files are reached through
  // them, so that what the listing showed is what is copied, and only into the data directory.
  static Status copy_attachment_files(const fs::path& source, const fs::path& target) {
    auto system_error = [] { return fail(io_error_text(errno_error(errno))); };
    std::error_code error;
    fs::create_directories(target, error);
    if (error) return fail(io_error_text(error));
    rt::UniqueFd to = TRY(open_plain_folder(target));
    rt::UniqueFd from = TRY(open_plain_folder(source));
    int listing_fd = ::dup(from.get());  // the listing owns its own descriptor
    if (listing_fd < 0) return system_error();
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listing_fd), ::closedir);
    if (!listing) {
      ::close(listing_fd);
      return system_error();
    }
    for (;;) {
      const dirent* entry = ::readdir(listing.get());
      if (!entry) break;  // the end, or entries the listing cannot read
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(from.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return system_error();
        type = S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type != DT_REG) continue;
      if (auto copy_error = copy_file_new(from.get(), entry->d_name, to.get(), entry->d_name))
        return fail(io_error_text(copy_error));
    }
    return {};
  }

  void migrate_chats(const LegacyChatImportFactory& make_import) {
    fs::path source = m_older.data_dir / "chats";
    if (!is_plain_folder(source)) return;
    if (auto names = folder_names(m_data_dir / "chats");
        names && std::any_of(names->begin(), names->end(), is_chat_file_name))
      return;
    auto names = folder_names(source);
    if (!names) return;
    fs::path old_attachments = m_older.data_dir / "attachments";
    fs::path new_attachments = m_data_dir / "attachments";
    LegacyChatImport::Relocate relocate = [&](const fs::path& path) {
      return relocated_attachment(path, old_attachments, new_attachments);
    };
    std::unique_ptr<LegacyChatImport> import = make_import(m_data_dir);
    for (const auto& name : *names) {
      if (!name.ends_with(".json") || name == "index.json") continue;
      // A link among the chats is not read through: it counts as a file that cannot be read.
      auto outcome = is_plain_file(source / name)
                         ? import->import(source / name, relocate)
                         : Result<LegacyChatImport::Outcome>(LegacyChatImport::Outcome::unreadable);
      if (!outcome) {
        report("перенос чата {}: {}", utf8_lossy(name), outcome.error());
      } else if (*outcome == LegacyChatImport::Outcome::unreadable) {
        report("перенос чата {}: файл не читается — остаётся в прежней папке", utf8_lossy(name));
      }
    }
    import.reset();
    move_aside(source);
    listed("chats");
  }

  fs::path m_data_dir;
  const OlderLayout& m_older;
  Credentials& m_credentials;
  std::vector<std::string> m_moved;
};

}  // namespace

std::optional<OlderLayout> older_layout(std::string_view bundle_id, const std::optional<fs::path>& home) {
  auto base = xdg_folder(XdgFolder::data, home);
  if (!base) return std::nullopt;
  fs::path folder = *base / bundle_id;
  return OlderLayout{folder, folder};
}

std::optional<fs::path> relocated_attachment(const fs::path& path, const fs::path& old_attachments,
                                             const fs::path& new_attachments) {
  auto parts = components(path);
  if (parts.empty()) return std::nullopt;
  const std::string& name = parts.back();
  if (name == ".." || name == "." || name == "/") return std::nullopt;
  parts.pop_back();
  if (parts != components(old_attachments)) return std::nullopt;
  return new_attachments / name;
}

void migrate_data_dir(const VelmoHome& home, const std::optional<OlderLayout>& older, Credentials& credentials,
                      const LegacyChatImportFactory& chats) {
  if (home.from_velmo_home || !older) return;
  Migration(home, *older, credentials).run(chats);
}

}  // namespace velmo
