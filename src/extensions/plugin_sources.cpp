/*
 * Turns a source text, a local folder or a git address, into a JSON list of the plugins it offers.
 * preview_plugin_source picks the folder, cloning first for an address, and read_marketplace then
 * treats it as one plugin or walks its catalogue. Catalogue entries in sub-folders are read from
 * disk, while entries in other repositories are only described: their Remote is packed into the
 * entry's path and nothing is fetched for them. The state kept between calls is on disk, in the
 * staging folder, where a finished clone stays until a later clone finds it too old.
 */
#include "extensions/plugin_sources.hpp"

#include "common/ascii.hpp"
#include "common/read_json.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "extensions/plugins.hpp"
#include "remote/remote_source.hpp"
#include "runtime/process.hpp"
#include "storage/storage.hpp"
#include "storage/stored_file.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <sys/stat.h>

namespace velmo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Marks an entry's path as a packed Remote instead of a folder text. parse_remote_json expects the
// JSON alone, so the prefix has to be cut off first.
constexpr std::string_view kRemotePrefix = "remote:";
constexpr std::string_view kNoPluginHere =
    "здесь нет плагина: нужна папка с .claude-plugin/plugin.json (или commands/, agents/, skills/) либо "
    "маркетплейс .claude-plugin/marketplace.json";

// The path goes into JSON, which must be UTF-8, while a file name may hold any bytes.
std::string shown_path(const fs::path& path) { return utf8_lossy(path.native()); }

// The folder's last name (trailing separators ignored), or "plugin" when it has none.
std::string fallback_plugin_name(const fs::path& folder) {
  // A path ending in a separator has an empty last name, so "/srv/tools//" is first cut to
  // "/srv/tools" and gives "tools". The size check leaves "/" itself whole.
  std::string_view text = folder.native();
  while (text.size() > 1 && text.ends_with('/')) text.remove_suffix(1);
  std::string name = file_name_string(fs::path(text));
  return name.empty() ? std::string("plugin") : name;
}

bool has_catalogue_file(const fs::path& folder) {
  // The error_code form makes a folder that cannot be examined count as having no catalogue
  // instead of throwing.
  std::error_code error;
  return fs::is_regular_file(folder / ".claude-plugin" / "marketplace.json", error);
}

std::string text_member(const json& object, const char* key) {
  // A missing member and one of another type both give an empty text, so callers need only one
  // check for "nothing usable".
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::set<std::string> installed_plugin_names(const fs::path& data_dir) {
  std::set<std::string> names;
  // Switched-off plugins are listed too, so they also count as installed in a preview.
  for (PluginInfo& info : list_installed_plugins(data_dir)) names.insert(std::move(info.name));
  return names;
}

// A remote that cannot become an option of git or climb out of its repository, fetched only
// over an encrypted, authenticated transport.
bool is_acceptable_remote(const Remote& remote) {
  // Any ".." is refused, even inside a name such as "v1..2". Empty parts pass, because path and
  // ref are optional.
  auto unsafe = [](std::string_view part) {
    return part.find("..") != std::string_view::npos || part.starts_with('-') || part.starts_with('/');
  };
  // The prefix test also drops a Remote whose url is empty, which is what catalogue_remote gives
  // when a "url" member is missing.
  return remote.url.starts_with("https://") && !unsafe(remote.path) && !unsafe(remote.ref);
}

std::optional<Remote> catalogue_remote(const json& source) {
  const std::string kind = text_member(source, "source");
  if (kind == "github") {
    return Remote{.url = fmt::format("https://{}/{}.git", github_host(), text_member(source, "repo")),
                  .path = text_member(source, "path"),
                  .ref = text_member(source, "ref")};
  }
  // This kind has no folder member: path stays empty even if the catalogue gives one.
  if (kind == "url") return Remote{.url = text_member(source, "url"), .ref = text_member(source, "ref")};
  if (kind == "git-subdir") {
    return Remote{
        .url = text_member(source, "url"), .path = text_member(source, "path"), .ref = text_member(source, "ref")};
  }
  return std::nullopt;
}

std::optional<PluginPreviewEntry> remote_entry(const json& element, const json& source,
                                               const std::set<std::string>& installed, std::string name) {
  // The repository is not read here, so name, description and version come from the catalogue
  // alone and the counts stay 0.
  std::optional<Remote> remote = catalogue_remote(source);
  if (!remote || !is_acceptable_remote(*remote) || !is_valid_plugin_name(name)) return std::nullopt;
  PluginPreviewEntry entry{.name = std::move(name),
                           .description = text_member(element, "description"),
                           .version = text_member(element, "version"),
                           .path = std::string(kRemotePrefix) + remote_json_text(*remote)};
  // Looks up entry.name, since the parameter was moved from above.
  entry.installed = installed.contains(entry.name);
  entry.remote = remote_source_label(remote->url, remote->path);
  return entry;
}

std::optional<json> read_catalogue(const fs::path& folder) {
  auto bytes = read_stored_file(folder / ".claude-plugin" / "marketplace.json", kStateFileMaxBytes);
  if (!bytes || !*bytes) return std::nullopt;
  auto read = read_json(**bytes, {.max_bytes = kStateFileMaxBytes});
  if (!read || !read->value.is_object()) return std::nullopt;
  return std::move(read->value);
}

// Letters, digits and the punctuation an address's authority may hold: anything else (a
// backslash, a blank) could make git read another host than the one judged here.
bool is_plain_authority(std::string_view authority) {
  return std::all_of(authority.begin(), authority.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~%!$&'()*+,;=:@[]").find(c) != std::string_view::npos;
  });
}

