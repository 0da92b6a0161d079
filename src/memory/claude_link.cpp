// The instruction file's paths, its managed block, linking and unlinking.
#include "memory/claude_link.hpp"

#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "datadir/data_dir.hpp"
#include "storage/storage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace velmo {

namespace fs = std::filesystem;

namespace {

// Works out where the instruction file lies, reads it whole, builds the new text in memory and
// writes the file back only when that text differs. Linking and unlinking both find the block
// through its two marker lines, so the import lines between them may change without the block
// being lost. A failed path lookup or read ends the call before anything is written.
constexpr std::string_view kBeginMarker = "<!-- velmo:begin -->";
constexpr std::string_view kEndMarker = "<!-- velmo:end -->";

// Backslashes become "/", so import lines and error messages look the same on Windows.
std::string path_text(const fs::path& path) {
  std::string text = utf8_lossy(path.native());
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// "~/{rest}" for a path inside the home folder, else the full path.
std::string display_path(const fs::path& path, const std::optional<fs::path>& home) {
  if (!home || home->empty()) return path_text(path);
  fs::path base = *home;
  // A home path with a trailing slash ends in an empty component that would match nothing in
  // `path`, so it is dropped; a bare root stays as it is.
  if (!base.has_filename() && base.has_relative_path()) base = base.parent_path();
  // The comparison goes by whole components: "/home/ann" is no prefix of "/home/anna/x".
  auto [base_end, rest] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
  if (base_end != base.end() || rest == path.end()) return path_text(path);
  fs::path inside;
  for (; rest != path.end(); ++rest) inside /= *rest;
  return "~/" + path_text(inside);
}

// The block as found, without CR and trailing white space, for comparing with ours.
std::string normalised(std::string_view range) {
  std::string out;
  for (char c : range) {
    if (c != '\r') out += c;
  }
  out.resize(trim_unicode_end(out).size());
  return out;
}

// Links are resolved first, so the text goes to the file behind a link; a missing file makes
// `canonical` fail and is written at `target` itself. The old permissions are put back afterwards,
// and a failure there is ignored because the text is already saved.
Status write_target(const fs::path& target, std::string_view text) {
  std::error_code error;
  fs::path resolved = fs::canonical(target, error);
  if (error) resolved = target;
  std::optional<fs::perms> mode;
  auto status = fs::status(resolved, error);
  if (!error && fs::exists(status)) mode = status.permissions();
  auto written = atomic_write(resolved, text, false);
  if (!written) {
    return fail(fmt::format("не удалось записать {}: {}", path_text(resolved), io_error_text(written.error())));
  }
  if (mode) fs::permissions(resolved, *mode, fs::perm_options::replace, error);
  return {};
}

// An up-to-date block gives back the same text, which lets `claude_link` skip the write. A
// differing block is replaced where it stands. Otherwise the block goes to the end after a blank
// line: "a" becomes "a", an empty line, then the block.
std::string linked_text(const std::string& text, const std::string& block) {
  if (auto range = find_managed_block(text)) {
    if (normalised(std::string_view(text).substr(range->first, range->second - range->first)) == block) return text;
    return fmt::format("{}{}\n{}", text.substr(0, range->first), block, text.substr(range->second));
  }
  std::string out = text;
  if (!out.empty() && out.back() != '\n') out += '\n';
  if (!trim_unicode_end(out).empty()) out += '\n';
  out += block;
  out += '\n';
  return out;
}

// When the block stood last, the blank line that `linked_text` put before it goes too: "a\n\n" is
// left as "a\n".
std::string unlinked_text(const std::string& text) {
  auto range = find_managed_block(text);
  if (!range) return text;
  std::string out = text.substr(0, range->first) + text.substr(range->second);
  if (range->second == text.size() && out.ends_with("\n\n")) out.pop_back();
  return out;
}

}  // namespace

Result<InstructionFilePaths> instruction_file_paths(const VelmoHome& home) {
  fs::path config;
  const char* variable = std::getenv("CLAUDE_CONFIG_DIR");
  if (variable && *variable) {
    config = variable;
  } else if (home.home) {
    config = *home.home / ".claude";
  } else {
    return fail("не найдена домашняя папка");
  }
  InstructionFilePaths paths;
  paths.target = config / "CLAUDE.md";
  paths.about_import = "@" + display_path(home.data_dir / "CLAUDE.md", home.home);
  paths.index_import = "@" + display_path(home.data_dir / "memory" / "MEMORY.md", home.home);
  return paths;
}

// It must end without a line feed, since `linked_text` compares it with a trimmed range.
std::string managed_block(const InstructionFilePaths& paths) {
  return fmt::format("{}\n{}\n{}\n{}", kBeginMarker, paths.about_import, paths.index_import, kEndMarker);
}

// The end marker is sought only after the begin marker, and a begin marker without one counts as
// no block. The range takes in the last line's feed: in "x\n" plus the block plus "\ny" it starts
// at 2 and ends at "y".
std::optional<std::pair<std::size_t, std::size_t>> find_managed_block(std::string_view text) {
  const std::size_t begin = text.find(kBeginMarker);
  if (begin == std::string_view::npos) return std::nullopt;
  const std::size_t line_feed = text.substr(0, begin).rfind('\n');
  const std::size_t start = line_feed == std::string_view::npos ? 0 : line_feed + 1;
  const std::size_t end_marker = text.find(kEndMarker, begin);
  if (end_marker == std::string_view::npos) return std::nullopt;
  const std::size_t after = text.find('\n', end_marker + kEndMarker.size());
  return std::pair{start, after == std::string_view::npos ? text.size() : after + 1};
}

Result<std::string> read_optional_text_file(const fs::path& path) {
  auto bytes = read_stored_file(path, kStateFileMaxBytes);
  if (!bytes) return fail(fmt::format("не удалось прочитать {}: {}", path_text(path), io_error_text(bytes.error())));
  if (!*bytes) return std::string();
  // Linking writes this text back, so a file in another encoding is refused.
  if (!is_valid_utf8(**bytes)) {
    return fail(fmt::format("не удалось прочитать {}: файл не в кодировке UTF-8", path_text(path)));
  }
  return std::move(**bytes);
}

Result<bool> claude_link(const VelmoHome& home, bool enable) {
  const InstructionFilePaths paths = TRY(instruction_file_paths(home));
  const std::string text = TRY(read_optional_text_file(paths.target));
  const std::string updated = enable ? linked_text(text, managed_block(paths)) : unlinked_text(text);
  if (updated != text) TRY(write_target(paths.target, updated));
  return enable;
}

// `linked` tells only that both markers are there in order; the import lines may still name other
// paths.
Result<ClaudeLinkStatus> claude_link_status(const VelmoHome& home) {
  const InstructionFilePaths paths = TRY(instruction_file_paths(home));
  const std::string text = TRY(read_optional_text_file(paths.target));
  return ClaudeLinkStatus{find_managed_block(text).has_value(), path_text(paths.target)};
}

}  // namespace velmo
