/*
 * Works out the path of git's global excludes file by scanning the configuration text itself.
 * global_excludes_file reads two candidate files in order and hands each text to
 * core_excludes_file, which walks it line by line and cleans a found value with config_value. A
 * later value replaces an earlier one, both within a file and between files. Nothing is kept
 * between calls, so a changed environment or file shows in the next call.
 */
#include "walk/git_config.hpp"

#include "walk/small_file.hpp"

#include <cctype>
#include <cstdlib>

#include <fcntl.h>

namespace velmo::walk {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result points into `text`, so it lives no longer than that buffer.
std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// A value as git reads it: quotes joined, escapes taken, a comment ("#" or ";" outside quotes)
// dropped, white space at the ends trimmed.
std::string config_value(std::string_view raw) {
  std::string value;
  bool quoted = false;
  // For `a b  # c` the value grows to "a b  " while this stays at 3, and the final resize leaves
  // "a b".
  std::size_t kept = 0;  // the value's length up to its last character that is not unquoted space
  for (std::size_t at = 0; at < raw.size(); ++at) {
    char c = raw[at];
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && (c == '#' || c == ';')) break;
    // A backslash that ends the value has nothing to escape and is kept as a character.
    if (c == '\\' && at + 1 < raw.size()) {
      char next = raw[++at];
      value += next == 'n' ? '\n' : next == 't' ? '\t' : next == 'b' ? '\b' : next;
      kept = value.size();
      continue;
    }
    if (!quoted && std::isspace(static_cast<unsigned char>(c))) {
      if (value.empty()) continue;
      value += c;
      continue;
    }
    value += c;
    kept = value.size();
  }
  value.resize(kept);
  return value;
}

}  // namespace

std::optional<std::string> core_excludes_file(std::string_view config) {
  std::optional<std::string> found;
  bool in_core = false;
  while (!config.empty()) {
    std::size_t end = config.find('\n');
    std::string_view line = trim(config.substr(0, end));
    config.remove_prefix(end == std::string_view::npos ? config.size() : end + 1);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      std::size_t close = line.find(']');
      // For `[core]` the bracket is at 5, so 4 characters from 1 are taken. A header with a
      // subsection, `[core "x"]`, does not compare equal to "core".
      std::string_view section = trim(line.substr(1, close == std::string_view::npos ? line.size() - 1 : close - 1));
      in_core = lower(section) == "core";
      // A setting may follow its header on the same line, so the rest is read as a line of its
      // own.
      line = close == std::string_view::npos ? std::string_view() : trim(line.substr(close + 1));
      if (line.empty()) continue;
    }
    if (!in_core) continue;
    std::size_t equals = line.find('=');
    if (lower(trim(line.substr(0, equals))) != "excludesfile") continue;
    // A key without "=" carries no path and leaves an earlier value in place.
    if (equals == std::string_view::npos) continue;
    found = config_value(line.substr(equals + 1));
  }
  return found;
}

std::optional<fs::path> global_excludes_file() {
  const char* home_env = std::getenv("HOME");
  if (!home_env || !*home_env) return std::nullopt;
  fs::path home = home_env;
  const char* xdg_env = std::getenv("XDG_CONFIG_HOME");
  fs::path config_home = xdg_env && *xdg_env ? fs::path(xdg_env) : home / ".config";
  std::optional<std::string> value;
  for (const fs::path& file : {config_home / "git" / "config", home / ".gitconfig"}) {
    // A file that cannot be read, or that lacks the key, keeps the value of the one before.
    if (auto text = read_small_file(AT_FDCWD, file.c_str()))
      if (auto found = core_excludes_file(*text)) value = std::move(found);
  }
  // An empty value counts as unset here and leads to the default file.
  if (value && !value->empty()) {
    // Both characters are cut because a right side that begins with "/" would replace `home`
    // instead of extending it.
    if (value->starts_with("~/")) return home / value->substr(2);
    return fs::path(*value);
  }
  return config_home / "git" / "ignore";
}

}  // namespace velmo::walk
