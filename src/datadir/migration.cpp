#include "datadir/migration.hpp"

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
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace velmo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::error_code errno_code(int error) { return {error, std::generic_category()}; }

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

// Status following links.
bool stat_ok(const fs::path& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

bool is_file_followed(const fs::path& path) {
  struct stat st {};
  return stat_ok(path, st) && S_ISREG(st.st_mode);
}

bool is_folder_followed(const fs::path& path) {
  struct stat st {};
  return stat_ok(path, st) && S_ISDIR(st.st_mode);
}

// ---- files ----

std::error_code copy_bytes(int from, int to) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_code(errno);
    if (n == 0) return {};
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno_code(errno);
      if (w == 0) return std::make_error_code(std::errc::io_error);
      done += w;
    }
  }
}

// Copies a file with its permission bits to a target that must not exist yet (nor a link of that
// name), so nothing already in the data directory is overwritten or written through. A target
// left half-written by a failure is removed again.
std::error_code copy_file_new(const fs::path& from, const fs::path& to) {
  rt::UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source) return errno_code(errno);
  struct stat st {};
  if (::fstat(source.get(), &st) != 0) return errno_code(errno);
  rt::UniqueFd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!target) return errno_code(errno);
  std::error_code error = copy_bytes(source.get(), target.get());
  if (!error && ::fchmod(target.get(), st.st_mode & 07777) != 0) error = errno_code(errno);
  if (error) ::unlink(to.c_str());
  return error;
}

// Nothing when the file cannot be read: the caller then treats it as unparsable.
std::optional<std::string> read_whole_file(const fs::path& path) {
  auto bytes = read_stored_file(path, kStateFileMaxBytes);
  if (!bytes || !*bytes) return std::nullopt;
  return std::move(**bytes);
}

// A file whose secrets reached the credentials record is deleted, not kept aside.
void remove_migrated(const fs::path& path) {
  if (::unlink(path.c_str()) != 0)
    report("не удалось удалить {}: {}", path_text(path), io_error_text(errno_code(errno)));
}

// ---- legacy secrets ----

// The older layout's session file: {"token": text, "user": any}; unknown members are ignored, a
// member given twice makes it unparsable.
std::optional<VelmoLogin> parse_old_session(const std::string& text) {
  std::set<std::string> seen;
  bool repeated = false;
  json::parser_callback_t note_keys = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second)
      repeated = true;
    return true;
  };
  json value = json::parse(text, note_keys, false);
  if (value.is_discarded() || repeated || !value.is_object()) return std::nullopt;
  auto token = value.find("token");
  if (token == value.end() || !token->is_string()) return std::nullopt;
  VelmoLogin login{token->get<std::string>(), std::nullopt};
  if (auto user = value.find("user"); user != value.end() && !user->is_null()) login.user = *user;
  return login;
}

// The older layout's key file: one object from provider id to API key, every value a string.
std::optional<std::map<std::string, std::string>> parse_key_file(const std::string& text) {
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  std::map<std::string, std::string> keys;
  for (const auto& [id, key] : value.items()) {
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
    if (same_components(source, target) || !is_file_followed(source)) return;
    struct stat st {};
    if (stat_ok(target, st)) return;
    int examine_error = errno;
    auto failed = [&](const std::error_code& error) {
      report("перенос {}: {}", path_text(source), io_error_text(error));
    };
    if (examine_error != ENOENT) return failed(errno_code(examine_error));
    std::error_code error;
    fs::create_directories(m_data_dir, error);
    if (error) return failed(error);
    if (auto copy_error = copy_file_new(source, target)) return failed(copy_error);
    move_aside(source);
    listed(name);
  }

  void migrate_session() {
    fs::path file = m_older.data_dir / "session.json";
    if (!is_file_followed(file)) return;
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
    if (!is_file_followed(file)) return;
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
    if (!is_folder_followed(source)) return;
    fs::path target = m_data_dir / "attachments";
    if (auto names = folder_names(target); names && !names->empty()) return;
    if (auto copied = copy_attachment_files(source, target); !copied)
      return report("перенос вложений: {}", copied.error());
    move_aside(source);
    listed("attachments");
  }

  // Copies the regular files (by their own type; links are not followed) of `source`.
  static Status copy_attachment_files(const fs::path& source, const fs::path& target) {
    std::error_code error;
    fs::create_directories(target, error);
    if (error) return fail(io_error_text(error));
    fs::directory_iterator it(source, error);
    if (error) return fail(io_error_text(error));
    for (; it != fs::directory_iterator(); it.increment(error)) {
      if (error) break;
      auto status = it->symlink_status(error);
      if (error) return fail(io_error_text(error));
      if (!fs::is_regular_file(status)) continue;
      if (auto copy_error = copy_file_new(it->path(), target / it->path().filename()))
        return fail(io_error_text(copy_error));
    }
    return {};
  }

  void migrate_chats(const LegacyChatImportFactory& make_import) {
    fs::path source = m_older.data_dir / "chats";
    if (!is_folder_followed(source)) return;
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
      auto outcome = import->import(source / name, relocate);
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
