// One memory note as a Markdown file with a front matter block: the file as the program writes
// it, the rule for note ids (the files' names), new ids made from titles, and a tolerant reader
// for files written by hand or by other programs.
#pragma once

#include "common/result.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velmo {

struct MemoryNote {
  std::string id;  // the file name without ".md"
  std::string title;
  std::string description;
  std::string type;  // user, feedback, project or reference
  std::string text;  // the body, Markdown
  std::int64_t created = 0;  // seconds since 1970
  std::int64_t updated = 0;  // never less than created
  bool operator==(const MemoryNote&) const = default;
};

// Note ids and the titles that MEMORY.md gives them.
using IndexTitles = std::map<std::string, std::string>;

// 1 to 120 characters, not beginning with ".", not "memory" in any case, no control characters
// and none of / \ : * ? " < > |. Fails with "недопустимый id заметки".
[[nodiscard]] Status check_note_id(std::string_view id);

// The Latin slug of a title (already collapsed): lower case, Cyrillic letters spelt in Latin,
// runs of anything else as one "-", at most 60 bytes, "note" when nothing is left.
std::string note_slug(std::string_view title);

// A free id for a note titled `title` in `notes_dir`: the slug, else the slug with "-2", "-3" …
// (never "memory", whose file name is the index's).
std::string new_note_id(std::string_view title, const std::filesystem::path& notes_dir);

// A front matter value as written: as it is, or as a JSON string literal where a YAML reader
// would take it for something other than that text.
std::string yaml_scalar(std::string_view value);

// "2025-03-07T09:05:00Z"
std::string utc_timestamp(std::int64_t seconds);

// The whole file of a note.
std::string note_file_text(const MemoryNote& note);

// Reads a note file; never fails. `file_time` (seconds since 1970, 0 when unknown) stands in for
// times the file does not give; the title falls back to the index's, then to the id.
MemoryNote read_memory_note(std::string_view id, std::string_view text, const IndexTitles& titles,
                            std::int64_t file_time);

// Seconds since 1970 from a whole number of seconds or a date with an optional time
// ("2023-11-14T22:13:20Z", taken as UTC); nothing when the text is neither.
std::optional<std::int64_t> parse_note_time(std::string_view text);

}  // namespace velmo
