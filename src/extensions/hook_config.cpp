// Hook files are read in place (JsonViewReader) so that events keep the order the user wrote;
// a text that does not parse is read once more as a tree only for the parser's message.
#include "extensions/hook_config.hpp"

#include "common/bounded_json.hpp"
#include "common/read_json.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "extensions/trust_list.hpp"
#include "storage/sha256.hpp"
#include "storage/storage.hpp"
#include "storage/linked_file.hpp"
#include "storage/stored_file.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <algorithm>
#include <iterator>

namespace velmo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::uint32_t kMaxHookTimeout = 600;
constexpr std::uint32_t kDefaultHookTimeout = 60;

constexpr JsonLimits kHookFileLimits{.max_bytes = kStateFileMaxBytes};

bool is_hook_event(std::string_view name) {
  return std::find(kHookEvents.begin(), kHookEvents.end(), name) != kHookEvents.end();
}

// The parser's message for a text the reader refused, without what it read.
std::string json_refusal(std::string_view text, const JsonError& error) {
  // The second read serves only the message. Should it accept the text after all, the first
  // reader's message is used.
  auto again = read_json_unquoted(text, kHookFileLimits);
  return again ? error.message : again.error().message;
}

// The group keeps both anchors on every alternative: "Edit|Write" becomes "^(?:Edit|Write)$",
// while without it "^Edit" and "Write$" would each match longer names. A bad pattern still gives
// an object, so callers must ask ok() before matching.
std::unique_ptr<RE2> compile_matcher(const std::string& matcher) {
  RE2::Options options;
  options.set_log_errors(false);
  return std::make_unique<RE2>(fmt::format("^(?:{})$", matcher), options);
}

// None for a matcher that is missing, not a string, blank or "*".
std::optional<std::string> group_matcher(JsonView group) {
  auto text = group["matcher"].string();
  if (!text) return std::nullopt;
  std::string_view trimmed = trim_unicode(*text);
  if (trimmed.empty() || trimmed == "*") return std::nullopt;
  return std::string(trimmed);
}

// A value that is no non-negative integer gives the default of 60. Others are clamped to 1 through
// 600: 0 becomes 1 and 1000 becomes 600. Clamping in 64 bits comes before the cast, so a huge
// number cannot wrap to a small one.
std::uint32_t hook_timeout(JsonView value) {
  auto seconds = value.non_negative_integer();
  if (!seconds) return kDefaultHookTimeout;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*seconds, 1, kMaxHookTimeout));
}

// Whether a later member of the same object has this name: the last one of a repeated name counts.
bool repeated_later(const std::vector<JsonMember>& members, std::size_t index) {
  for (std::size_t later = index + 1; later < members.size(); ++later) {
    if (members[later].key == members[index].key) return true;
  }
  return false;
}

// Adds one entry for each usable command of a group, all with the group's matcher. A group that is
// no object is skipped, but a matcher that does not compile is an error, even when the group has
// no commands.
Status add_group(std::string_view event, JsonView group, std::vector<HookEntry>& entries) {
  if (!group.is_object()) return {};
  std::optional<std::string> matcher = group_matcher(group);
  if (matcher) {
    // Compiled only to report a bad pattern while the file is read; the entry keeps the text, and
    // hook_matches_tool compiles it again.
    auto compiled = compile_matcher(*matcher);
    if (!compiled->ok()) return fail(fmt::format("неверный matcher «{}»: {}", *matcher, compiled->error()));
  }
  for (JsonView hook : group["hooks"].elements()) {
    auto command = hook["command"].string();
    if (!command || is_blank_text(*command)) continue;
    entries.push_back({.event = std::string(event),
                       .command = std::string(*command),
                       .env = {},
                       .matcher = matcher,
                       .timeout = hook_timeout(hook["timeout"])});
  }
  return {};
}

// JSON text of a value in its own member order, without white space.
void append_compact(std::string& out, JsonView value) {
  // Walks the view itself because a json object would sort its keys. The result goes into the
  // fingerprint, so the order the user wrote must survive, while changes of spacing alone leave
  // the text the same.
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (auto [key, member] : value.members()) {
      if (!first) out += ',';
      first = false;
      // Dumping the key as a JSON string puts its escapes back.
      out += json(std::string(key)).dump();
      out += ':';
      append_compact(out, member);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (JsonView element : value.elements()) {
      if (!first) out += ',';
      first = false;
      append_compact(out, element);
    }
    out += ']';
  } else {
    out += value.to_json().dump();
  }
}

