/*
 * Turns light Markdown into the parts of a small Word package by building XML strings. docx_body
 * takes the lines in turn, picks the kind of block by the first test that fits and wraps the
 * content in paragraphs or tables; inline_runs splits a line at its marks, and docx_run is where
 * text gets escaped. build_docx sets that body between a fixed head and tail and adds constant
 * parts for styles, content types and relationships. The constants depend on one another: style
 * ids, part names and relationship targets must agree across them and with the code.
 */
#include "agent/office/docx_writer.hpp"

#include "agent/office/table_text.hpp"
#include "agent/office/xml_escape.hpp"
#include "common/lines.hpp"
#include "common/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

namespace velmo::office {

namespace {

// The "xml" default covers only generic XML, so each Word part needs its own override here; a part
// added to build_docx needs one too.
constexpr std::string_view kDocxContentTypes =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/word/document.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
    "<Override PartName=\"/word/styles.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>"
    "</Types>";

// The entry point of the package: a reader follows this relationship from the root to find the
// main document.
constexpr std::string_view kDocxPackageRelationships =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"word/document.xml\"/>"
    "</Relationships>";

// The target is relative to the folder of the document part, so "styles.xml" means
// "word/styles.xml".
constexpr std::string_view kDocxDocumentRelationships =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
    "Target=\"styles.xml\"/>"
    "</Relationships>";

// Leaves "w:document" and "w:body" open for kDocxDocumentTail to close, so whatever goes between
// must be balanced XML.
constexpr std::string_view kDocxDocumentHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";

// A4 portrait with the usual margins.
constexpr std::string_view kDocxDocumentTail =
    "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/>"
    "<w:pgMar w:top=\"1134\" w:right=\"850\" w:bottom=\"1134\" w:left=\"1701\" w:header=\"708\" w:footer=\"708\" "
    "w:gutter=\"0\"/></w:sectPr></w:body></w:document>";

// The ids "Heading1" to "Heading3", "Quote" and "Code" are named as strings in docx_body, so
// renaming one means changing both places. Font sizes are in half-points: 22 is 11 pt.
constexpr std::string_view kDocxStyles =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<w:styles xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">\n"
    "<w:docDefaults><w:rPrDefault><w:rPr>"
    "<w:rFonts w:ascii=\"Calibri\" w:hAnsi=\"Calibri\" w:eastAsia=\"Calibri\" w:cs=\"Calibri\"/>"
    "<w:sz w:val=\"22\"/><w:lang w:val=\"ru-RU\"/></w:rPr></w:rPrDefault>"
    "<w:pPrDefault><w:pPr><w:spacing w:after=\"120\" w:line=\"276\" w:lineRule=\"auto\"/></w:pPr></w:pPrDefault>"
    "</w:docDefaults>\n"
    "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/></w:style>\n"
    "<w:style w:type=\"paragraph\" w:styleId=\"Heading1\"><w:name w:val=\"heading 1\"/><w:basedOn w:val=\"Normal\"/>"
    "<w:next w:val=\"Normal\"/><w:pPr><w:keepNext/><w:spacing w:before=\"360\" w:after=\"120\"/>"
    "<w:outlineLvl w:val=\"0\"/></w:pPr><w:rPr><w:b/><w:sz w:val=\"36\"/></w:rPr></w:style>\n"
    "<w:style w:type=\"paragraph\" w:styleId=\"Heading2\"><w:name w:val=\"heading 2\"/><w:basedOn w:val=\"Normal\"/>"
    "<w:next w:val=\"Normal\"/><w:pPr><w:keepNext/><w:spacing w:before=\"280\" w:after=\"100\"/>"
    "<w:outlineLvl w:val=\"1\"/></w:pPr><w:rPr><w:b/><w:sz w:val=\"30\"/></w:rPr></w:style>\n"
    "<w:style w:type=\"paragraph\" w:styleId=\"Heading3\"><w:name w:val=\"heading 3\"/><w:basedOn w:val=\"Normal\"/>"
    "<w:next w:val=\"Normal\"/><w:pPr><w:keepNext/><w:spacing w:before=\"220\" w:after=\"80\"/>"
    "<w:outlineLvl w:val=\"2\"/></w:pPr><w:rPr><w:b/><w:sz w:val=\"26\"/></w:rPr></w:style>\n"
    "<w:style w:type=\"paragraph\" w:styleId=\"Quote\"><w:name w:val=\"Quote\"/><w:basedOn w:val=\"Normal\"/>"
    "<w:pPr><w:ind w:left=\"567\"/></w:pPr><w:rPr><w:i/><w:color w:val=\"595959\"/></w:rPr></w:style>\n"
    "<w:style w:type=\"paragraph\" w:styleId=\"Code\"><w:name w:val=\"Code\"/><w:basedOn w:val=\"Normal\"/>"
    "<w:pPr><w:spacing w:after=\"0\" w:line=\"240\" w:lineRule=\"auto\"/>"
    "<w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"F2F2F2\"/></w:pPr>"
    "<w:rPr><w:rFonts w:ascii=\"Consolas\" w:hAnsi=\"Consolas\" w:cs=\"Consolas\"/><w:sz w:val=\"20\"/></w:rPr>"
    "</w:style>\n"
    "</w:styles>";

// Repeats the font and shading of the "Code" style as run properties, because inline code sits in
// paragraphs of other styles.
constexpr std::string_view kDocxCodeProperties =
    "<w:rFonts w:ascii=\"Consolas\" w:hAnsi=\"Consolas\" w:cs=\"Consolas\"/>"
    "<w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"F2F2F2\"/>";

constexpr std::string_view kDocxShading = "<w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"F2F2F2\"/>";

// A horizontal rule is an empty paragraph with a bottom border.
constexpr std::string_view kDocxRule =
    "<w:p><w:pPr><w:pBdr><w:bottom w:val=\"single\" w:sz=\"6\" w:color=\"BFBFBF\"/></w:pBdr></w:pPr></w:p>";

// In twentieths of a point. Level 0 is indented 500 and level 2 gets 2 * 400 + 500 = 1300; the
// hanging indent of 300 in docx_paragraph starts the marker that much further left, at 200 for
// level 0.
constexpr int kDocxListIndentBase = 500;
constexpr int kDocxListIndentStep = 400;

// Inline marks in their order of preference at the same position and length.
constexpr std::array<std::string_view, 4> kInlineMarks = {"`", "**", "*", "_"};

// Where each mark next occurs in one line, searched again only once the reading has passed it,
// so that a long line full of marks is read in linear time.
class InlineMarkScanner {
 public:
  explicit InlineMarkScanner(std::string_view text) : m_text(text) {
    for (std::size_t i = 0; i < kInlineMarks.size(); ++i) m_next[i] = text.find(kInlineMarks[i]);
  }