// A plain "http://" address whose host is this machine.
bool is_local_http_address(std::string_view address) {
  std::string_view rest = address.substr(std::string_view("http://").size());
  // The authority ends at the first "/", "?" or "#", so nothing in the path or query can pass for
  // a host.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (!is_plain_authority(rest)) return false;
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host = rest;
  if (host.starts_with('[')) {
    // Keeps the brackets and drops the port: "[::1]:8080" has "]" at 4 and gives the first 5
    // characters. Without a "]", npos + 1 wraps to 0, the host becomes empty and is refused.
    host = host.substr(0, host.find(']') + 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  const std::string lower = ascii_lower(host);
  if (lower == "localhost" || lower == "[::1]") return true;
  // 127.0.0.0/8 in dotted decimal.
  if (!lower.starts_with("127.")) return false;
  int dots = 0;
  for (char c : lower) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3 && !lower.ends_with('.');
}

// Entries whose own modification time (a link's, not its target's) is older than `age`.
void remove_old_clones(const fs::path& staging, std::chrono::seconds age) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Both times are brought to nanoseconds since the epoch, so the age is compared without rounding
  // to seconds.
  const auto now_ns = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  std::error_code error;
  fs::directory_iterator it(staging, error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    struct stat info {};
    // An entry that cannot be examined, for instance one another process has just removed, is
    // skipped.
    if (::lstat(it->path().c_str(), &info) != 0) continue;
    const auto changed = std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
    // An entry exactly `age` old stays, and so does one dated in the future, whose difference is
    // negative. With an hour's limit, 3599 s stays and 3601 s goes.
    if (now_ns - changed <= age) continue;
    std::error_code ignored;
    // For a link this removes the link, not what it points to. A failure is ignored, and the entry
    // is tried again at the next clone.
    fs::remove_all(it->path(), ignored);
  }
}

// What git prints may not be UTF-8, so it is converted before it becomes part of an error message.
std::string trimmed_git_error(const std::string& err) { return std::string(trim_unicode(utf8_lossy(err))); }

}  // namespace

std::string github_host() {
  const char* value = std::getenv(github_host_variable);
  if (value && *value) return value;
  return VELMO_GITHUB_HOST_DEFAULT;
}

std::string remote_json_text(const Remote& remote) {
  // The ordered type keeps the order written here; plain json would sort the keys to path, ref,
  // url. The members must be UTF-8, as dump() throws on anything else.
  nlohmann::ordered_json value{{"url", remote.url}, {"path", remote.path}, {"ref", remote.ref}};
  return value.dump();
}

Result<Remote> parse_remote_json(std::string_view text) {
  try {
    const json value = json::parse(text);
    // at() throws for a missing "url" and also when the value is not an object, so the find calls
    // below work on an object. A "path" or "ref" that is present but not a text, null included,
    // fails the whole parse.
    Remote remote{.url = value.at("url").get<std::string>()};
    if (auto it = value.find("path"); it != value.end()) remote.path = it->get<std::string>();
    if (auto it = value.find("ref"); it != value.end()) remote.ref = it->get<std::string>();
    return remote;
  } catch (const json::exception& error) {
    return fail(error.what());
  }
}