// A file's text; none when it cannot be read as UTF-8 text or its links lead out of `folder` (none:
// anywhere) or to a secret, which `refusal` then tells.
std::optional<std::string> read_text_file(const fs::path& path, const std::optional<fs::path>& folder,
                                          std::optional<std::string>& refusal) {
  LinkedRead read = read_linked_file(path, folder, kStateFileMaxBytes);
  if (read.refusal) refusal = link_refusal_note(*read.refusal);
  if (!read.bytes || !*read.bytes || !is_valid_utf8(**read.bytes)) return std::nullopt;
  return std::move(**read.bytes);
}

// Follows links, so a link to a regular file counts. An error, such as a missing file, gives
// false.
bool is_regular_file_at(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

std::string shown(const fs::path& path) { return utf8_lossy(path.native()); }

// The hook text of a project's settings file: {"hooks": …} when it has that member; none when it
// has not, or sets `error` when it is not JSON.
std::optional<std::string> settings_hook_text(const std::string& path, std::string_view text,
                                              std::optional<std::string>& error) {
  JsonViewReader reader;
  auto top = reader.read(text, kHookFileLimits);
  if (!top) {
    error = fmt::format("{}: не JSON: {}", path, json_refusal(text, top.error()));
    return std::nullopt;
  }
  JsonView hooks = (*top)["hooks"];
  // A settings file without hooks is normal, so `error` stays untouched here.
  if (!hooks) return std::nullopt;
  std::string out = "{\"hooks\":";
  append_compact(out, hooks);
  out += '}';
  return out;
}

// A script's bytes as a trust compares them; empty when it cannot be read whole.
std::string script_hash(const fs::path& path) {
  auto bytes = read_stored_file(path, kStateFileMaxBytes);
  if (!bytes || !*bytes) return {};
  return sha256_hex(**bytes);
}

void replace_text(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again without end. `from` must not be empty.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Whether `path` (already normal) names something below `folder` (already normal).
bool is_below(const fs::path& path, const fs::path& folder) {
  // Compares whole components: for the folder "/p/a", "/p/a/x.sh" gives "x.sh" and is below,
  // "/p/ab" gives "../ab" and is not, and the folder itself gives ".".
  const fs::path relative = path.lexically_relative(folder);
  return !relative.empty() && relative != "." && *relative.begin() != "..";
}

// Each project file a command names, hashed now, and the fingerprint's lines for the distinct
// ones (none when no command names a file, so fingerprints of hooks without scripts stay as
// they were).
std::string add_hook_scripts(ProjectHooks& project, const fs::path& folder) {
  // Shared by all entries, so a script named by several hooks is hashed once. Each of those
  // entries then holds the same hash, and the fingerprint lists the script a single time.
  std::vector<std::pair<fs::path, std::string>> seen;
  std::string lines;
  for (HookEntry& entry : project.entries) {
    for (const fs::path& path : hook_script_files(entry.command, folder)) {
      auto known = std::find_if(seen.begin(), seen.end(), [&](const auto& script) { return script.first == path; });
      if (known == seen.end()) {
        // insert returns an iterator to the new element, so `known` stays usable when the vector
        // has to grow.
        known = seen.insert(seen.end(), {path, script_hash(path)});
        project.scripts.push_back(shown(path));
        lines += fmt::format("script {}\n{}\n", shown(path), known->second);
      }
      entry.scripts.push_back(*known);
    }
  }
  return lines;
}

fs::path user_hooks_path(const fs::path& data_dir) { return data_dir / "hooks.json"; }
fs::path trusted_hooks_path(const fs::path& data_dir) { return data_dir / kTrustedHooksFile; }

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

constexpr std::string_view kStarterHooks = R"({
  "hooks": {
    "PreToolUse": [
      {
        "hooks": [
          {
            "command": "exit 0",
            "timeout": 30,
            "type": "command"
          }
        ],
        "matcher": "Bash"
      }
    ],
    "Stop": []
  }
})";

}  // namespace