  // The first occurrence of kInlineMarks[i] at or after `from`; `from` never goes back.
  std::size_t next(std::size_t i, std::size_t from) {
    // A mark once found to be absent stays npos and is not searched for again; a stored position
    // still ahead of `from` is reused.
    if (m_next[i] != std::string_view::npos && m_next[i] < from) m_next[i] = m_text.find(kInlineMarks[i], from);
    return m_next[i];
  }

  // The earliest mark at or after `from` (its index in kInlineMarks); at one position the longer
  // mark, then the earlier in kInlineMarks, wins.
  std::optional<std::size_t> first(std::size_t from) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < kInlineMarks.size(); ++i) {
      // Also refreshes m_next[i], so the comparisons with m_next[*best] below use current
      // positions.
      std::size_t at = next(i, from);
      if (at == std::string_view::npos) continue;
      // At "**" the single "*" is found at the same offset, so without the length rule bold could
      // be read as two italic marks.
      if (!best || at < m_next[*best] || (at == m_next[*best] && kInlineMarks[i].size() > kInlineMarks[*best].size()))
        best = i;
    }
    return best;
  }

 private:
  std::string_view m_text;
  std::array<std::size_t, kInlineMarks.size()> m_next{};
};

bool all_ascii_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The heading level (1 to 6) of a trimmed line "### Title", or none.
std::optional<std::size_t> markdown_heading_level(std::string_view t) {
  std::size_t hashes = t.find_first_not_of('#');
  // The space after the hashes is required, so "#tag" stays ordinary text, as do seven hashes or a
  // line of nothing but hashes.
  if (hashes == std::string_view::npos || hashes == 0 || hashes > 6 || t[hashes] != ' ') return std::nullopt;
  return hashes;
}

