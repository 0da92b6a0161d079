// The Write tool: a file created or replaced whole, in two steps that Edit shares: the change
// prepared and checked (also for the preview a permission request shows), then written.
#pragma once

#include "agent/tools/office_kind.hpp"
#include "common/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velmo::tools {

struct ToolOutput;
class FileStamps;
class ProjectFiles;
struct ChangeNote;

// The largest old content kept to undo a change.
inline constexpr std::uint64_t kUndoMaxBytes = 262'144;

// The largest file that Write and Edit change.
inline constexpr std::uint64_t kChangedFileMaxBytes = std::uint64_t{256} << 20;

// A file's text before and after a change.
struct FileChange {
  std::filesystem::path path;            // resolved, absolute
  std::string new_text;                  // the text after the change
  std::optional<std::string> old_text;   // none for a new file (or a document whose text could not be read)
  std::optional<std::string> old_bytes;  // the file's content before the change, as it was on disk
  std::optional<std::string> new_bytes;  // the finished content, when it is not new_text itself
  std::optional<OfficeKind> kind;        // "docx" or "xlsx" for such a document
  bool existed = false;                  // the file was there: a change without old text is not a creation then
  bool remember_stamp = true;            // record the new modification time after the write
};

// The refusal of a PowerPoint or PDF file by Write and Edit: such a file is not written as text.
std::string not_text_document(const std::filesystem::path& path, OfficeKind kind);

// Checks a Write call's input {"file_path" (or "path"), "content"} and reads the file: its text
// now (a Word or Excel file's extracted text, none when it cannot be read), the read-before-write
// rule for an existing file, CRLF line ends of a text file kept. Fails with the message the model
// reads. Blocks on the project's file operations; a stop of `stop` while a document's text is read
// fails with rt::Cancelled's text.
[[nodiscard]] Result<FileChange> prepare_write_change(const nlohmann::json& input, const ProjectFiles& files,
                                                      const FileStamps& stamps, std::stop_token stop = {});

// Fails with "файл больше 256 МБ — правьте его другим способом" when `size` is over
// kChangedFileMaxBytes.
[[nodiscard]] Status check_changed_file_size(std::uint64_t size);

// Writes the change: the changed-file summary as meta, the file written through the project, its
// new stamp, and "Создан файл" / "Изменён файл" with an excerpt of the new text around the first
// changed line. A Word or Excel change without bytes of its own is written as the document built
// from its text (an .xlsm as a macro-enabled workbook); when that cannot be packed, nothing is
// written. A failed write is an error result without meta.
// With a note, a change that can be undone (a local project's file inside the project folder, not
// a document, whose old content is at most kUndoMaxBytes) is first appended to the chat's change
// record under the call's id, the file's old bytes with it, and meta "undo" is {"before": the old
// text or null, "afterHash": sha256_hex of the new text}; otherwise, or when the record cannot be
// written, "undo" is null. A write that then fails marks its entry as not made.
ToolOutput run_write_tool(FileChange change, const ProjectFiles& files, FileStamps& stamps,
                          const ChangeNote* note = nullptr);

// One Write call: prepared, then written; a preparation's failure is an error result.
ToolOutput write_tool_call(const nlohmann::json& input, const ProjectFiles& files, FileStamps& stamps,
                           const ChangeNote* note = nullptr);

}  // namespace velmo::tools
