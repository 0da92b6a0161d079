#include "agent/guard/guard_paths.hpp"

#include "agent/guard/path_globs.hpp"
#include "agent/guard/word_lists.hpp"
#include "agent/tools/project_files.hpp"
#include "agent/tools/tool_paths.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "storage/secret_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>

namespace velmo::guard {

namespace {

using namespace std::string_view_literals;

// The secret-name table is the storage layer's, so that the guard and the readers of linked
// files agree; the guard's patterns match against the same names.
constexpr const auto& kSecretDirs = secret_names::kFolders;
constexpr const auto& kSecretConfigDirs = secret_names::kConfigFolders;
constexpr const auto& kSecretNames = secret_names::kFileNames;
constexpr const auto& kKeyExtensions = secret_names::kKeyExtensions;
constexpr std::array kFixedTempRoots = {"/tmp"sv, "/private/tmp"sv, "/var/tmp"sv, "/var/folders"sv,
                                        "/private/var/folders"sv};
constexpr std::array kNeverOutside = {"/dev/null"sv, "/dev/stdout"sv, "/dev/stderr"sv, "/dev/tty"sv, "-"sv};

// The marker folder of a folder change that depends on a variable without a value.
constexpr std::string_view kUnknownFolder = "/?";

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether a name pattern (.ss?, .en?, id_*) stands for the name: the shell may expand it to
// that name. A pattern reaches a dot file only through a leading dot; one that reaches another
// name needs two characters of its own besides the name's extension, so that * or *.json alone
// do not stand for every secret.
bool pattern_stands_for(std::string_view pattern, std::string_view name) {
  if (!glob_matches(pattern, name)) return false;
  if (name.starts_with('.')) return true;
  const std::size_t dot = name.rfind('.');
  std::size_t own = glob_literal_count(pattern);
  if (dot != std::string_view::npos && dot > 0 && pattern.ends_with(name.substr(dot))) own -= name.size() - dot;
  return own >= 2;
}

bool pattern_may_name_secret_file(std::string_view pattern) {
  const auto stands_for = [&](std::string_view name) { return pattern_stands_for(pattern, name); };
  if (std::any_of(kSecretNames.begin(), kSecretNames.end(), stands_for) || stands_for(".env")) return true;
  const std::size_t dot = pattern.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view extension = pattern.substr(dot + 1);
  if (!has_glob_characters(extension) || glob_literal_count(extension) == 0) return false;
  const auto extension_matches = [&](std::string_view known) { return glob_matches(extension, known); };
  return std::any_of(kKeyExtensions.begin(), kKeyExtensions.end(), extension_matches) || extension_matches("env");
}

bool pattern_may_name_secret(const std::filesystem::path& path) {
  const auto components = path_component_texts(path);
  for (std::size_t i = 0; i < components.size(); ++i) {
    const std::string& part = components[i];
    const bool pattern = has_glob_characters(part);
    const auto matches = [&](std::string_view name) { return glob_matches(part, name); };
    if (i > 0 && (pattern || has_glob_characters(components[i - 1])) && glob_matches(components[i - 1], ".config") &&
        std::any_of(kSecretConfigDirs.begin(), kSecretConfigDirs.end(), matches))
      return true;
    if (!pattern) continue;
    const auto stands_for = [&](std::string_view name) { return pattern_stands_for(part, name); };
    if (std::any_of(kSecretDirs.begin(), kSecretDirs.end(), stands_for)) return true;
    if (i + 1 == components.size() && pattern_may_name_secret_file(unicode_lower(part))) return true;
  }
  return false;
}

std::filesystem::path resolve_in_project(const ShellState& state, std::string_view text) {
  if (auto resolved = state.project->resolve(text)) return *resolved;
  // A project that cannot place the path (a remote one that refuses it) gets the unknown folder.
  return tools::resolve_tool_path(std::string(kUnknownFolder), text);
}

// Whether writing at `path` (absolute) leaves the project: into the data folder, or anywhere that
// is neither the project nor a temporary folder.
bool leaves_project(const ShellState& state, const std::filesystem::path& path) {
  if (!state.data_dir.empty() && is_path_below(path, state.data_dir)) return true;
  if (state.project->contains(path)) return false;
  return !is_temp_path(path);
}

// ~+ is the working folder and ~- the one before the last folder change (unknown before any).
std::string expand_tilde_forms(const ShellState& state, std::string text) {
  if (!(text.starts_with("~+") || text.starts_with("~-")) || (text.size() > 2 && text[2] != '/')) return text;
  std::string folder;
  if (text[1] == '+') {
    folder = state.working_folder.value_or(".");
  } else if (!state.previous_folder) {
    folder = kUnknownFolder;
  } else {
    folder = state.previous_folder->empty() ? resolve_in_project(state, ".").native() : *state.previous_folder;
  }
  return folder + text.substr(2);
}

// A temporary folder and how many names below it a path lies.
struct ScratchPlace {
  std::filesystem::path root;
  std::size_t depth;
};

// The temporary folder whose entry (a name that is no pattern) the path is or lies in: deleting
// there only removes scratch files. None for a root itself, a pattern below it, or another place.
std::optional<ScratchPlace> scratch_place_of(const std::filesystem::path& resolved) {
  const auto components = path_component_texts(resolved);
  const std::array<std::filesystem::path, 4> roots = {"/tmp", "/private/tmp", "/var/tmp", system_temp_folder()};
  for (const auto& root : roots) {
    const auto root_parts = path_component_texts(root);
    if (root_parts.empty() || root_parts.size() > components.size() ||
        !std::equal(root_parts.begin(), root_parts.end(), components.begin()))
      continue;
    if (components.size() == root_parts.size()) continue;
    const std::string& first = components[root_parts.size()];
    if (first.find_first_of("*?[") != std::string::npos) continue;
    return ScratchPlace{root, components.size() - root_parts.size()};
  }
  return std::nullopt;
}

// Links followed on one path before it counts as a loop (the kernel's own limit).
constexpr int kMaxLinks = 40;

} // namespace

ShellState child_shell_state(const ShellState& state) {
  ShellState child = state;
  ++child.depth;
  return child;
}

std::vector<std::string> path_component_texts(const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::vector<std::string> components;
  std::size_t at = 0;
  if (!text.empty() && text.front() == '/') {
    components.emplace_back("/");
    at = 1;
  }
  while (at < text.size()) {
    std::size_t end = text.find('/', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) components.push_back(utf8_lossy(std::string_view(text).substr(at, end - at)));
    at = end + 1;
  }
  return components;
}

bool is_path_below(const std::filesystem::path& path, const std::filesystem::path& root) {
  const auto path_parts = path_component_texts(path);
  const auto root_parts = path_component_texts(root);
  if (root_parts.empty() || root_parts.size() > path_parts.size()) return false;
  return std::equal(root_parts.begin(), root_parts.end(), path_parts.begin());
}

bool is_secret_path(const std::filesystem::path& path) { return velmo::is_secret_path(path); }

std::filesystem::path real_path_of(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.empty() || text.front() != '/') return path.lexically_normal();
  // The names still to walk, the next one last.
  std::vector<std::string> pending;
  const auto push_names = [&pending](std::string_view names) {
    const std::size_t first = pending.size();
    for (std::size_t at = 0; at < names.size();) {
      const std::size_t end = std::min(names.find('/', at), names.size());
      if (end > at) pending.emplace_back(names.substr(at, end - at));
      at = end + 1;
    }
    std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first), pending.end());
  };
  push_names(text);
  std::string real; // empty for the root
  bool exists = true; // past a missing name nothing can exist, so the rest is taken as written
  int links = 0;
  char target[PATH_MAX];
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      const std::size_t slash = real.rfind('/');
      real.resize(slash == std::string::npos ? 0 : slash);
      continue;
    }
    const std::size_t parent = real.size();
    real += '/';
    real += name;
    if (!exists) continue;
    struct stat info {};
    if (::lstat(real.c_str(), &info) != 0) {
      exists = false;
      continue;
    }
    if (!S_ISLNK(info.st_mode) || ++links > kMaxLinks) continue;
    const ssize_t length = ::readlink(real.c_str(), target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) continue;
    real.resize(target[0] == '/' ? 0 : parent);
    push_names(std::string_view(target, static_cast<std::size_t>(length)));
  }
  return real.empty() ? std::filesystem::path("/") : std::filesystem::path(std::move(real));
}