// A list item: its marker run and its text.
struct MarkdownListItem {
  // Owned, because a number's marker is put together here, while `text` is a view into the source
  // line and must not outlive it.
  std::string marker;
  std::string_view text;
};

std::optional<MarkdownListItem> markdown_list_item(std::string_view t) {
  // The blank is part of each bullet, so "**bold**" and "---" are not taken for list items.
  for (std::string_view bullet : {std::string_view("- "), std::string_view("* "), std::string_view("• ")}) {
    if (t.starts_with(bullet)) return MarkdownListItem{"•\t", t.substr(bullet.size())};
  }
  // "3. Milk" gives the marker "3." with a tab and the text "Milk". In "1.5. x" the part before ".
  // " is "1.5", not all digits, so it is no item. The number is kept as typed, not recounted.
  std::size_t dot = t.find(". ");
  if (dot != std::string_view::npos && all_ascii_digits(t.substr(0, dot)))
    return MarkdownListItem{fmt::format("{}.\t", t.substr(0, dot)), t.substr(dot + 2)};
  return std::nullopt;
}

// Nesting of a list line: half the bytes of white space before its text.
int markdown_list_level(std::string_view line) {
  // Four spaces give level 2 and a single space gives 0 by integer division. A tab is one byte, so
  // it takes two of them to reach level 1.
  return static_cast<int>((line.size() - trim_unicode_start(line).size()) / 2);
}

std::string docx_table_cell(std::string_view text, bool header) {
  std::string properties = header ? fmt::format("<w:tcPr>{}</w:tcPr>", kDocxShading) : std::string();
  std::string runs = inline_runs(text, header ? "<w:b/>" : "");
  // The paragraph is written even for empty text, because a Word table cell must contain at least
  // one.
  return fmt::format("<w:tc>{}{}</w:tc>", properties, docx_paragraph(std::nullopt, std::nullopt, runs));
}

// A table from its block of pipe lines.
std::string docx_table(const std::vector<std::string_view>& block) {
  // The first row counts as a header only when a separator line directly follows it; without one,
  // all rows are plain.
  bool has_header = block.size() >= 2 && is_table_separator(block[1]);
  std::vector<std::vector<std::string>> rows;
  for (std::string_view line : block) {
    // Separator lines are left out wherever they stand in the block, so row 0 of `rows` is the
    // first line holding cells.
    if (!is_table_separator(line)) rows.push_back(split_pipe_row(line));
  }
  // The widest row sets the grid, so no cell is lost; the start value of 1 keeps the grid from
  // being empty when there are no rows.
  std::size_t columns = 1;
  if (!rows.empty()) {
    columns = std::max_element(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
                return a.size() < b.size();
              })->size();
  }
  std::string out =
      "<w:tbl><w:tblPr><w:tblW w:w=\"5000\" w:type=\"pct\"/><w:tblBorders>"
      "<w:top w:val=\"single\" w:sz=\"4\" w:color=\"BFBFBF\"/><w:left w:val=\"single\" w:sz=\"4\" w:color=\"BFBFBF\"/>"
      "<w:bottom w:val=\"single\" w:sz=\"4\" w:color=\"BFBFBF\"/>"
      "<w:right w:val=\"single\" w:sz=\"4\" w:color=\"BFBFBF\"/>"
      "<w:insideH w:val=\"single\" w:sz=\"4\" w:color=\"BFBFBF\"/>"
      "<w:insideV w:val=\"single\" w:sz=\"4\" w:color=\"BFBFBF\"/></w:tblBorders>"
      "<w:tblCellMar><w:left w:w=\"100\" w:type=\"dxa\"/><w:right w:w=\"100\" w:type=\"dxa\"/></w:tblCellMar>"
      "</w:tblPr><w:tblGrid>";
  for (std::size_t i = 0; i < columns; ++i) out += "<w:gridCol/>";
  out += "</w:tblGrid>";
  for (std::size_t r = 0; r < rows.size(); ++r) {
    out += "<w:tr>";
    // Shorter rows are filled up with empty cells: beside a row of three, a row of two gets one
    // more.
    for (std::size_t i = 0; i < columns; ++i)
      out +=
          docx_table_cell(i < rows[r].size() ? std::string_view(rows[r][i]) : std::string_view(), has_header && r == 0);
    out += "</w:tr>";
  }
  out += "</w:tbl>";
  return out;
}

