// The memory notes' files: about-me, notes and their index.
#include "memory/memory.hpp"

#include "common/lines.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "storage/storage.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <system_error>

namespace velmo {

namespace fs = std::filesystem;

namespace {

// Stores each note as a file of its own and keeps one line per note in a Markdown index. Saving
// checks the input, writes the note file and then its index line; deleting goes through the same
// two places in the same order. Listing trusts the note files and asks the index only for titles.
// The internal helpers take no lock: the public functions that write or list lock `memory.mutex`
// once and call them, because the mutex must not be locked twice by one thread.
constexpr std::size_t kMaxTitleChars = 200;
// Title and description are limited in characters, the note text and the about-me text in bytes.
constexpr std::size_t kMaxDescriptionChars = 300;
constexpr std::size_t kMaxNoteBytes = 32768;
constexpr std::size_t kMaxAboutBytes = 32768;

using IndexLines = std::vector<std::string>;

// The index lies among the notes, which is why `check_note_id` refuses the id "memory".
fs::path index_path(const Memory& memory) { return notes_dir(memory) / "MEMORY.md"; }

// A stored text file: none when missing; the system's error, or a complaint about its bytes.
Result<std::optional<std::string>> read_text(const fs::path& path, FinalLink link = FinalLink::follow) {
  auto bytes = read_stored_file(path, kStateFileMaxBytes, link);
  if (!bytes) return fail(io_error_text(bytes.error()));
  if (*bytes && !is_valid_utf8(**bytes)) return fail("файл не в кодировке UTF-8");
  return std::move(*bytes);
}

// The index's lines (a CR before each LF dropped); none when there is no index.
Result<std::optional<IndexLines>> read_memory_index(const Memory& memory) {
  auto text = read_text(index_path(memory));
  if (!text) return fail(fmt::format("не удалось прочитать MEMORY.md: {}", text.error()));
  // A missing index and an empty one differ: only the missing one makes `update_index` rebuild it
  // from the notes.
  if (!*text) return std::optional<IndexLines>();
  IndexLines lines;
  for (std::string_view line : split_lines(**text, CarriageReturn::drop)) lines.emplace_back(line);
  return std::optional<IndexLines>(std::move(lines));
}

// Each line gets a plain LF, so an index with CRLF endings is turned to LF at the first change.
Status save_memory_index(const Memory& memory, const IndexLines& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += line;
    text += '\n';
  }
  auto written = atomic_write(index_path(memory), text, true);
  if (!written) return fail(fmt::format("не удалось сохранить MEMORY.md: {}", io_error_text(written.error())));
  return {};
}

// Titles from here are only a fallback, so an unreadable index gives an empty map and no error. Of
// two lines for one id the later wins.
IndexTitles index_titles(const Memory& memory) {
  IndexTitles titles;
  auto lines = read_memory_index(memory);
  if (!lines || !*lines) return titles;
  for (const std::string& line : **lines) {
    if (auto entry = parse_memory_index_line(line)) titles[entry->first] = std::move(entry->second);
  }
  return titles;
}

std::int64_t modified_seconds(const fs::directory_entry& entry) {
  std::error_code error;
  auto time = entry.last_write_time(error);
  if (error) return 0;
  auto system = std::chrono::file_clock::to_sys(time);
  // Rounds down, also before 1970: half a second before the epoch gives -1.
  return std::chrono::floor<std::chrono::seconds>(system.time_since_epoch()).count();
}

// The notes of the memory folder; the caller holds the memory lock.
Result<std::vector<MemoryNote>> list_memory_notes(const Memory& memory) {
  std::error_code error;
  fs::directory_iterator entries(notes_dir(memory), error);
  // Without a folder there are simply no notes yet.
  if (error == std::errc::no_such_file_or_directory) return std::vector<MemoryNote>();
  if (error) return fail(fmt::format("не удалось прочитать папку памяти: {}", io_error_text(error)));

  // Read once here, so that the index is not parsed again for each note.
  const IndexTitles titles = index_titles(memory);
  std::vector<MemoryNote> notes;
  for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
    // A failure while walking the folder ends the listing with the notes read so far.
    if (error) break;
    const fs::directory_entry& entry = *it;
    const std::string name = utf8_lossy(entry.path().filename().native());
    if (!name.ends_with(".md")) continue;
    const std::string id = name.substr(0, name.size() - 3);
    // Drops MEMORY.md itself and files whose names could not be handed back as an id for saving or
    // deleting.
    if (!check_note_id(id)) continue;
    std::error_code kind_error;
    // `is_regular_file` follows links, so links are tested separately; the read below refuses them
    // again in case the entry changes in between.
    if (!entry.is_regular_file(kind_error) || entry.is_symlink(kind_error) || kind_error) continue;
    auto text = read_text(entry.path(), FinalLink::no_follow);
    // One unreadable note is left out and does not spoil the whole list.
    if (!text || !*text) continue;
    notes.push_back(read_memory_note(id, **text, titles, modified_seconds(entry)));
  }
  // Newest update first, then newest creation; the id settles the rest, so equal times still give
  // a stable order.
  std::sort(notes.begin(), notes.end(), [](const MemoryNote& a, const MemoryNote& b) {
    if (a.updated != b.updated) return a.updated > b.updated;
    if (a.created != b.created) return a.created > b.created;
    return a.id < b.id;
  });
  return notes;
}

