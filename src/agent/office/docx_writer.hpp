// A minimal Word document built from light Markdown: headings, lists, quotes, code blocks, rules,
// pipe tables and inline bold, italic and code. Pure functions of their input.
#pragma once

#include "agent/office/package.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace velmo::office {

// The five parts of the document for `text`, in archive order: "[Content_Types].xml",
// "_rels/.rels", "word/_rels/document.xml.rels", "word/document.xml", "word/styles.xml". Every
// text gives a document.
PackageParts build_docx(std::string_view text);

// One run holding `text` with the run properties `properties` ("<w:b/>", or empty), or the empty
// text for an empty `text`.
std::string docx_run(std::string_view text, std::string_view properties);

// The runs of one line with its marks applied: `code`, **bold**, *italic* and _italic_, nested
// marks adding their properties after `properties`. A mark without its closing twin stays text.
std::string inline_runs(std::string_view text, std::string_view properties);

// One paragraph with an optional style id and an optional left indent (in twentieths of a point,
// with a hanging indent of 300) around `runs`.
std::string docx_paragraph(std::optional<std::string_view> style, std::optional<int> left_indent,
                           std::string_view runs);

}  // namespace velmo::office