bool is_code_fence(std::string_view line) { return trim_unicode(line).starts_with("```"); }

// The document body: each line, or block of lines, in turn.
std::string docx_body(std::string_view text) {
  // The lines are views into `text`, and so are the table block and list item made from them; all
  // are used up within this call.
  std::vector<std::string_view> lines = split_lines(text, CarriageReturn::drop);
  std::string body;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::string_view t = trim_unicode(line);
    if (t.starts_with("```")) {
      // Stepping past the opening fence also drops a language name written on it. The loop stops
      // on the closing fence, which the outer ++i then passes; an unclosed block runs to the end
      // of the text. Lines go in untrimmed and through docx_run, so indentation and marks stay
      // literal.
      for (++i; i < lines.size() && !is_code_fence(lines[i]); ++i)
        body += docx_paragraph("Code", std::nullopt, docx_run(lines[i], ""));
      continue;
    }
    if (t.starts_with('|')) {
      // The inner loop moves `i` to the last line of the block, so the outer loop continues with
      // the line after the table.
      std::vector<std::string_view> block{line};
      while (i + 1 < lines.size() && trim_unicode(lines[i + 1]).starts_with('|')) block.push_back(lines[++i]);
      body += docx_table(block);
      continue;
    }
    if (std::optional<std::size_t> level = markdown_heading_level(t)) {
      // The style sheet ends at "Heading3", so levels 4 to 6 share it.
      std::string style = fmt::format("Heading{}", std::min<std::size_t>(*level, 3));
      body += docx_paragraph(style, std::nullopt, inline_runs(trim_unicode(t.substr(*level)), ""));
      continue;
    }
    if (std::optional<MarkdownListItem> item = markdown_list_item(t)) {
      std::string runs = docx_run(item->marker, "") + inline_runs(item->text, "");
      // The level is measured on `line`, since `t` has already lost its leading blanks.
      body += docx_paragraph(std::nullopt, markdown_list_level(line) * kDocxListIndentStep + kDocxListIndentBase, runs);
      continue;
    }
    if (t.starts_with('>')) {
      // One ">" is taken off, so a nested quote keeps its remaining ones as text. Each quoted line
      // becomes a paragraph of its own.
      body += docx_paragraph("Quote", std::nullopt, inline_runs(trim_unicode(t.substr(1)), ""));
      continue;
    }
    // Blank lines add nothing to the document; the gaps between paragraphs come from the spacing
    // in the styles.
    if (t.empty()) continue;
    if (t == "---" || t == "***") {
      body += kDocxRule;
      continue;
    }
    // Neighbouring lines are not joined as Markdown would do: each becomes a separate paragraph.
    body += docx_paragraph(std::nullopt, std::nullopt, inline_runs(t, ""));
  }
  return body;
}

}  // namespace

