/*
 * Reads worksheet XML into rows and cells that remember their offsets in the text, and turns cell
 * changes back into text by splicing replacements into the original string. Shared strings,
 * relationships and the sheet list supply what is needed to find a sheet part and show its cells.
 * Every offset refers to the exact text given to read_sheet_cells, so edits must be collected
 * against that text and applied to it together. The readers pull events from an XmlReader and stop
 * at its first error, keeping what came before; check_edited_xml reports such an error instead.
 */
#include "agent/office/sheet_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "agent/office/package.hpp"
#include "agent/office/xml_escape.hpp"
#include "agent/office/xml_reader.hpp"
#include "common/ascii.hpp"
#include "common/unicode.hpp"

namespace velmo::office {

namespace {

constexpr std::uint32_t kMaxColumn = 16384;
constexpr std::uint32_t kMaxRow = 1048576;

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

// There is no zero digit in this numbering, hence the column - 1 in both steps. For 28, 27 % 26 =
// 1 gives "B" and 27 / 26 = 1 leaves one more round, which gives "A"; the letters come out last
// first and are reversed to "AB".
std::string column_letters(std::uint32_t column) {
  std::string letters;
  while (column > 0) {
    letters.push_back(static_cast<char>('A' + (column - 1) % 26));
    column = (column - 1) / 26;
  }
  std::reverse(letters.begin(), letters.end());
  return letters;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_cell_ref(std::string_view text) {
  std::string ref;
  for (char c : trim_unicode(text))
    if (c != '$') ref.push_back(c);
  std::size_t letters = 0;
  while (letters < ref.size() && is_ascii_letter(ref[letters])) ++letters;
  if (letters < 1 || letters > 3 || letters == ref.size()) return std::nullopt;
  std::uint32_t column = 0;
  for (std::size_t i = 0; i < letters; ++i)
    column = column * 26 + static_cast<std::uint32_t>(ascii_upper(ref[i]) - 'A' + 1);
  std::uint64_t row = 0;
  for (std::size_t i = letters; i < ref.size(); ++i) {
    char c = ref[i];
    if (c < '0' || c > '9') return std::nullopt;
    row = row * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so a long digit run is refused while the 64-bit sum is still far
    // from overflowing.
    if (row > UINT32_MAX) return std::nullopt;
  }
  // Three letters reach past the last column: "XFD" is 24 * 676 + 6 * 26 + 4 = 16384, while "XFE"
  // gives 16385 and is refused. A row of 0 is refused here too.
  if (column < 1 || column > kMaxColumn || row < 1 || row > kMaxRow) return std::nullopt;
  return std::pair{column, static_cast<std::uint32_t>(row)};
}

// Text is written inline, so storing it needs no new entry in the shared-string table. A number's
// text goes in as it is, so the caller must pass text that needs no escaping.
std::string cell_xml(std::uint32_t column, std::uint32_t row, const std::optional<std::string>& style,
                     const CellValue& value) {
  std::string address = fmt::format("{}{}", column_letters(column), row);
  std::string style_attribute = style ? fmt::format(" s=\"{}\"", xml_escape(*style)) : std::string();
  switch (value.kind) {
    case CellValue::Kind::number:
      return fmt::format("<c r=\"{}\"{}><v>{}</v></c>", address, style_attribute, value.text);
    case CellValue::Kind::boolean:
      return fmt::format("<c r=\"{}\"{} t=\"b\"><v>{}</v></c>", address, style_attribute, value.flag ? "1" : "0");
    case CellValue::Kind::text:
      return fmt::format("<c r=\"{}\"{} t=\"inlineStr\"><is><t xml:space=\"preserve\">{}</t></is></c>", address,
                         style_attribute, xml_escape(value.text));
    case CellValue::Kind::formula:
      return fmt::format("<c r=\"{}\"{}><f>{}</f></c>", address, style_attribute, xml_escape(value.text));
    case CellValue::Kind::empty:
      break;
  }
  // An emptied cell stays as a bare element only to keep its style; without one, the empty result
  // makes the edit delete the cell.
  if (!style) return {};
  return fmt::format("<c r=\"{}\"{}/>", address, style_attribute);
}

std::string apply_part_edits(std::string_view text, std::vector<PartEdit> edits) {
  // Edits with the same start and end come out in the reverse of their list order, because the
  // stable sort keeps that order and the loop below walks backwards. Several pieces meant for one
  // place should therefore be joined into one edit.
  std::stable_sort(edits.begin(), edits.end(), [](const PartEdit& a, const PartEdit& b) {
    return a.start != b.start ? a.start > b.start : a.end > b.end;
  });
  // Built front to back from the sorted list read in reverse, so the text is copied once.
  std::string out;
  std::size_t grown = text.size();
  for (const PartEdit& edit : edits) grown += edit.replacement.size();
  out.reserve(grown);
  std::size_t at = 0;
  for (auto it = edits.rbegin(); it != edits.rend(); ++it) {
    std::size_t start = std::min(it->start, text.size());
    std::size_t end = std::clamp(it->end, start, text.size());
    // With "abcdef", an edit of 1..3 to "X" and an insertion of "Y" at 3 write "a", "X" and "Y",
    // and the tail makes it "aXYdef". An edit that starts inside a range already replaced copies
    // nothing here, so no source text is repeated.
    if (start >= at) out.append(text.substr(at, start - at));
    out.append(it->replacement);
    at = std::max(at, end);
  }
  if (at < text.size()) out.append(text.substr(at));
  return out;
}

namespace {

bool opens(const XmlEvent& event) {
  return event.kind == XmlEventKind::start_tag || event.kind == XmlEventKind::empty_element;
}

bool finished(const XmlEvent& event) {
  return event.kind == XmlEventKind::end_of_file || event.kind == XmlEventKind::error;
}

// An unsigned 32-bit decimal number with an optional leading "+"; none otherwise.
std::optional<std::uint32_t> read_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// A non-negative decimal index with an optional leading "+", of any size that fits memory.
std::optional<std::size_t> read_index(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // The value saturates instead of wrapping round, so a huge index stays larger than the size of
    // any table and cannot turn into a valid small one.
    if (value > (SIZE_MAX - 9) / 10) return SIZE_MAX;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value;
}

}  // namespace

// A string may be split over several "t" elements; those inside one "si" are joined, so "ab" and
// "cd" are stored as "abcd". Text outside "t" is skipped, and an entry still open when the reading
// stops is dropped.
std::vector<std::string> read_shared_strings(std::string_view xml) {
  std::vector<std::string> table;
  std::optional<std::string> entry;
  bool collecting = false;
  XmlReader events(xml);
  for (;;) {
    XmlEvent event = events.next();
    switch (event.kind) {
      case XmlEventKind::start_tag:
        if (event.name == "si")
          entry.emplace();
        else if (event.name == "t" && entry)
          collecting = true;
        break;
      case XmlEventKind::end_tag:
        if (event.name == "t")
          collecting = false;
        else if (event.name == "si" && entry) {
          table.push_back(std::move(*entry));
          entry.reset();
        }
        break;
      case XmlEventKind::empty_element:
        // An empty entry still takes its place in the table, since cells name strings by position
        // and a gap would shift every later one.
        if (event.name == "si") table.emplace_back();
        break;
      case XmlEventKind::text:
        if (collecting && entry) append_xml_text(*entry, event.text);
        break;
      case XmlEventKind::reference:
        if (collecting && entry) *entry += resolve_xml_reference(event.name);
        break;
      case XmlEventKind::end_of_file:
      case XmlEventKind::error:
        return table;
    }
  }
}

std::map<std::string, std::string> read_relationships(std::string_view xml) {
  std::map<std::string, std::string> targets;
  XmlReader events(xml);
  for (XmlEvent event = events.next(); !finished(event); event = events.next()) {
    if (!opens(event) || event.name != "Relationship") continue;
    auto id = xml_attribute(event.tag, "Id");
    auto target = xml_attribute(event.tag, "Target");
    if (id && target) targets[*id] = *target;
  }
  return targets;
}

// Sheets lacking a name, an id or a matching relationship are left out. Success means at least one
// sheet, so callers can take the first element without a check.
Result<std::vector<SheetEntry>> list_sheets(OfficePackage& package) {
  auto workbook = read_package_part(package, "xl/workbook.xml");
  if (!workbook) return fail(std::string("в файле нет книги Excel"));
  std::map<std::string, std::string> targets;
  if (auto rels = read_package_part(package, "xl/_rels/workbook.xml.rels")) targets = read_relationships(*rels);
  std::vector<SheetEntry> sheets;
  XmlReader events(*workbook);
  for (XmlEvent event = events.next(); !finished(event); event = events.next()) {
    if (!opens(event) || event.name != "sheet") continue;
    auto name = xml_attribute(event.tag, "name");
    auto id = xml_attribute(event.tag, "r:id");
    if (!name || !id) continue;
    auto target = targets.find(*id);
    if (target == targets.end()) continue;
    std::string_view path = target->second;
    std::string part;
    // A target with a leading slash counts from the package root, any other from the "xl" folder:
    // "/xl/worksheets/sheet1.xml" and "worksheets/sheet1.xml" give the same part name.
    if (path.starts_with('/')) {
      part = path.substr(1);
    } else {
      while (path.starts_with("./")) path.remove_prefix(2);
      part = fmt::format("xl/{}", path);
    }
    sheets.push_back({std::move(*name), std::move(part)});
  }
  if (sheets.empty()) return fail(std::string("в книге нет листов"));
  return sheets;
}

namespace {

// The state of one pass of read_sheet_cells.
class SheetReader {
 public:
  SheetReader(std::string_view xml, const std::vector<std::string>& shared, const std::set<std::uint32_t>* rows)
      : m_events(xml), m_shared(shared), m_rows_with_cells(rows) {}

  SheetCells read() {
    for (XmlEvent event = m_events.next(); !finished(event); event = m_events.next()) take(event);
    return std::move(m_sheet);
  }

 private:
  // Routes one event by element name: rows and cells are opened and closed, the m_in flags record
  // which element encloses the text, and text and references go wherever collecting points.
  void take(const XmlEvent& event) {
    using Kind = XmlEventKind;
    bool start = event.kind == Kind::start_tag, empty = event.kind == Kind::empty_element,
         end = event.kind == Kind::end_tag;
    if ((start || empty) && event.name == "row") return open_row(event);
    if (end && event.name == "row") {
      if (!m_sheet.rows.empty()) m_sheet.rows.back().content_end = event.begin;
      return;
    }
    if ((start || empty) && event.name == "c") return open_cell(event);
    if (end && event.name == "c") return close_cell(event);
    if (event.name == "v" && (start || end || empty)) {
      m_in_v = start;
      return;
    }
    if (event.name == "t" && (start || end || empty)) {
      m_in_t = start;
      return;
    }
    if (event.name == "f" && (start || empty)) {
      if (!m_cell) return;
      // Set even for an "f" without text, so the cell still counts as holding a formula when the
      // formula's text stands in another cell.
      m_cell->formula.emplace();
      m_cell->formula_master = xml_attribute(event.tag, "ref").has_value();
      m_in_f = start;
      return;
    }
    if (end && event.name == "f") {
      m_in_f = false;
      return;
    }
    if (end && event.name == "sheetData") {
      m_sheet.sheet_data_end = event.begin;
      return;
    }
    if (empty && event.name == "sheetData") {
      m_sheet.empty_sheet_data = std::pair{event.begin, event.end};
      return;
    }
    if (event.kind == Kind::text) {
      if (std::string* into = collecting()) append_xml_text(*into, event.text);
      return;
    }
    if (event.kind == Kind::reference) {
      if (std::string* into = collecting()) *into += resolve_xml_reference(event.name);
    }
  }

  // Where text goes now: the open cell's formula, or its value; none outside a cell, where the
  // value would be emptied by the next cell before anyone reads it.
  std::string* collecting() {
    if (!m_cell) return nullptr;
    if (m_in_f) return m_cell->formula ? &*m_cell->formula : nullptr;
    if (m_in_v || m_in_t) return &m_value;
    return nullptr;
  }

  void open_row(const XmlEvent& event) {
    SheetRow row;
    auto number = xml_attribute(event.tag, "r");
    auto read = number ? read_unsigned(*number) : std::nullopt;
    // A row without a readable number follows the one before it: after row 7 it becomes 8, and as
    // the first row it becomes 1.
    row.number = read ? *read : (m_sheet.rows.empty() ? 1 : m_sheet.rows.back().number + 1);
    row.start = event.begin;
    // For a start tag content_end is only provisional and moves to the closing tag when that
    // arrives. For an empty element it stays at the end of the whole element.
    row.content_start = row.content_end = event.end;
    row.empty_element = event.kind == XmlEventKind::empty_element;
    m_sheet.rows.push_back(std::move(row));
  }

  void open_cell(const XmlEvent& event) {
    m_value.clear();
    m_cell.reset();
    SheetRow* row = m_sheet.rows.empty() ? nullptr : &m_sheet.rows.back();
    // With m_cell left empty, the later events of this cell are ignored, yet its row has already
    // been recorded with its position.
    if (row && m_rows_with_cells && !m_rows_with_cells->contains(row->number)) return;
    SheetCell cell;
    // The place assumed when "r" is missing or unreadable: one past the last stored cell, so after
    // C comes D. A readable address overrides both column and row.
    cell.column = row && !row->cells.empty() ? row->cells.back().column + 1 : 1;
    cell.row = row ? row->number : 1;
    if (auto ref = xml_attribute(event.tag, "r")) {
      if (auto place = parse_cell_ref(*ref)) std::tie(cell.column, cell.row) = *place;
    }
    cell.style = xml_attribute(event.tag, "s");
    cell.type = xml_attribute(event.tag, "t").value_or("");
    cell.start = event.begin;
    cell.end = event.end;
    if (event.kind == XmlEventKind::empty_element) {
      if (row) row->cells.push_back(std::move(cell));
      return;
    }
    // Held back until the end tag, because the cell's end, text and formula are not known yet.
    m_cell = std::move(cell);
  }

  void close_cell(const XmlEvent& event) {
    if (!m_cell) return;
    SheetCell cell = std::move(*m_cell);
    m_cell.reset();
    cell.end = event.end;
    if (cell.type == "s")
      cell.shared_text = shared_entry();
    else
      cell.text = cell_text(cell.type);
    if (!m_sheet.rows.empty()) m_sheet.rows.back().cells.push_back(std::move(cell));
  }

  // The shared string a cell of type "s" names; none for an index that names no entry.
  const std::string* shared_entry() const {
    // An unreadable or too large index gives no string, and shown() then falls back to the cell's
    // empty text.
    auto index = read_index(trim_unicode(m_value));
    return index && *index < m_shared.size() ? &m_shared[*index] : nullptr;
  }

  // Booleans are shown as words rather than 1 and 0; new_cell_value turns the same words back into
  // a flag after a text replacement.
  std::string cell_text(const std::string& type) const {
    if (type == "b") return trim_unicode(m_value) == "1" ? "ИСТИНА" : "ЛОЖЬ";
    return m_value;
  }

  XmlReader m_events;
  const std::vector<std::string>& m_shared;
  const std::set<std::uint32_t>* m_rows_with_cells;  // none: every row
  SheetCells m_sheet;
  std::optional<SheetCell> m_cell;
  std::string m_value;
  bool m_in_v = false, m_in_t = false, m_in_f = false;
};

}  // namespace

SheetCells read_sheet_cells(std::string_view xml, const std::vector<std::string>& shared_strings) {
  return SheetReader(xml, shared_strings, nullptr).read();
}

SheetCells read_sheet_cells(std::string_view xml, const std::vector<std::string>& shared_strings,
                            const std::set<std::uint32_t>& rows_with_cells) {
  return SheetReader(xml, shared_strings, &rows_with_cells).read();
}

// Markup the reader rejects yields a message with the reader's own reason; elements left open
// yield the one without a reason.
std::optional<std::string> check_edited_xml(std::string_view xml) {
  XmlReader reader(xml);
  for (XmlEvent event = reader.next(); event.kind != XmlEventKind::end_of_file; event = reader.next()) {
    if (event.kind != XmlEventKind::error) continue;
    // The reader refuses a text that ends with elements open; that is the unclosed-element case,
    // told apart from markup it could not read.
    if (event.begin == xml.size() && reader.depth() > 0) break;
    return fmt::format("правка испортила разметку документа ({}) — документ не изменён", event.text);
  }
  if (reader.depth() != 0) return std::string("правка испортила разметку документа — документ не изменён");
  return std::nullopt;
}

}  // namespace velmo::office
