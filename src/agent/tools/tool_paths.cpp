/*
 * Turns a path argument written by the model into a normal path by text alone, without asking the
 * file system about the path. The argument is trimmed, loses its file scheme, is placed under the
 * home folder, the root or neither, and is then folded. A relative argument becomes absolute only
 * if `root` is absolute.
 */
#include "agent/tools/tool_paths.hpp"

#include "common/user_folders.hpp"
#include "common/utf8.hpp"

#include <vector>

namespace velmo::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPathWhiteSpace = " \t\n\r\f\v";
constexpr std::string_view kFileScheme = "file://";

std::string_view trimmed_argument(std::string_view text) {
  std::size_t first = text.find_first_not_of(kPathWhiteSpace);
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(kPathWhiteSpace);
  return text.substr(first, last - first + 1);
}

std::string_view without_file_scheme(std::string_view argument) {
  if (!argument.starts_with(kFileScheme)) return argument;
  argument.remove_prefix(kFileScheme.size());
  // file:///C:/x names a drive path, which has no leading slash of its own.
  if (argument.size() > 3 && argument[0] == '/' && argument[2] == ':') argument.remove_prefix(1);
  return argument;
}

fs::path base_path(const fs::path& root, std::string_view argument) {
  // A blank argument arrives here empty after trimming and means the project root itself.
  if (argument.empty()) return root;
  if (argument == "~") return home_dir();
  if (argument.starts_with("~/") || argument.starts_with("~\\")) return home_dir() / argument.substr(2);
  if (argument.starts_with('/')) return fs::path(argument);
  return root / argument;
}

// Rebuilds the path from a stack of names, where ".." pops the last one and does nothing on an
// empty stack. "/p/./a/../b/" pushes p and a, pops a, pushes b and gives "/p/b"; the empty
// component after a trailing slash is skipped.
fs::path normalised(const fs::path& path) {
  bool absolute = false;
  std::vector<fs::path> names;
  for (const fs::path& component : path) {
    const std::string& text = component.native();
    if (text == "/") {
      absolute = true;
      names.clear();
    } else if (text.empty() || text == ".") {
      continue;
    } else if (text == "..") {
      if (!names.empty()) names.pop_back();
    } else {
      names.push_back(component);
    }
  }
  fs::path out = absolute ? fs::path("/") : fs::path();
  for (const fs::path& name : names) out /= name;
  return out;
}

}  // namespace

fs::path home_dir() { return home_dir_from_env().value_or(fs::path("/")); }

fs::path resolve_tool_path(const fs::path& root, std::string_view argument) {
  return normalised(base_path(root, without_file_scheme(trimmed_argument(argument))));
}

std::string shown_path(const fs::path& path) { return utf8_lossy(path.native()); }

}  // namespace velmo::tools
