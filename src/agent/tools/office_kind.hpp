// The kind of office document a path names, the office module's under the tools' names, and the
// reading of a document's text for the tools.
#pragma once

#include "agent/office/office_kind.hpp"
#include "agent/office/pdf_text.hpp"
#include "common/result.hpp"

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

namespace velmo::tools {

using office::office_kind;
using office::office_kind_label;
using office::office_kind_name;
using office::OfficeKind;

// The document's text as read_office_text gives it, read as a job of the blocking pool (a PDF
// waits there for its child): none when the path names no document; a job that could not run
// fails with the runtime's text. A stop of `stop` ends the read at once with rt::Cancelled's text:
// a PDF's child is killed, any other read left to end on its own.
std::optional<Result<std::string>> read_document_text(const std::filesystem::path& path, std::string bytes,
                                                      std::stop_token stop = {});
// The same with `pdf` as the PDF child.
std::optional<Result<std::string>> read_document_text(const std::filesystem::path& path, std::string bytes,
                                                      std::stop_token stop, office::PdfExtractor pdf);

}  // namespace velmo::tools
