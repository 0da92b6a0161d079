// Building the memory text within its budget.
#include "memory/memory_context.hpp"

#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "memory/memory.hpp"

#include <fmt/format.h>

namespace velmo {

namespace {

// Builds the text from the about-me text first and fills what is left of the budget with note
// lines, newest update first. Everything is counted in bytes, the heading and separators included.
constexpr std::size_t kContextBudget = 16384;
constexpr std::string_view kNotesHeading = "Что ты помнишь о пользователе (его заметки):";

// The note's text is preferred and the description stands in when it is blank; both are squeezed
// onto one line.
std::string note_line(const MemoryNote& note) {
  const std::string title = collapse_whitespace(note.title);
  const std::string summary =
      collapse_whitespace(trim_unicode(note.text).empty() ? note.description : note.text);
  if (summary.empty()) return fmt::format("- {}", title);
  return fmt::format("- {}: {}", title, summary);
}

}  // namespace

std::optional<std::string> memory_context(Memory& memory, bool include_notes) {
  std::string about(trim_unicode(read_about_file(memory).value_or("")));
  // Cuts between characters, so the text stays valid UTF-8.
  about.resize(utf8_cut_bytes(about, kContextBudget).size());

  std::vector<MemoryNote> notes;
  if (include_notes) notes = list_notes(memory).value_or(std::vector<MemoryNote>());

  std::string buffer = about.empty() ? std::string() : std::string("\n\n");
  buffer += kNotesHeading;
  bool any_line = false;
  for (const MemoryNote& note : notes) {
    const std::string line = note_line(note);
    // The 1 is the line feed. The first line that does not fit ends the list, even if a shorter
    // one follows.
    if (about.size() + buffer.size() + 1 + line.size() > kContextBudget) break;
    buffer += '\n';
    buffer += line;
    any_line = true;
  }
  // Without a note line the heading is dropped too.
  std::string text = any_line ? about + buffer : about;
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> join_system_parts(const std::optional<std::string>& memory_text,
                                             const std::optional<std::string>& system_text) {
  const std::string_view system = system_text ? trim_unicode(*system_text) : std::string_view();
  if (!memory_text && system.empty()) return std::nullopt;
  if (!memory_text) return std::string(system);
  if (system.empty()) return *memory_text;
  return fmt::format("{}\n\n{}", *memory_text, system);
}

}  // namespace velmo