std::string docx_run(std::string_view text, std::string_view properties) {
  // Lets callers pass the possibly empty stretches around marks without checking, and leaves no
  // empty runs behind.
  if (text.empty()) return {};
  std::string wrapped = properties.empty() ? std::string() : fmt::format("<w:rPr>{}</w:rPr>", properties);
  // `text` is escaped here, so callers pass it raw; `properties` goes in as it is and must already
  // be XML. Without "preserve" a reader may drop blanks at a run's edges, and words in
  // neighbouring runs would join.
  return fmt::format("<w:r>{}<w:t xml:space=\"preserve\">{}</w:t></w:r>", wrapped, xml_escape(text));
}

std::string inline_runs(std::string_view text, std::string_view properties) {
  std::string out;
  // Each call has a scanner of its own, because positions are relative to `text` and a nested call
  // gets only the enclosed part.
  InlineMarkScanner marks(text);
  std::size_t at = 0;
  while (at < text.size()) {
    std::optional<std::size_t> mark = marks.first(at);
    if (!mark) {
      out += docx_run(text.substr(at), properties);
      break;
    }
    std::string_view symbol = kInlineMarks[*mark];
    std::size_t open = marks.next(*mark, at);
    std::size_t inner = open + symbol.size();
    // In "a **b** c" `open` is 2, `inner` 4 and `close` 5: "a " goes out plain, "b" bold, and
    // reading resumes at 7. Asking from `inner` moves this mark's stored position on, which is
    // allowed because `at` next becomes `inner` or a place beyond `close`.
    std::size_t close = marks.next(*mark, inner);
    if (close == std::string_view::npos || close == inner) {
      // No closing twin, or nothing between the two: the mark stays text.
      out += docx_run(text.substr(at, inner - at), properties);
      at = inner;
      continue;
    }
    out += docx_run(text.substr(at, open - at), properties);
    std::string_view enclosed = text.substr(inner, close - inner);
    // Code is written as it stands, so marks inside backticks show as characters.
    if (symbol == "`") {
      out += docx_run(enclosed, fmt::format("{}{}", properties, kDocxCodeProperties));
    } else {
      // The recursion passes the properties on, so in "**a *b* c**" the "b" gets both bold and
      // italic.
      out += inline_runs(enclosed, fmt::format("{}{}", properties, symbol == "**" ? "<w:b/>" : "<w:i/>"));
    }
    at = close + symbol.size();
  }
  return out;
}

std::string docx_paragraph(std::optional<std::string_view> style, std::optional<int> left_indent,
                           std::string_view runs) {
  std::string properties;
  // The style has to precede the indent: the schema fixes the order of paragraph properties, with
  // "w:pStyle" first.
  if (style) properties += fmt::format("<w:pStyle w:val=\"{}\"/>", *style);
  if (left_indent) properties += fmt::format("<w:ind w:left=\"{}\" w:hanging=\"300\"/>", *left_indent);
  if (!properties.empty()) properties = fmt::format("<w:pPr>{}</w:pPr>", properties);
  // `runs` is inserted as finished XML, without escaping.
  return fmt::format("<w:p>{}{}</w:p>", properties, runs);
}

PackageParts build_docx(std::string_view text) {
  // The body is passed as an argument and not as part of the format string, so braces in the
  // user's text are harmless to fmt.
  std::string document = fmt::format("{}{}{}", kDocxDocumentHead, docx_body(text), kDocxDocumentTail);
  return {
      {"[Content_Types].xml", std::string(kDocxContentTypes)},
      {"_rels/.rels", std::string(kDocxPackageRelationships)},
      {"word/_rels/document.xml.rels", std::string(kDocxDocumentRelationships)},
      {"word/document.xml", std::move(document)},
      {"word/styles.xml", std::string(kDocxStyles)},
  };
}

}  // namespace velmo::office