std::filesystem::path system_temp_folder() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
  return "/tmp";
}

bool is_temp_path(const std::filesystem::path& path) {
  for (std::string_view root : kFixedTempRoots)
    if (is_path_below(path, std::filesystem::path(root))) return true;
  return is_path_below(path, system_temp_folder());
}

std::optional<std::string> shell_var_value(const ShellState& state, std::string_view name) {
  if (auto found = state.variables.find(name); found != state.variables.end()) return found->second;
  if (name == "PWD") return state.working_folder.value_or(".");
  // The temporary folder's variables hold it only when they are set; unset, they expand to
  // nothing, as any variable does ($TMPDIR/x is /x).
  if (name == "TMP" || name == "TEMP" || name == "TMPDIR") {
    const char* value = std::getenv(std::string(name).c_str());
    return std::string(value != nullptr ? value : "");
  }
  if (name == "HOME") return "~";
  if (name == "IFS") return " \t\n"; // the shell's own default
  return std::nullopt;
}

namespace {

// What ${NAME:-WORD} of a variable without a value becomes: WORD, ${NAME} (the variable may be
// set where the line runs), or the expansion as written.
enum class Fallback { word, name, written };

// expand_vars with the fallbacks as `fallback` says; `used` tells whether such a fallback stood.
std::string expand_vars_with(const ShellState& state, std::string_view word, Fallback fallback_as, bool* used,
                             int level = 0);

} // namespace

