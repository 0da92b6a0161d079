#include "agent/tools/remote_project_files.hpp"

#include "common/ascii.hpp"
#include "common/lines.hpp"
#include "common/shell_quote.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "remote/remote_output.hpp"
#include "remote/remote_run.hpp"
#include "runtime/task.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

namespace velmo::tools {

namespace fs = std::filesystem;

namespace {
namespace remote_io {

constexpr std::size_t kShownReply = 200;  // characters of an answer that did not make sense

// The messages of remote failures, kept for their error codes. The file interface speaks in
// error codes; a remote failure has only a text. The newest texts are kept, so that a code reads
// back as long as anyone still looks at it.
class RemoteErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "remote"; }

  std::string message(int value) const override {
    std::lock_guard lock(m_mutex);
    const int oldest = m_next - static_cast<int>(m_texts.size());
    if (value < oldest || value >= m_next) return "ошибка на сервере";
    return m_texts[static_cast<std::size_t>(value - oldest)];
  }

  int add(std::string text) {
    std::lock_guard lock(m_mutex);
    if (m_next == std::numeric_limits<int>::max()) {  // never in practice; start over rather than overflow
      m_texts.clear();
      m_next = 1;
    }
    if (m_texts.size() == kKept) m_texts.pop_front();
    m_texts.push_back(std::move(text));
    return m_next++;
  }