void to_json(json& out, const PluginPreviewEntry& entry) {
  // "remote" is written for each entry, as null when the plugin lies in the source's own folder.
  out = {{"name", entry.name},         {"description", entry.description},
         {"version", entry.version},   {"path", entry.path},
         {"commands", entry.commands}, {"agents", entry.agents},
         {"skills", entry.skills},     {"hooks", entry.hooks},
         {"mcp", entry.mcp},           {"installed", entry.installed},
         {"remote", entry.remote ? json(*entry.remote) : json(nullptr)}};
}

std::optional<fs::path> plugin_folder_inside(const fs::path& folder, const fs::path& root) {
  std::error_code folder_error, root_error;
  // canonical needs an existing path and resolves ".." and links before the comparison, so a link
  // leading out of the root shows its real place.
  const fs::path real_folder = fs::canonical(folder, folder_error);
  const fs::path real_root = fs::canonical(root, root_error);
  if (folder_error || root_error) return std::nullopt;
  // Comparing components, not characters, keeps "/a/plugins" from counting as inside "/a/plug".
  // The folder lies inside when the whole root was matched; passing both ends also covers a folder
  // with fewer components than the root.
  auto [root_end, folder_at] =
      std::mismatch(real_root.begin(), real_root.end(), real_folder.begin(), real_folder.end());
  if (root_end != real_root.end() || !is_plugin_dir(real_folder)) return std::nullopt;
  return real_folder;
}

std::string_view without_leading_dot_slashes(std::string_view text) {
  while (text.starts_with("./")) text.remove_prefix(2);
  return text;
}

bool is_git_address(std::string_view source) {
  return source.starts_with("https://") || source.starts_with("http://") || source.starts_with("git@") ||
         source.starts_with("ssh://");
}

// The leading dot matters: is_valid_plugin_name refuses such a name, so clones here are not listed
// as installed plugins.
fs::path plugin_staging_dir(const fs::path& data_dir) { return data_dir / "plugins" / ".staging"; }

