/*
 * Turns a path's last extension into a document kind, and a kind into fixed text, without opening
 * the file, so a misnamed file still gets its extension's kind.
 */
#include "agent/office/office_kind.hpp"

#include "common/utf8.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace velmo::office {

std::optional<OfficeKind> office_kind(const std::filesystem::path& path) {
  std::string extension = path.extension().native();
  // A file named just ".docx" has an empty extension under std::filesystem's rules, so it gets no
  // kind.
  if (extension.empty() || !is_valid_utf8(extension)) return std::nullopt;
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which non-ASCII bytes can be.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (extension == ".docx") return OfficeKind::docx;
  // "Book.XLSM" becomes ".xlsm" and then xlsx, so its label reads "XLSX".
  if (extension == ".xlsx" || extension == ".xlsm") return OfficeKind::xlsx;
  if (extension == ".pptx") return OfficeKind::pptx;
  if (extension == ".pdf") return OfficeKind::pdf;
  return std::nullopt;
}

std::string_view office_kind_name(OfficeKind kind) {
  switch (kind) {
    case OfficeKind::docx:
      return "docx";
    case OfficeKind::xlsx:
      return "xlsx";
    case OfficeKind::pptx:
      return "pptx";
    case OfficeKind::pdf:
      return "pdf";
  }
  return "";
}

std::string_view office_kind_label(OfficeKind kind) {
  switch (kind) {
    case OfficeKind::docx:
      return "DOCX";
    case OfficeKind::xlsx:
      return "XLSX";
    case OfficeKind::pptx:
      return "PPTX";
    case OfficeKind::pdf:
      return "PDF";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

}  // namespace velmo::office