std::string expand_vars(const ShellState& state, std::string_view word) {
  return expand_vars_with(state, word, Fallback::word, nullptr);
}

std::string expand_vars_keeping_fallbacks(const ShellState& state, std::string_view word) {
  return expand_vars_with(state, word, Fallback::written, nullptr);
}

std::optional<std::string> expand_vars_unset_fallbacks(const ShellState& state, std::string_view word) {
  if (word.find('$') == std::string_view::npos) return std::nullopt;
  bool used = false;
  std::string other = expand_vars_with(state, word, Fallback::name, &used);
  if (!used) return std::nullopt;
  return other;
}

namespace {

std::string expand_vars_with(const ShellState& state, std::string_view word, Fallback fallback_as, bool* used,
                             int level) {
  // A value keeps a fallback of a variable without a value as written (x=${OUT:-f}): it is
  // expanded where the value is used, in the same way as the word around it.
  const auto value_text = [&](const std::string& value) {
    if (level >= 4 || value.find("${") == std::string::npos) return value;
    return expand_vars_with(state, value, fallback_as, used, level + 1);
  };
  std::string out;
  out.reserve(word.size());
  std::size_t i = 0;
  while (i < word.size()) {
    const char c = word[i];
    if (c != '$' || i + 1 >= word.size()) {
      out += c;
      ++i;
      continue;
    }
    if (word[i + 1] == '{') {
      const std::size_t close = word.find('}', i + 2);
      if (close == std::string_view::npos) {
        out += '$';
        ++i;
        continue;
      }
      const std::string_view inner = word.substr(i + 2, close - i - 2);
      std::size_t name_end = 0;
      while (name_end < inner.size() && is_name_char(inner[name_end])) ++name_end;
      const std::string_view name = inner.substr(0, name_end);
      const std::string_view op = inner.substr(name_end);
      // Other operators (${x:=…}, ${x@P}, ${!x}, ${x/a/b}, ${#x}) stay as written.
      if (name.empty() || !(op.empty() || op.starts_with(":-") || op.starts_with('-'))) {
        out += word.substr(i, close + 1 - i);
        i = close + 1;
        continue;
      }
      std::optional<std::string_view> fallback;
      if (!op.empty()) fallback = op.substr(op.starts_with(':') ? 2 : 1);
      if (auto value = shell_var_value(state, name)) {
        out += value_text(*value);
      } else if (fallback && fallback_as == Fallback::word) {
        out += *fallback;
      } else if (fallback && fallback_as == Fallback::written) {
        out += word.substr(i, close + 1 - i);
      } else {
        if (fallback && used != nullptr) *used = true;
        out += "${";
        out += name;
        out += '}';
      }
      i = close + 1;
      continue;
    }
    std::size_t end = i + 1;
    while (end < word.size() && is_name_char(word[end])) ++end;
    // $@, $* and $# have a value inside a function the command line calls.
    if (end == i + 1 && (word[end] == '@' || word[end] == '*' || word[end] == '#')) {
      if (auto value = shell_var_value(state, word.substr(end, 1))) {
        out += value_text(*value);
        i = end + 1;
        continue;
      }
    }
    if (end == i + 1) {
      out += '$';
      ++i;
      continue;
    }
    const std::string_view name = word.substr(i + 1, end - i - 1);
    if (auto value = shell_var_value(state, name)) {
      out += value_text(*value);
    } else {
      out += '$';
      out += name;
    }
    i = end;
  }
  return out;
}

} // namespace