// A note with its fields checked and normalised, before any file is touched.
Result<MemoryNote> checked_note(const NoteInput& input) {
  MemoryNote note;
  // Title and description must fit on one line each, in the front matter and in the index, so line
  // breaks become spaces. A title of nothing but white space ends up with 0 characters and is
  // refused.
  note.title = collapse_whitespace(input.title);
  const std::size_t title_chars = utf8_char_count(note.title);
  if (title_chars == 0 || title_chars > kMaxTitleChars) return fail("название заметки — от 1 до 200 символов");
  note.description = collapse_whitespace(input.description.value_or(""));
  if (utf8_char_count(note.description) > kMaxDescriptionChars) {
    return fail("описание заметки — не длиннее 300 символов");
  }
  note.type = std::string(trim_unicode(input.type.value_or("")));
  if (note.type.empty()) note.type = "user";
  if (note.type != "user" && note.type != "feedback" && note.type != "project" && note.type != "reference") {
    return fail("тип заметки — user, feedback, project или reference");
  }
  note.text = std::string(trim_unicode(input.text.value_or("")));
  // Measured after trimming, so surrounding white space does not count against the limit.
  if (note.text.size() > kMaxNoteBytes) return fail("заметка — не больше 32 КБ");
  return note;
}

// The caller holds the memory lock and has already written the note file. Without an index a new
// one is built from all notes on disk, this one included; otherwise only this note's line changes,
// and headings or other lines of the user stay in place.
Status update_index(const Memory& memory, const MemoryNote& note) {
  auto index = TRY(read_memory_index(memory));
  if (!index) {
    auto notes = TRY(list_memory_notes(memory));
    // Oldest first, as later notes are appended at the end.
    std::sort(notes.begin(), notes.end(), [](const MemoryNote& a, const MemoryNote& b) {
      return a.created != b.created ? a.created < b.created : a.id < b.id;
    });
    IndexLines lines;
    for (const MemoryNote& each : notes) lines.push_back(memory_index_line(each));
    return save_memory_index(memory, lines);
  }
  IndexLines& lines = *index;
  auto reads_as_note = [&](const std::string& line) {
    auto entry = parse_memory_index_line(line);
    return entry && entry->first == note.id;
  };
  // The first line of the note is replaced where it stands, keeping the order of the index;
  // further lines with the same id are dropped.
  auto first = std::find_if(lines.begin(), lines.end(), reads_as_note);
  if (first != lines.end()) {
    *first = memory_index_line(note);
    lines.erase(std::remove_if(std::next(first), lines.end(), reads_as_note), lines.end());
  } else {
    while (!lines.empty() && trim_unicode(lines.back()).empty()) lines.pop_back();
    lines.push_back(memory_index_line(note));
  }
  return save_memory_index(memory, lines);
}

