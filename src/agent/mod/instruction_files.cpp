// Reading the project's instruction files at turn start and writing their section of the system
// text within its budget.
#include "agent/mod/instruction_files.hpp"

#include "agent/tools/project_files.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "storage/linked_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

namespace velmo {

namespace fs = std::filesystem;

namespace {

// Order counts: it is the order within a folder, and of two files with the same text the earlier
// name is the one kept.
constexpr std::array<std::string_view, 4> kInstructionNames = {"AGENTS.md", "CLAUDE.md", ".claude/CLAUDE.md",
                                                               "CLAUDE.local.md"};

constexpr std::string_view kSectionHeading =
    "Инструкции проекта — файлы из папки проекта и папок выше. Соблюдай их: они главнее общих привычек, а у "
    "вложенной папки — главнее, чем у внешней.";
constexpr std::string_view kNoRoomNote = "(не поместился — прочитай его сам инструментом Read)";
constexpr std::string_view kContinuationNote =
    "\n… (это начало файла: дальше ещё {} строк — прочитай их сам: Read {} с offset {})";

// Headings and notes are not charged to the budget. With files of 45000, 30000 and 5000 characters
// in short lines, the first is cut to about 40000, the second to about 20000, and the third finds
// less than kLeastRoom and is only named.
constexpr std::size_t kSectionBudget = 60000;  // characters of file text in the whole section
constexpr std::size_t kFileLimit = 40000;      // characters of one file
constexpr std::size_t kLeastRoom = 500;        // below this a file is only named

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The path as a folder: normal, without a trailing separator.
fs::path folder_form(const fs::path& path) {
  // "/a/b/" stays "/a/b/" when normalised and has an empty file name, so its parent "/a/b" is
  // taken; "/" has no relative part and is kept. Without this a home folder written with a
  // trailing slash would not compare equal in instruction_folders.
  fs::path normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

// The text as the section takes it: no byte-order mark, "\n" line ends; none when not UTF-8.
std::optional<std::string> instruction_text(std::string bytes) {
  if (std::string_view(bytes).starts_with(kByteOrderMark)) bytes.erase(0, kByteOrderMark.size());
  if (!is_valid_utf8(bytes)) return std::nullopt;
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Only a carriage return right before a line feed is dropped; a lone one stays: "a\r\nb\rc"
    // becomes "a\nb\rc".
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    text += bytes[i];
  }
  return text;
}

// Lines as an editor counts them: a last line without its line feed counts too.
std::size_t line_count(std::string_view text) {
  // "a\nb" and "a\nb\n" both count 2, an empty text 0.
  const auto feeds = static_cast<std::size_t>(std::ranges::count(text, '\n'));
  return feeds + (!text.empty() && !text.ends_with('\n') ? 1 : 0);
}

// Appends one file under its path and gives the characters it took from the budget.
std::size_t append_instruction_file(std::string& out, const InstructionFile& file, std::size_t budget) {
  const std::string shown = file.path.string();
  out += fmt::format("\n\n## {}\n", shown);
  if (budget < kLeastRoom) {
    out += kNoRoomNote;
    // Nothing is charged, so the files that follow meet the same small budget and are only named
    // too.
    return 0;
  }
  const std::size_t limit = std::min(budget, kFileLimit);
  std::string_view piece = file.text;
  const bool cut = utf8_char_count(file.text) > limit;
  if (cut) {
    piece = utf8_first_chars(file.text, limit);
    // Ending at a line feed lets the note point to a whole line. A first line longer than the
    // limit has no feed to end at: the piece then stops inside it, and the offset below is 1.
    if (const std::size_t feed = piece.rfind('\n'); feed != std::string_view::npos) piece = piece.substr(0, feed + 1);
  }
  out += trim_unicode_end(piece);
  if (cut) {
    const auto feeds = static_cast<std::size_t>(std::ranges::count(piece, '\n'));
    // A file of 1000 lines cut after 700 line feeds gives "300 more lines" and offset 701, the
    // first line not shown.
    out += fmt::format(fmt::runtime(kContinuationNote), line_count(file.text) - feeds, shown, feeds + 1);
  }
  // Counts the piece before its end was trimmed. It is no more than the limit, hence no more than
  // the budget, so the caller's unsigned subtraction cannot wrap.
  return utf8_char_count(piece);
}

}  // namespace

std::vector<fs::path> instruction_folders(const fs::path& root, const fs::path& home) {
  const fs::path stop_at = folder_form(home);
  std::vector<fs::path> folders;
  // With root "/home/u/work/app" and home "/home/u" this collects app, then work, and stops at
  // home; the reversal below puts work first. Outside home the walk ends at "/", which has no
  // relative part.
  for (fs::path folder = folder_form(root); folder != stop_at && folder.has_relative_path();
       folder = folder.parent_path()) {
    folders.push_back(folder);
  }
  std::ranges::reverse(folders);
  return folders;
}

std::vector<InstructionFile> read_instruction_files(const std::vector<fs::path>& folders,
                                                    const InstructionRead& read) {
  std::vector<InstructionFile> files;
  // Compares trimmed texts, so a CLAUDE.md that repeats AGENTS.md but for blank lines at its ends
  // is dropped. It captures the list by reference and so sees files added since.
  auto taken = [&files](std::string_view trimmed) {
    return std::ranges::any_of(files, [&](const InstructionFile& file) { return trim_unicode(file.text) == trimmed; });
  };
  for (const fs::path& folder : folders) {
    for (std::string_view name : kInstructionNames) {
      fs::path path = folder / name;
      std::optional<std::string> bytes = read(path, folder);
      if (!bytes) continue;
      std::optional<std::string> text = instruction_text(std::move(*bytes));
      if (!text) continue;
      // A view into *text: it must not be used once the text is moved into the list below.
      const std::string_view trimmed = trim_unicode(*text);
      if (trimmed.empty() || taken(trimmed)) continue;
      files.push_back({std::move(path), std::move(*text)});
    }
  }
  return files;
}

std::optional<std::string> instruction_section(const std::vector<InstructionFile>& files) {
  if (files.empty()) return std::nullopt;
  std::string out(kSectionHeading);
  std::size_t budget = kSectionBudget;
  // Files spend the budget in list order, outer folders before inner ones.
  for (const InstructionFile& file : files) budget -= append_instruction_file(out, file, budget);
  return out;
}

// The owner must be the user or root, and nobody else may have write permission. Mode 0664 passes
// when the file's group is the user's own and counts as changeable when it is another group; 0666
// counts as changeable whatever the group.
bool others_can_change(uid_t owner, gid_t group, mode_t mode, uid_t uid, gid_t gid) {
  if (owner != uid && owner != 0) return true;
  if ((mode & S_IWOTH) != 0) return true;
  return (mode & S_IWGRP) != 0 && group != gid;
}

std::optional<std::string> read_own_instruction_file(const fs::path& path, const fs::path& folder,
                                                     std::vector<std::string>* notes) {
  // Not blocking: a named pipe in a file's place must not hold the turn's start.
  LinkedOpen opened = open_linked_file(path, folder);
  if (opened.refusal && notes) notes->push_back(link_refusal_note(*opened.refusal));
  if (!opened.file || !*opened.file) return std::nullopt;
  const LinkedFile& file = **opened.file;
  const struct stat& st = file.status;
  // Judges the status that came with the opened file, not a new look at the path, so the answer
  // concerns the file whose descriptor is read next. A file turned down here leaves no note,
  // unlike a refused link.
  if (others_can_change(st.st_uid, st.st_gid, st.st_mode, ::geteuid(), ::getegid())) return std::nullopt;
  StoredFileBytes bytes = read_open_file(file.fd.get(), static_cast<std::size_t>(st.st_size), SIZE_MAX);
  if (!bytes || !*bytes) return std::nullopt;
  return std::move(**bytes);
}

std::optional<std::string> local_project_instructions(const fs::path& root, const fs::path& home,
                                                      std::vector<std::string>* notes) {
  const auto read = [notes](const fs::path& path, const fs::path& folder) {
    return read_own_instruction_file(path, folder, notes);
  };
  return instruction_section(read_instruction_files(instruction_folders(root, home), read));
}

std::optional<std::string> remote_project_instructions(const tools::ProjectFiles& files, std::stop_token stop) {
  const std::optional<fs::path> root = files.resolve(".");
  if (!root) return std::nullopt;
  // The folder is not needed here, as the path goes to the project's own file access. A read that
  // gives no bytes leaves out that file alone.
  const auto read = [&files, &stop](const fs::path& path, const fs::path&) -> std::optional<std::string> {
    tools::FileBytesResult bytes = tools::await_io(files.read(path), stop);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  };
  // A single folder, so at most four files share the budget.
  return instruction_section(read_instruction_files({*root}, read));
}

}  // namespace velmo