std::filesystem::path resolve_shell_path(const ShellState& state, std::string_view word) {
  const std::string text = expand_tilde_forms(state, expand_vars(state, trim_unicode(word)));
  if (!state.working_folder || text.starts_with('~') || text.starts_with('/')) return resolve_in_project(state, text);
  return tools::resolve_tool_path(*state.working_folder, text);
}

bool is_secret_target(const ShellState& state, std::string_view word) {
  const std::filesystem::path resolved = resolve_shell_path(state, word);
  if (is_secret_path(resolved) || (has_glob_characters(resolved.native()) && pattern_may_name_secret(resolved))) return true;
  // A link in the project may lead to a secret outside it.
  return state.project->is_local() && is_secret_path(real_path_of(resolved));
}

namespace {
bool is_outside_write_text(const ShellState& state, std::string_view word);
}

bool is_outside_write_target(const ShellState& state, std::string_view word) {
  // ${NAME:-WORD} of a variable without a value may be either.
  if (const auto unset = expand_vars_unset_fallbacks(state, word); unset && is_outside_write_text(state, *unset)) return true;
  return is_outside_write_text(state, word);
}

namespace {

bool is_outside_write_text(const ShellState& state, std::string_view word) {
  const std::string text = expand_tilde_forms(state, expand_vars(state, trim_unicode(word)));
  if (is_one_of(std::string_view(text), kNeverOutside) || text.starts_with("/dev/fd/")) return false;
  std::string_view prefix = text;
  if (const std::size_t dollar = text.find('$'); dollar == 0) {
    if (!text.starts_with("$(")) return true;
    prefix = ".";
  } else if (dollar != std::string::npos) {
    const std::size_t separator = text.find_last_of("/\\", dollar);
    prefix = separator == std::string::npos ? std::string_view(".") : prefix.substr(0, separator + 1);
  }
  // "~name" is that user's home folder, which is never the project.
  if (prefix.starts_with('~') && prefix.size() > 1 && prefix[1] != '/') return true;
  const std::filesystem::path resolved = resolve_shell_path(state, prefix);
  if (leaves_project(state, resolved)) return true;
  if (!state.project->is_local()) return false;
  // A link in the project may lead out of it: what is written is where the link leads.
  const std::filesystem::path real = real_path_of(resolved);
  if (real == resolved) return false;
  const std::filesystem::path real_root = real_path_of(state.project->resolve(".").value_or("/"));
  return leaves_project(state, real) && !is_path_below(real, real_root);
}

} // namespace

bool is_temp_scratch_target(const ShellState& state, std::string_view word) {
  const std::string expanded = expand_vars(state, trim_unicode(word));
  if (expanded.find('$') != std::string::npos || expand_vars_unset_fallbacks(state, word)) return false;
  const std::filesystem::path resolved = resolve_shell_path(state, word);
  if (state.project->contains(resolved)) return false;
  // A temporary folder that holds the project (cd .. && rm -rf ./*) is not scratch.
  if (const auto root = state.project->resolve("."); root && may_name_folder_or_parent(resolved, *root)) return false;
  const std::optional<ScratchPlace> place = scratch_place_of(resolved);
  if (!place) return false;
  // A link in the temporary folder may lead anywhere, and what is deleted is where it leads: the
  // folders on the way are followed, and the last name too when the word goes through it
  // ("/tmp/h/", "/tmp/h/.") rather than naming the link itself. An entry of the folder itself
  // is only that entry.
  const bool through_last = expanded.ends_with('/') || expanded.ends_with("/.");
  if (!state.project->is_local() || (place->depth == 1 && !through_last)) return true;
  const std::filesystem::path reached =
      through_last ? real_path_of(resolved) : real_path_of(resolved.parent_path()) / resolved.filename();
  if (reached == resolved) return true;
  const std::filesystem::path real_root = real_path_of(place->root);
  return reached != real_root && is_path_below(reached, real_root);
}

} // namespace velmo::guard
