#include "agent/office/office_edit.hpp"

#include "agent/office/docx_edit.hpp"
#include "agent/office/office_text.hpp"
#include "agent/office/xlsx_cells.hpp"
#include "agent/office/xlsx_text_edit.hpp"

namespace velmo::office {

namespace {

// The document's text for the diff, when it gives any.
std::optional<std::string> document_text(const std::filesystem::path& path, std::string_view bytes) {
  std::optional<Result<std::string>> text = read_office_text(path, bytes);
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

Result<std::string> edited_workbook(const OfficeEditRequest& request) {
  if (request.cells) return edit_xlsx_cells(request.bytes, *request.cells);
  return replace_in_workbook(request.bytes, request.old_string, request.new_string, request.replace_all);
}

}  // namespace

Result<OfficeEditResult> edit_office_document(OfficeEditRequest request) {
  OfficeEditResult result;
  if (request.kind == OfficeKind::xlsx) {
    result.new_bytes = TRY(edited_workbook(request));
    result.old_text = document_text(request.path, request.bytes);
    result.new_text = document_text(request.path, result.new_bytes).value_or(std::string());
  } else {
    if (request.cells) return fail("cells — только для книг Excel (.xlsx); в Word — old_string и new_string");
    WordEdit edit =
        TRY(replace_in_word_document(request.bytes, request.old_string, request.new_string, request.replace_all));
    // A Word document's text is its body's: read from the two body texts at hand, it is what
    // read_office_text gives for the two packages, without inflating them again.
    result.old_text = paragraph_text(edit.old_xml, "w:");
    result.new_text = paragraph_text(edit.new_xml, "w:");
    result.new_bytes = std::move(edit.package);
  }
  result.path = std::move(request.path);
  result.kind = request.kind;
  return result;
}

}  // namespace velmo::office
