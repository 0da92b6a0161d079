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

Result<std::string> edited_package(const OfficeEditRequest& request) {
  if (request.kind == OfficeKind::xlsx) {
    if (request.cells) return edit_xlsx_cells(request.bytes, *request.cells);
    return replace_in_workbook(request.bytes, request.old_string, request.new_string, request.replace_all);
  }
  if (request.cells) return fail("cells — только для книг Excel (.xlsx); в Word — old_string и new_string");
  return replace_in_word_document(request.bytes, request.old_string, request.new_string, request.replace_all);
}

}  // namespace

Result<OfficeEditResult> edit_office_document(OfficeEditRequest request) {
  std::string new_bytes = TRY(edited_package(request));
  OfficeEditResult result;
  result.old_text = document_text(request.path, request.bytes);
  result.new_text = document_text(request.path, new_bytes).value_or(std::string());
  result.new_bytes = std::move(new_bytes);
  result.path = std::move(request.path);
  result.kind = request.kind;
  return result;
}

}  // namespace velmo::office
