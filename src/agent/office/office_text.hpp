// Office documents as plain text for a model and a person: the text of a Word document, the
// cells of a workbook's sheets, the text of a presentation's slides, the text of a PDF. Pure and
// without state: callers hand in the bytes they read and run it in a blocking job. The text has a
// budget checked while it is read: a document costs memory in proportion to the text it gives.
#pragma once

#include "agent/office/pdf_text.hpp"
#include "common/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::office {

// Rows kept per sheet (rows with at least one non-empty cell).
inline constexpr std::size_t k_max_sheet_rows = 2000;
// The highest column index kept (XFD); cells further right are dropped.
inline constexpr std::uint64_t k_max_column = 16383;
// The most text a document gives, its last line included: as much as the Read tool holds of any
// file. Reading stops there and the text ends with document_cut_note.
inline constexpr std::size_t k_max_text_bytes = 20 * 1024 * 1024;

// The last line of a text that reached its budget of `budget` bytes: "… дальше документ не
// прочитан: его текст больше 20 МБ".
std::string document_cut_note(std::size_t budget);

// The text of the document at `path` (its kind told by the extension alone): none when the path
// names no office document; else the text (UTF-8, possibly empty) or a failure "{path}: {reason}"
// with one of the reasons "файл повреждён или это не документ Office", "в файле нет текста
// документа Word", "в файле нет книги Excel", "в книге нет листов с данными", "в презентации нет
// слайдов", "это не PDF", "PDF не разобрался", "PDF не читается: {}", "в PDF нет текста (похоже
// на скан — текст в картинках)". Damage inside a part keeps what could be read. A PDF is read by
// this program started again (own_pdf_extractor), or by `pdf`; a stop of `stop` kills that child
// and the read fails as the child's kill does. The text is at most `budget` bytes: reading stops
// where the text would pass it, and the text then ends with document_cut_note on a line of its
// own. A shared string is read once however many cells show it, and slides one at a time.
std::optional<Result<std::string>> read_office_text(const std::filesystem::path& path, std::string_view bytes,
                                                    std::stop_token stop = {});
std::optional<Result<std::string>> read_office_text(const std::filesystem::path& path, std::string_view bytes,
                                                    const PdfExtractor& pdf, std::stop_token stop = {},
                                                    std::size_t budget = k_max_text_bytes);

// The plain text of a WordprocessingML ("w:") or DrawingML ("a:") part: paragraphs on lines of
// their own, table rows as "a | b", the paragraphs of one cell on one line, breaks and tabs;
// squeezed (squeeze_blank_lines). An XML error ends the part; what came before it stands. Within
// `budget` as read_office_text says.
std::string paragraph_text(std::string_view xml, std::string_view prefix, std::size_t budget = k_max_text_bytes);

// Lines with trailing white space removed, runs of blank lines cut to one, no white space at
// either end of the whole.
std::string squeeze_blank_lines(std::string_view text);

// A slide part of a presentation: its number and entry name.
struct SlideEntry {
  std::uint32_t number = 0;
  std::string name;
};

// The entries named "ppt/slides/slide{N}.xml" (N decimal, fitting 32 bits, a "+" before it
// allowed), sorted by N and then by name.
std::vector<SlideEntry> slide_entries(const std::vector<std::string>& entry_names);

}  // namespace velmo::office
