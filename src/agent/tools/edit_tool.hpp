// The Edit tool: a piece of a file's text replaced, forgiving what a model's copy of Read's output
// usually gets wrong (CRLF line ends, blanks at line ends, the line numbers). The change is
// prepared like Write's and written by run_write_tool.
#pragma once

#include "agent/tools/write_tool.hpp"
#include "common/result.hpp"

#include <nlohmann/json_fwd.hpp>

namespace velmo::tools {

struct ToolOutput;
class FileStamps;
class ProjectFiles;

// Checks an Edit call's input {"file_path" (or "path"), "old_string", "new_string",
// "replace_all", "cells"}, reads the file and places old_string in it (match_old_string, then
// without Read's line numbers); when nothing matches, fails with the report of the closest place.
// A file not read since its last change may still be edited, but its new stamp is then not
// recorded (remember_stamp false), so a later Write asks for a Read. A Word document or a workbook
// must have been read since its last change; the document editor then rewrites its package in a
// blocking job (text within one paragraph or cell, or a workbook's "cells"), and the change
// carries the new package and the document's text before and after. Every byte outside the
// replaced text of a text file is kept (a byte-order mark too, through new_bytes): a file that is
// not valid UTF-8 is refused rather than rewritten with U+FFFD, and so is one over
// kChangedFileMaxBytes. Blocks on the project's file operations. A stop of `stop` ends a
// document's edit at once with rt::Cancelled's text (the editor's job is left to end on its own).
[[nodiscard]] Result<FileChange> run_edit_tool(const nlohmann::json& input, const ProjectFiles& files,
                                               const FileStamps& stamps, std::stop_token stop = {});

// One Edit call: prepared, then written (with the note, as run_write_tool says); a preparation's
// failure is an error result.
ToolOutput edit_tool_call(const nlohmann::json& input, const ProjectFiles& files, FileStamps& stamps,
                          const ChangeNote* note = nullptr);

}  // namespace velmo::tools