Result<fs::path> git_clone_plugin(const fs::path& data_dir, std::string_view address, std::string_view ref,
                                  const PluginSourceTimings& timings) {
  const fs::path staging = plugin_staging_dir(data_dir);
  std::error_code error;
  fs::create_directories(staging, error);
  if (error) return fail(io_error_text(error));
  remove_old_clones(staging, timings.staging_age);

  // A fresh name for each clone keeps parallel clones apart and lets git create the folder itself.
  const fs::path clone = staging / new_random_id();
  // Depth 1 fetches only the newest commit, as the history is not needed to read a plugin.
  rt::ProcessOptions options{.argv = {"git", "clone", "--depth", "1"}};
  if (!ref.empty()) {
    options.argv.push_back("--branch");
    options.argv.emplace_back(ref);
  }
  // Ends the options, so an address beginning with "-" is read as a repository.
  options.argv.push_back("--");
  options.argv.emplace_back(address);
  options.argv.push_back(clone.native());
  // No question about credentials or an unknown host key can wait for an answer nobody gives.
  options.env = {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_SSH_COMMAND", "ssh -o BatchMode=yes"}};
  options.stdout_mode = rt::Stdio::pipe;
  options.stderr_mode = rt::Stdio::pipe;
  // What git starts (its transport helpers, ssh) ends with the limit and with this program.
  options.keep_descendants = true;

  // The empty stop token can never ask for a stop, so a running clone is ended early only by the
  // time limit.
  auto run = rt::try_run_collect(std::move(options), std::stop_token(), {.time_limit = timings.clone_limit});
  // Each failure path below calls this, since a git ended midway can leave a partial folder. Its
  // own errors are ignored so that the first failure is the one reported.
  auto drop_clone = [&] {
    std::error_code ignored;
    fs::remove_all(clone, ignored);
  };
  if (!run) {
    drop_clone();
    if (run.error().start && run.error().start->error == ENOENT) return fail("git не установлен");
    return fail(run.error().message);
  }
  // A timeout arrives as an exit status of a run that did start, so it is told apart before the
  // general failure check.
  if (run->status.kind == rt::ExitKind::timeout) {
    drop_clone();
    // Whole seconds, cut off: the default ten minutes show as 600, and 1500 ms as 1.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timings.clone_limit).count();
    return fail(fmt::format("не удалось скачать: git не ответил за {} с", seconds));
  }
  if (!run->status.success()) {
    drop_clone();
    return fail(fmt::format("не удалось скачать: {}", trimmed_git_error(run->err)));
  }
  return clone;
}

std::optional<PluginPreviewEntry> resolve_marketplace_entry(const fs::path& catalogue,
                                                            const std::set<std::string>& installed,
                                                            std::string_view folder_text,
                                                            std::string_view catalogue_name) {
  // Joining an absolute folder text replaces the catalogue's path altogether; plugin_folder_inside
  // then refuses the result unless it lies in the catalogue.
  const fs::path folder = folder_text == "." ? catalogue : catalogue / without_leading_dot_slashes(folder_text);
  const std::optional<fs::path> real_folder = plugin_folder_inside(folder, catalogue);
  if (!real_folder) return std::nullopt;

  // The manifest's name wins over the catalogue's. If that name is invalid the entry is dropped,
  // even when the catalogue's own name would do.
  std::string name(catalogue_name);
  if (auto manifest = read_plugin_manifest(*real_folder)) {
    if (auto it = manifest->find("name"); it != manifest->end() && it->is_string()) name = it->get<std::string>();
  }
  if (!is_valid_plugin_name(name)) return std::nullopt;

  PluginInfo info = read_plugin_info(name, *real_folder, true);
  // The path keeps the folder text as the catalogue wrote it, not the resolved folder.
  PluginPreviewEntry entry{.name = std::move(info.name),
                           .description = std::move(info.description),
                           .version = std::move(info.version),
                           .path = std::string(folder_text),
                           .commands = info.commands,
                           .agents = info.agents,
                           .skills = info.skills,
                           .hooks = info.hooks,
                           .mcp = std::move(info.mcp)};
  entry.installed = installed.contains(entry.name);
  return entry;
}

std::vector<PluginPreviewEntry> read_marketplace(const fs::path& data_dir, const fs::path& folder) {
  const std::set<std::string> installed = installed_plugin_names(data_dir);
  const bool has_catalogue = has_catalogue_file(folder);
  // A manifest beats a catalogue, and a catalogue beats a folder that merely looks like a plugin.
  // A folder with marketplace.json and "skills" but no manifest is thus read as a catalogue.
  if (read_plugin_manifest(folder) || (!has_catalogue && is_plugin_dir(folder))) {
    auto single = resolve_marketplace_entry(folder, installed, ".", fallback_plugin_name(folder));
    if (!single) return {};
    return {std::move(*single)};
  }

  std::vector<PluginPreviewEntry> entries;
  auto catalogue = read_catalogue(folder);
  if (!catalogue) return entries;
  auto plugins = catalogue->find("plugins");
  if (plugins == catalogue->end() || !plugins->is_array()) return entries;
  for (const json& element : *plugins) {
    if (!element.is_object()) continue;
    auto source = element.find("source");
    if (source == element.end()) continue;
    std::string name = text_member(element, "name");
    std::optional<PluginPreviewEntry> entry;
    if (source->is_string()) {
      entry = resolve_marketplace_entry(folder, installed, source->get_ref<const std::string&>(), name);
      // The catalogue's description only fills a gap; one from the manifest stays.
      if (entry && entry->description.empty()) entry->description = text_member(element, "description");
    } else if (source->is_object()) {
      entry = remote_entry(element, *source, installed, std::move(name));
    }
    // Unusable elements leave entry empty and are passed over. Two elements with the same name
    // both stay.
    if (entry) entries.push_back(std::move(*entry));
  }
  return entries;
}

Result<json> preview_plugin_source(const fs::path& data_dir, std::string_view source,
                                   const PluginSourceTimings& timings) {
  const std::string_view trimmed = trim_unicode(source);
  if (trimmed.empty()) return fail("укажите папку или ссылку на git-репозиторий");
  fs::path folder;
  if (is_git_address(trimmed)) {
    // A plugin's hooks run at every later turn without a question: no code fetched unencrypted.
    if (trimmed.starts_with("http://") && !is_local_http_address(trimmed)) {
      return fail("по http:// плагин не скачать — нужен https:// или ssh");
    }
    // With an empty ref git takes the repository's default branch. TRY passes a clone failure on
    // to the caller.
    folder = TRY(git_clone_plugin(data_dir, trimmed, {}, timings));
  } else {
    // A relative path is taken from the process's working directory.
    folder = fs::path(trimmed);
    std::error_code error;
    if (!fs::is_directory(folder, error)) return fail(fmt::format("папки {} нет", trimmed));
  }
  std::vector<PluginPreviewEntry> entries = read_marketplace(data_dir, folder);
  if (entries.empty()) return fail(std::string(kNoPluginHere));
  // For a git address "source" is the clone's folder, which the entries' folder texts are relative
  // to.
  return json{{"source", shown_path(folder)}, {"plugins", entries}};
}

}  // namespace velmo
