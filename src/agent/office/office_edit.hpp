// The document editor behind the Edit tool: a Word document or a workbook changed in memory,
// either by replacing some text or, in a workbook, by setting cells, with the document's
// text before and after for the change's diff. Nothing here writes a file.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "agent/office/office_kind.hpp"
#include "common/result.hpp"

namespace velmo::office {

// One Edit of a document, owned by the job that runs it.
struct OfficeEditRequest {
  std::optional<nlohmann::json> cells;  // a non-empty object, or none
  std::string bytes;                    // the file's current content
  std::string old_string;
  std::string new_string;
  std::filesystem::path path;  // the resolved file
  OfficeKind kind = OfficeKind::docx;
  bool replace_all = false;
};

// The edited document: the new package and the texts the change's diff compares.
struct OfficeEditResult {
  std::filesystem::path path;
  std::string new_text;                 // the empty text when the new package gives none
  std::optional<std::string> old_text;  // none when the old package gives no text
  std::string new_bytes;
  OfficeKind kind = OfficeKind::docx;
};

// Runs the edit: cells win for a workbook (and are refused for a Word document), otherwise
// old_string → new_string. Pure apart from the memory it uses; fails with the message the Edit
// tool answers.
[[nodiscard]] Result<OfficeEditResult> edit_office_document(OfficeEditRequest request);

}  // namespace velmo::office