// Names with other characters, such as spaces or Cyrillic letters, are put in angle brackets by
// `memory_index_line`: "my note" gives "<my note.md>".
bool is_plain_file_reference(std::string_view id) {
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

}  // namespace

std::shared_ptr<Memory> make_memory(const VelmoHome& home) { return std::make_shared<Memory>(home.data_dir); }

// The JSON library finds this by the argument's type, also for each element of a vector of notes.
// Times go out as whole seconds since 1970.
void to_json(nlohmann::json& out, const MemoryNote& note) {
  out = nlohmann::json{{"id", note.id},
                       {"title", note.title},
                       {"description", note.description},
                       {"type", note.type},
                       {"text", note.text},
                       {"createdAt", note.created},
                       {"updatedAt", note.updated}};
}

fs::path notes_dir(const Memory& memory) { return memory.data_dir / "memory"; }

// The id goes into the path unchanged, so it must have passed `check_note_id`: a "/" in it would
// lead to another folder.
fs::path note_path(const Memory& memory, std::string_view id) { return notes_dir(memory) / fmt::format("{}.md", id); }

Result<std::string> read_about_file(const Memory& memory) {
  auto text = read_text(memory.data_dir / "CLAUDE.md");
  if (!text) return fail(fmt::format("не удалось прочитать CLAUDE.md: {}", text.error()));
  return text->value_or("");
}

Status save_about_file(Memory& memory, std::string_view text) {
  // The size is taken before trimming, so trailing white space counts here, unlike in a note.
  if (text.size() > kMaxAboutBytes) return fail("«О себе» — не больше 32 КБ");
  std::lock_guard lock(memory.mutex);
  // Blank text leaves an empty file; the file is not removed.
  std::string content(trim_unicode_end(text));
  if (!content.empty()) content += '\n';
  auto written = atomic_write(memory.data_dir / "CLAUDE.md", content, true);
  if (!written) return fail(fmt::format("не удалось сохранить CLAUDE.md: {}", io_error_text(written.error())));
  return {};
}

// Must not be called with the memory lock held, as it locks the mutex itself.
Result<std::vector<MemoryNote>> list_notes(Memory& memory) {
  std::lock_guard lock(memory.mutex);
  return list_memory_notes(memory);
}

// Takes no lock, so `memory_save_note` can call it while holding one. A missing file and a failed
// read both give nothing.
std::optional<MemoryNote> read_note_by_id(const Memory& memory, std::string_view id) {
  const fs::path path = note_path(memory, id);
  auto text = read_text(path);
  if (!text || !*text) return std::nullopt;
  std::error_code error;
  auto entry = fs::directory_entry(path, error);
  return read_memory_note(id, **text, index_titles(memory), error ? 0 : modified_seconds(entry));
}

Result<MemoryNote> memory_save_note(Memory& memory, const NoteInput& input, std::int64_t now) {
  // The fields are checked before the lock is taken, so bad input neither waits nor touches a
  // file.
  MemoryNote note = TRY(checked_note(input));
  std::lock_guard lock(memory.mutex);
  const std::string given_id(trim_unicode(input.id.value_or("")));
  if (!given_id.empty()) {
    TRY(check_note_id(given_id));
    note.id = given_id;
    auto stored = read_note_by_id(memory, given_id);
    // An edit keeps the stored creation time. An id without a readable file starts a note under
    // that id, created now.
    note.created = stored ? stored->created : now;
  } else {
    // The search for a free name runs under the lock that also covers the write, so two saves in
    // this process cannot pick the same id.
    note.id = new_note_id(note.title, notes_dir(memory));
    note.created = now;
  }
  // Keeps `updated` from lying before `created` when the clock was set back: created 200 and now
  // 100 give updated 200.
  note.updated = std::max(now, note.created);

  // The file comes before the index, because a rebuild in `update_index` lists the notes on disk
  // and has to find this one.
  auto written = atomic_write(note_path(memory, note.id), note_file_text(note), true);
  if (!written) return fail(fmt::format("не удалось сохранить заметку: {}", io_error_text(written.error())));
  TRY(update_index(memory, note));
  return note;
}

