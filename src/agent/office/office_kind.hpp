// The kind of office document a path names, told by its extension alone.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace velmo::office {

enum class OfficeKind { docx, xlsx, pptx, pdf };

// "docx" for .docx; "xlsx" for .xlsx and .xlsm; "pptx" for .pptx; "pdf" for .pdf (extensions
// compared in small letters); none for anything else, no extension, or one that is not UTF-8.
std::optional<OfficeKind> office_kind(const std::filesystem::path& path);

// The kind as its lower-case token: "docx", "xlsx", "pptx" or "pdf".
std::string_view office_kind_name(OfficeKind kind);

// The kind as messages name it: "DOCX", "XLSX", "PPTX" or "PDF".
std::string_view office_kind_label(OfficeKind kind);

}  // namespace velmo::office
