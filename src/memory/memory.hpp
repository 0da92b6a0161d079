// The memory: the user's about-me text ("CLAUDE.md" in the data directory) and the notes
// ("memory/<id>.md", listed in "memory/MEMORY.md"). Nothing is cached: every operation reads the
// files again; the memory lock serialises the writers and the listing.
#pragma once

#include "common/result.hpp"
#include "datadir/data_dir.hpp"
#include "memory/note_file.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmo {

// The shared state object.
struct Memory {
  explicit Memory(std::filesystem::path data) : data_dir(std::move(data)) {}

  const std::filesystem::path data_dir;  // the data directory itself
  std::mutex mutex;                      // the memory lock: guards the files, no data
};

std::shared_ptr<Memory> make_memory(const VelmoHome& home);

// A note as the page sends it.
struct NoteInput {
  std::optional<std::string> id;  // none, or blank, for a new note
  std::string title;
  std::optional<std::string> description;
  std::optional<std::string> type;
  std::optional<std::string> text;
};

void to_json(nlohmann::json& out, const MemoryNote& note);

std::filesystem::path notes_dir(const Memory& memory);
std::filesystem::path note_path(const Memory& memory, std::string_view id);

// The content of CLAUDE.md; the empty text when there is none. Fails with
// "не удалось прочитать CLAUDE.md: {}". Takes no lock.
[[nodiscard]] Result<std::string> read_about_file(const Memory& memory);

// Writes the about-me text without its trailing white space, with one line feed after it.
// Refuses more than 32768 bytes; fails with "не удалось сохранить CLAUDE.md: {}".
[[nodiscard]] Status save_about_file(Memory& memory, std::string_view text);

// Every readable note, most recently updated first. Takes the memory lock.
[[nodiscard]] Result<std::vector<MemoryNote>> list_notes(Memory& memory);

// The note stored under `id`, when its file can be read.
std::optional<MemoryNote> read_note_by_id(const Memory& memory, std::string_view id);

// Checks the input, writes the note file and its line in the index; the saved note. `now` is in
// seconds since 1970.
[[nodiscard]] Result<MemoryNote> memory_save_note(Memory& memory, const NoteInput& input, std::int64_t now);

// Removes the note file and its index lines.
[[nodiscard]] Status memory_delete_note(Memory& memory, std::string_view id);

// "- [title](id.md) — description"
std::string memory_index_line(const MemoryNote& note);

// The id and title of an index entry line; nothing for any other line.
std::optional<std::pair<std::string, std::string>> parse_memory_index_line(std::string_view line);

}  // namespace velmo