Status memory_delete_note(Memory& memory, std::string_view id) {
  TRY(check_note_id(id));
  std::lock_guard lock(memory.mutex);
  std::error_code error;
  fs::remove(note_path(memory, id), error);
  // A file that is already gone counts as deleted, so its leftover index lines are still cleared
  // below.
  if (error && error != std::errc::no_such_file_or_directory) {
    return fail(fmt::format("не удалось удалить заметку: {}", io_error_text(error)));
  }
  auto index = TRY(read_memory_index(memory));
  if (!index) return {};
  const std::size_t before = index->size();
  std::erase_if(*index, [&](const std::string& line) {
    auto entry = parse_memory_index_line(line);
    return entry && entry->first == id;
  });
  // No line named the note, so the index is not rewritten.
  if (index->size() == before) return {};
  return save_memory_index(memory, *index);
}

// Brackets and backslashes in the title are escaped so that `parse_memory_index_line` finds the
// real end of it: "a[1]" is written as "a\[1\]".
std::string memory_index_line(const MemoryNote& note) {
  std::string title;
  for (char c : note.title) {
    if (c == '\\' || c == '[' || c == ']') title += '\\';
    title += c;
  }
  const std::string file =
      is_plain_file_reference(note.id) ? fmt::format("{}.md", note.id) : fmt::format("<{}.md>", note.id);
  if (note.description.empty()) return fmt::format("- [{}]({})", title, file);
  return fmt::format("- [{}]({}) — {}", title, file, note.description);
}

// Undoes `memory_index_line`: "- [a\[1\]](<b (c).md>) — d" gives the id "b (c)" and the title
// "a[1]". Whatever follows the closing parenthesis is ignored, so the description is not checked.
std::optional<std::pair<std::string, std::string>> parse_memory_index_line(std::string_view line) {
  std::string_view rest = trim_unicode_start(line);
  if (!rest.starts_with("- [")) return std::nullopt;
  rest.remove_prefix(3);
  std::string title;
  bool closed = false;
  std::size_t at = 0;
  for (; at < rest.size(); ++at) {
    // A backslash takes the next character as it is, so an escaped "]" does not end the title.
    if (rest[at] == '\\' && at + 1 < rest.size()) {
      title += rest[++at];
      continue;
    }
    if (rest[at] == ']') {
      closed = true;
      break;
    }
    title += rest[at];
  }
  if (!closed) return std::nullopt;
  rest.remove_prefix(at + 1);
  if (!rest.starts_with('(')) return std::nullopt;
  // An id that needs angle brackets may hold ")" itself: such a target ends at ">)".
  std::size_t close = rest.starts_with("(<") ? rest.find(">)") : std::string_view::npos;
  // The match lies on ">", so one step further both branches leave `close` on the ")".
  if (close != std::string_view::npos) ++close;
  else close = rest.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view target = rest.substr(1, close - 1);
  if (target.starts_with('<')) target.remove_prefix(1);
  if (target.ends_with('>')) target.remove_suffix(1);
  // Links to anything but a ".md" file are not entries, and the callers leave such lines alone.
  if (!target.ends_with(".md")) return std::nullopt;
  target.remove_suffix(3);
  return std::pair{std::string(target), std::move(title)};
}

}  // namespace velmo
