/*
 * Finds and reads the definition files that skills, subagents and commands have in common. The
 * roots for one kind come first, then the entries of each root, then each entry's text, which is
 * split into header fields and a body. Reading needs the folder that definition_folder derives
 * from a root, so that links can be held inside it. Almost every failure here is quiet: an
 * unreadable folder or file gives an empty result, and a malformed header leaves the text as body.
 */
#include "extensions/extension_files.hpp"

#include "common/ascii.hpp"
#include "common/lines.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "extensions/plugins.hpp"
#include "storage/linked_file.hpp"

#include <fmt/format.h>

namespace velmo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFrontMatterBom = "\xEF\xBB\xBF";
constexpr std::string_view kFrontMatterFence = "---";
constexpr std::string_view kFrontMatterClose = "\n---";

// Path equality by components: "a/./b/" and "a/b" name the same folder. Nothing is resolved.
std::vector<fs::path> folder_components(const fs::path& path) {
  std::vector<fs::path> parts;
  bool first = true;
  for (const fs::path& part : path) {
    // Only a leading "." is kept, so "./a" and "a" count as different, while "a/." and "a" are the
    // same. The empty part that a trailing slash yields is dropped too.
    const bool leading_dot = first && part == ".";
    first = false;
    if (part.empty() || (part == "." && !leading_dot)) continue;
    parts.push_back(part);
  }
  return parts;
}

bool is_same_folder_by_components(const fs::path& a, const fs::path& b) { return folder_components(a) == folder_components(b); }

bool is_front_matter_quote(char c) { return c == '\'' || c == '"'; }

// Strips every quote at both ends without pairing them: both "'a'" and 'a" become a.
std::string_view strip_front_matter_quotes(std::string_view value) {
  while (!value.empty() && is_front_matter_quote(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_front_matter_quote(value.back())) value.remove_suffix(1);
  return value;
}

// One header line into the fields, when it holds a key.
void read_front_matter_line(std::string_view line, std::map<std::string, std::string>& fields) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view key = trim_unicode(line.substr(0, colon));
  // Indented lines (list items, nested maps) never become keys; a tab does not count.
  if (key.empty() || line.front() == ' ') return;
  // A repeated key keeps its last value, also when the two differ only in case.
  fields[unicode_lower(key)] = std::string(strip_front_matter_quotes(trim_unicode(line.substr(colon + 1))));
}

bool is_extension_name_char(char32_t c) {
  if (c < 0x80) return is_ascii_alnum(static_cast<char>(c)) || c == '-' || c == '_';
  return is_unicode_letter(c) || is_unicode_numeric(c);
}

}  // namespace

std::vector<ExtensionRoot> extension_roots(const fs::path& data_dir, const std::optional<std::string>& cwd,
                                           std::string_view kind) {
  std::vector<ExtensionRoot> roots;
  for (const EnabledPlugin& plugin : enabled_plugins(data_dir))
    roots.push_back({plugin.root / kind, fmt::format("plugin:{}", plugin.name)});
  const fs::path user = data_dir / kind;
  roots.push_back({user, "user"});
  if (!cwd) return roots;
  for (const char* folder : {".claude", ".velmo"}) {
    fs::path project = fs::path(*cwd) / folder / kind;
    // With "/home/u" as project and "/home/u/.velmo" as data directory, the ".velmo" root equals
    // the user's. Adding it would list the same files again under the scope "project".
    if (!is_same_folder_by_components(project, user)) roots.push_back({std::move(project), "project"});
  }
  return roots;
}

std::optional<fs::path> definition_folder(const ExtensionRoot& root) {
  if (root.scope == "user") return std::nullopt;
  // A project's roots are "<project>/.claude/<kind>" and "<project>/.velmo/<kind>".
  fs::path folder = root.scope == "project" ? root.path.parent_path().parent_path() : root.path.parent_path();
  // A relative project root such as ".claude/skills" has an empty grandparent, which stands for
  // the current folder.
  return folder.empty() ? fs::path(".") : folder;
}

std::optional<std::string> read_small_text_file(const fs::path& path, const std::optional<fs::path>& folder,
                                                std::vector<std::string>* notes, std::size_t max_bytes) {
  LinkedRead read = read_linked_file(path, folder, max_bytes);
  if (read.refusal && notes) notes->push_back(link_refusal_note(*read.refusal));
  // The outer result, the optional inside it and the encoding are tested in this order, since each
  // test relies on the one before.
  if (!read.bytes || !*read.bytes || !is_valid_utf8(**read.bytes)) return std::nullopt;
  return std::move(**read.bytes);
}

FrontMatter parse_front_matter(std::string_view text) {
  while (text.starts_with(kFrontMatterBom)) text.remove_prefix(kFrontMatterBom.size());
  if (!text.starts_with(kFrontMatterFence)) return {{}, std::string(text)};
  const std::string_view rest = text.substr(kFrontMatterFence.size());
  // The closing fence must start a line, but it may follow the opening one directly:
  // "---\n---\ntext" gives no fields and the body "text".
  const std::size_t close = rest.find(kFrontMatterClose);
  if (close == std::string_view::npos) return {{}, std::string(text)};

  FrontMatter front;
  for (std::string_view line : split_lines(rest.substr(0, close), CarriageReturn::drop))
    read_front_matter_line(line, front.fields);
  std::string_view body = rest.substr(close + kFrontMatterClose.size());
  while (!body.empty() && (body.front() == '\r' || body.front() == '\n')) body.remove_prefix(1);
  front.body = std::string(body);
  return front;
}

bool is_valid_extension_name(std::string_view name) {
  if (name.empty()) return false;
  // Goes by code points, not bytes, so a Cyrillic letter is judged whole. Broken UTF-8 refuses the
  // name, and so do "." and "/", which keeps a name to one path component.
  for (std::size_t at = 0; at < name.size();) {
    const std::optional<Utf8Char> c = utf8_decode(name, at);
    if (!c || !is_extension_name_char(c->code_point)) return false;
    at += c->length;
  }
  return true;
}

std::string extension_path_text(const fs::path& path) { return utf8_lossy(path.native()); }

std::vector<fs::path> folder_entries(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  // The error is tested before the iterator is used again; the entries gathered until then are
  // still returned.
  for (; !error && it != fs::directory_iterator(); it.increment(error)) entries.push_back(it->path());
  return entries;
}

std::optional<std::string_view> front_matter_field(const FrontMatter& front, std::string_view key) {
  auto found = front.fields.find(std::string(key));
  if (found == front.fields.end()) return std::nullopt;
  // The view points into `front`, which must outlive it.
  return std::string_view(found->second);
}

}  // namespace velmo