Result<std::vector<HookEntry>> parse_hooks_json(std::string_view text) {
  JsonViewReader reader;
  auto top = reader.read(text, kHookFileLimits);
  if (!top) return fail(fmt::format("не JSON: {}", json_refusal(text, top.error())));
  // Both forms are taken: {"hooks": {"Stop": []}} and the bare {"Stop": []}.
  JsonView events = top->is_object() && (*top)["hooks"] ? (*top)["hooks"] : *top;
  if (!events.is_object()) return fail(R"(ожидался объект {"hooks": {событие: [...]}})");

  std::vector<JsonMember> members;
  for (JsonMember member : events.members()) members.push_back(member);
  std::vector<HookEntry> entries;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& [event, groups] = members[i];
    // Unknown events and values that are no arrays are skipped without an error. Of a repeated
    // event only the last member is used: with "Stop" given twice, the first list is dropped, even
    // when the last is not an array.
    if (!is_hook_event(event) || !groups.is_array() || repeated_later(members, i)) continue;
    // The first bad group ends the parse with its error, so a caller gets either all entries or
    // none.
    for (JsonView group : groups.elements()) TRY(add_group(event, group, entries));
  }
  return entries;
}

// Without a matcher the hook fits every tool. Otherwise the whole name must match: "Bash" does not
// fit "BashOutput". A pattern that does not compile fits nothing.
bool hook_matches_tool(const HookEntry& entry, std::string_view tool) {
  if (!entry.matcher) return true;
  auto compiled = compile_matcher(*entry.matcher);
  return compiled->ok() && RE2::FullMatch(tool, *compiled);
}

// Finds the files by splitting the command into words, without running a shell. For the folder
// "/p", the command bash "$CLAUDE_PROJECT_DIR"/h/a.sh -x yields the words bash, /p/h/a.sh and -x.
// Relative words are tried below "/p", and only those that name a regular file there are kept, in
// order and once each.
std::vector<fs::path> hook_script_files(std::string_view command, const fs::path& folder) {
  std::string text;
  // Quotes go before the folder is put in, so a quote in the folder's own path is kept.
  std::copy_if(command.begin(), command.end(), std::back_inserter(text), [](char c) { return c != '\'' && c != '"'; });
  const std::string root = folder.string();
  for (std::string_view reference :
       {"${VELMO_PROJECT_DIR}", "${CLAUDE_PROJECT_DIR}", "$VELMO_PROJECT_DIR", "$CLAUDE_PROJECT_DIR"})
    replace_text(text, reference, root);

  const fs::path base = folder.lexically_normal();
  std::vector<fs::path> files;
  constexpr std::string_view kSeparators = " \t\r\n;|&<>()`=";
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t begin = text.find_first_not_of(kSeparators, at);
    if (begin == std::string::npos) break;
    const std::size_t end = std::min(text.find_first_of(kSeparators, begin), text.size());
    at = end;
    const fs::path word(text.substr(begin, end - begin));
    // Normalized before the check below, so that "../x" is seen to leave the folder and
    // "./h/../a.sh" counts as the same file as "a.sh".
    const fs::path path = (word.is_absolute() ? word : base / word).lexically_normal();
    if (!is_below(path, base) || !is_regular_file_at(path)) continue;
    if (std::find(files.begin(), files.end(), path) == files.end()) files.push_back(path);
  }
  return files;
}

// Reads each script again and compares it with the hash taken when the hooks were loaded. It stops
// at the first that differs, and a script that could be read then but has since been deleted
// differs too.
std::optional<fs::path> changed_hook_script(const HookEntry& entry) {
  for (const auto& [path, hash] : entry.scripts)
    if (script_hash(path) != hash) return path;
  return std::nullopt;
}

HooksFile load_hooks_file(const fs::path& folder) {
  const fs::path path = folder / "hooks.json";
  std::optional<std::string> left_out;
  auto text = read_text_file(path, std::nullopt, left_out);
  // A missing or unreadable file is no error, only an empty list; `left_out` tells when links were
  // the reason.
  if (!text) return {.entries = {}, .error = std::nullopt, .left_out = std::move(left_out)};
  auto entries = parse_hooks_json(*text);
  if (!entries) return {.entries = {}, .error = fmt::format("{}: {}", shown(path), entries.error())};
  return {.entries = std::move(*entries), .error = std::nullopt};
}