 private:
  static constexpr std::size_t kKept = 1024;
  mutable std::mutex m_mutex;
  std::deque<std::string> m_texts;
  int m_next = 1;
};

RemoteErrorCategory& remote_category() {
  static RemoteErrorCategory category;
  return category;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The parts of a line between white space.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_ascii_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_ascii_space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// A part made of decimal digits only counts as a number; one too large for 64 bits is a number
// without a value, so that it still takes its place (time, then size).
std::optional<std::optional<std::uint64_t>> decimal_of(std::string_view word) {
  if (word.empty() || !std::ranges::all_of(word, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc() || end != word.data() + word.size()) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(value);
}

// "f" and the line after it: the first number is the modification time, the next the size.
FileStat file_stat_of(std::string_view numbers_line) {
  std::vector<std::optional<std::uint64_t>> numbers;
  for (std::string_view word : words_of(numbers_line)) {
    if (auto number = decimal_of(word)) numbers.push_back(*number);
    if (numbers.size() == 2) break;
  }
  FileStat stat;
  if (!numbers.empty() && numbers[0]) stat.modified = FileTime{*numbers[0], 0};
  if (numbers.size() == 2) stat.size = numbers[1].value_or(0);
  return stat;
}

std::string stat_script(std::string_view path) {
  return fmt::format("p={}; if [ -d \"$p\" ]; then echo d; elif [ -e \"$p\" ]; then echo f; (stat -c '%Y %s' -- \"$p\" "
                     "|| stat -f '%m %z' -- \"$p\") 2>/dev/null; else echo n; fi",
                     shell_quote(path));
}

// The folder of a normalised path: the part before its last "/", or "/".
std::string folder_of(std::string_view normal) {
  const std::size_t slash = normal.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(normal.substr(0, slash));
}

// The bytes go to a new file beside the target (or, where that folder cannot take one, in the
// temporary folder); the target is rewritten in place from it only when it holds all `size`
// bytes, since a dropped connection ends the input just as its normal end does. Signals are
// ignored while the target is rewritten; the new file goes in every case.
std::string write_script(std::string_view path, std::size_t size) {
  const std::string folder = folder_of(normalize_remote_path(path));
  std::string script;
  script += "trap '' PIPE; t=; trap '[ -n \"$t\" ] && rm -f -- \"$t\"' EXIT; trap 'exit 1' HUP INT TERM\n";
  script += "d=" + shell_quote(folder) + "; p=" + shell_quote(path) + "\n";
  script += "mkdir -p -- " + shell_quote(folder) + " || exit 1\n";
  script += "t=$(mktemp \"$d/.velmo-write.XXXXXX\" 2>/dev/null) || t=$(mktemp \"${TMPDIR:-/tmp}/velmo-write.XXXXXX\") "
            "|| { t=; exit 1; }\n";
  script += "cat > \"$t\" || exit 1\n";
  script += "n=$(wc -c < \"$t\") || exit 1\n";
  script += fmt::format("if [ $n -ne {0} ]; then echo \"пришло $n байт из {0}\" >&2; exit 1; fi\n", size);
  script += "trap '' HUP INT TERM\n";
  script += "cat -- \"$t\" > \"$p\"; s=$?; rm -f -- \"$t\"; t=; exit $s";
  return script;
}

}  // namespace remote_io
}  // namespace

std::string remote_resolve_path(std::string_view project, std::string_view home, std::string_view argument) {
  const std::string_view path = trim_unicode(argument);
  if (path.starts_with('/')) return normalize_remote_path(path);
  if (path == "~") return normalize_remote_path(home);
  if (path.starts_with("~/")) return normalize_remote_path(fmt::format("{}/{}", home, path.substr(2)));
  return normalize_remote_path(fmt::format("{}/{}", project, path));
}

bool remote_place_contains(std::string_view project, std::string_view path) {
  const std::string root = normalize_remote_path(project);
  const std::string normal = normalize_remote_path(path);
  if (root == "/" || normal == root) return true;
  return normal.size() > root.size() && normal.starts_with(root) && normal[root.size()] == '/';
}

std::string remote_stat_script(std::string_view path) { return remote_io::stat_script(path); }

std::string remote_write_script(std::string_view path, std::size_t size) { return remote_io::write_script(path, size); }

std::error_code remote_error(std::string message) {
  return {remote_io::remote_category().add(std::move(message)), remote_io::remote_category()};
}

FileStatResult remote_stat(const Ssh& ssh, const RemoteTarget& target, std::string_view path, std::stop_token stop) {
  auto run = remote_exec(std::nullopt, remote_file_limit, ssh, target, remote_io::stat_script(path), std::move(stop));
  if (!run) return std::unexpected(remote_error(std::move(run).error()));
  const std::string out = utf8_lossy(run->out);
  const std::vector<std::string_view> lines = split_lines(out, CarriageReturn::keep);
  const std::string_view first = lines.empty() ? std::string_view() : trim_unicode(lines[0]);
  if (first == "d") return FileStat{.modified = std::nullopt, .size = 0, .is_dir = true};
  if (first == "f") return remote_io::file_stat_of(lines.size() > 1 ? lines[1] : std::string_view());
  if (first == "n") return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  return std::unexpected(
      remote_error(fmt::format("сервер ответил непонятно: {}", clip_text(out + run->err, remote_io::kShownReply))));
}

FileBytesResult remote_read_file(const Ssh& ssh, const RemoteTarget& target, std::string_view path,
                                 std::stop_token stop) {
  auto run = remote_exec(std::nullopt, remote_file_limit, ssh, target, "cat -- " + shell_quote(path), std::move(stop));
  if (!run) return std::unexpected(remote_error(std::move(run).error()));
  if (run->code == 0) return std::move(run->out);
  const std::string said = ascii_lower(run->err);
  if (said.find("no such file") != std::string::npos)
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  if (said.find("is a directory") != std::string::npos)
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  return std::unexpected(remote_error(clip_text(run->err, remote_io::kShownReply)));
}

Status remote_write_file(const Ssh& ssh, const RemoteTarget& target, std::string_view path, std::string_view bytes,
                         std::stop_token stop) {
  const std::string script = remote_io::write_script(path, bytes.size());
  auto run = remote_exec(std::string(bytes), remote_file_limit, ssh, target, script, std::move(stop));
  if (!run) return fail(std::move(run).error());
  if (run->code == 0) return {};
  return fail(fmt::format("не удалось записать {} на сервере: {}", path, clip_text(run->err, remote_io::kShownReply)));
}

RemoteProjectFiles::RemoteProjectFiles(Ssh ssh, RemotePlace place, RemoteCheck check)
    : m_ssh(std::move(ssh)), m_place(std::move(place)), m_check(std::move(check)) {
  m_place.path = m_check.path;
}

std::optional<fs::path> RemoteProjectFiles::resolve(std::string_view argument) const {
  return fs::path(remote_resolve_path(m_place.path, m_check.home, argument));
}

bool RemoteProjectFiles::contains(const fs::path& path) const {
  return remote_place_contains(m_place.path, path.native());
}

rt::Task<FileStatResult> RemoteProjectFiles::stat(fs::path path) const {
  return rt::spawn("remote-stat", [ssh = m_ssh, target = m_place.target, path = std::move(path)](std::stop_token stop) {
    return remote_stat(ssh, target, path.native(), std::move(stop));
  });
}

rt::Task<FileBytesResult> RemoteProjectFiles::read(fs::path path) const {
  return rt::spawn("remote-read", [ssh = m_ssh, target = m_place.target, path = std::move(path)](std::stop_token stop) {
    return remote_read_file(ssh, target, path.native(), std::move(stop));
  });
}

rt::Task<void> RemoteProjectFiles::write(fs::path path, std::string bytes) const {
  return rt::spawn("remote-write", [ssh = m_ssh, target = m_place.target, path = std::move(path),
                                    bytes = std::move(bytes)](std::stop_token stop) {
    return remote_write_file(ssh, target, path.native(), bytes, std::move(stop));
  });
}

}  // namespace velmo::tools