// Gathers hooks from both project files, ".velmo" first, and builds the fingerprint from the same
// texts it parses. A file that fails does not stop the other. `error` keeps just the last failure,
// while `left_out` collects every refused file.
ProjectHooks load_project_hooks(const fs::path& folder) {
  ProjectHooks project;
  std::string fingerprint_input;
  for (const fs::path& path : {folder / ".velmo" / "hooks.json", folder / ".claude" / "settings.json"}) {
    if (!is_regular_file_at(path)) continue;
    std::optional<std::string> left_out;
    auto text = read_text_file(path, folder, left_out);
    if (left_out) {
      // Copied here before the next line moves the text away.
      project.error = left_out;
      project.left_out.push_back(std::move(*left_out));
    }
    if (!text) continue;
    const std::string display = shown(path);
    std::string hook_text;
    if (path.filename() == "settings.json") {
      auto hooks = settings_hook_text(display, *text, project.error);
      if (!hooks) continue;
      hook_text = std::move(*hooks);
    } else {
      hook_text = std::move(*text);
    }
    // Goes in before parsing, so a file that then fails or holds no entries still counts. The path
    // is part of it, so moving the project changes the fingerprint. The text is raw for hooks.json
    // and compact for settings.json, where edits outside "hooks" therefore change nothing.
    fingerprint_input += fmt::format("{}\n{}\n", display, hook_text);
    auto entries = parse_hooks_json(hook_text);
    if (!entries) {
      project.error = fmt::format("{}: {}", display, entries.error());
      continue;
    }
    if (entries->empty()) continue;
    project.files.push_back(display);
    std::move(entries->begin(), entries->end(), std::back_inserter(project.entries));
  }
  // Without entries there is nothing to approve, and the fingerprint is left unset.
  if (project.entries.empty()) return project;
  fingerprint_input += add_hook_scripts(project, folder);
  project.fingerprint = sha256_hex(fingerprint_input);
  return project;
}

json serialize_hook_entries(const std::vector<HookEntry>& entries) {
  json out = json::array();
  for (const HookEntry& entry : entries) {
    out.push_back({{"event", entry.event},
                   {"matcher", optional_text(entry.matcher)},
                   {"command", entry.command},
                   {"timeout", entry.timeout}});
  }
  return out;
}

json hooks_list(const fs::path& data_dir) {
  const fs::path path = user_hooks_path(data_dir);
  HooksFile file = load_hooks_file(data_dir);
  return {{"path", shown(path)},
          {"exists", is_regular_file_at(path)},
          {"hooks", serialize_hook_entries(file.entries)},
          {"error", optional_text(file.error)}};
}

Result<std::string> hooks_file(const fs::path& data_dir) {
  const fs::path path = user_hooks_path(data_dir);
  std::error_code missing;
  (void)fs::status(path, missing);
  // status follows links, so a link whose target does not exist counts as missing too. A file that
  // is found is left as the user wrote it.
  if (missing) {
    // A link the user keeps at the path stays; the file it leads to is made.
    auto written = atomic_write(path, kStarterHooks, {.final_link = FinalLink::own});
    if (!written) return fail(io_error_text(written.error()));
  }
  return shown(path);
}

json hooks_project(const fs::path& data_dir, const fs::path& folder) {
  ProjectHooks project = load_project_hooks(folder);
  const fs::path list = trusted_hooks_path(data_dir);
  const bool trusted = trust_list_matches(list, folder, project.fingerprint);
  // Tells hooks that were approved and then altered from hooks never approved: the folder is on
  // the list, but its fingerprint no longer matches.
  const bool changed = !trusted && !project.entries.empty() && trust_list_contains(list, folder);
  return {{"files", project.files},
          {"hooks", serialize_hook_entries(project.entries)},
          {"fingerprint", project.fingerprint},
          {"error", optional_text(project.error)},
          {"trusted", trusted},
          {"changed", changed},
          {"scripts", project.scripts}};
}

Status hooks_trust(const fs::path& data_dir, const fs::path& folder, bool trust,
                   const std::optional<std::string>& shown_fingerprint) {
  const fs::path list = trusted_hooks_path(data_dir);
  // Withdrawing trust reads no hooks, so it also works once the project's files are gone or
  // broken.
  if (!trust) return trust_list_set(list, folder, std::nullopt);
  ProjectHooks project = load_project_hooks(folder);
  if (project.entries.empty()) return fail("в папке нет хуков");
  // The hooks were loaded afresh above, and the approval holds only if they equal what the user
  // was shown. A call without a fingerprint is refused as well, so hooks_project has to come
  // first.
  if (!shown_fingerprint || *shown_fingerprint != project.fingerprint)
    return fail("хуки проекта или их файлы изменились после показа — проверьте их снова и тогда одобрите");
  return trust_list_set(list, folder, project.fingerprint);
}

}  // namespace velmo
