#include "agent/office/office_text.hpp"

#include "agent/office/office_kind.hpp"
#include "agent/office/package.hpp"
#include "agent/office/sheet_model.hpp"
#include "agent/office/xml_reader.hpp"
#include "common/plural.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace velmo::office {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A non-empty run of decimal digits after an optional "+", with a value of at most `max`.
std::optional<std::uint64_t> parse_count(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return value;
}

void trim_trailing_blanks(std::string& text) {
  std::size_t end = text.find_last_not_of(' ');
  text.resize(end == std::string::npos ? 0 : end + 1);
}

// The text without white space at its end, in its own buffer.
std::string trimmed_end(std::string text) {
  text.resize(trim_unicode_end(text).size());
  return text;
}

// squeeze_blank_lines within the text's own buffer: each kept line moves down to where the
// output has got to, which is never past where it was read.
void squeeze_in_place(std::string& text) {
  std::size_t read = 0;
  std::size_t write = 0;
  bool previous_blank = false;
  bool more = true;
  while (more) {
    std::size_t feed = text.find('\n', read);
    more = feed != std::string::npos;
    std::size_t end = more ? feed : text.size();
    std::string_view line = trim_unicode_end(std::string_view(text).substr(read, end - read));
    bool blank = line.empty();
    if (!(blank && previous_blank)) {
      if (write != read) std::memmove(text.data() + write, line.data(), line.size());
      write += line.size();
      if (write < text.size())
        text[write] = '\n';
      else
        text.push_back('\n');  // the last line, without a feed of its own
      ++write;
    }
    previous_blank = blank;
    read = end + 1;
  }
  text.resize(write);
  std::string_view whole = trim_unicode(text);
  std::size_t lead = whole.empty() ? 0 : static_cast<std::size_t>(whole.data() - text.data());
  text.resize(lead + whole.size());
  text.erase(0, lead);
}

// ---- The budget ----

constexpr std::size_t k_mebibyte = 1024 * 1024;

// Cuts `text` back to `limit` bytes, not inside a character; true when it was longer.
bool cut_to(std::string& text, std::size_t limit) {
  if (text.size() <= limit) return false;
  text.resize(limit);
  text.resize(limit - utf8_unfinished_tail(text));
  return true;
}

// Raw XML text appended to `out` (as append_xml_text) until `out` holds `limit` bytes, passing it
// by a few bytes at most: a raw byte makes one to three bytes of text, so the raw text is taken
// in pieces of a third of the room, each ending between characters.
void append_within(std::string& out, std::string_view raw, std::size_t limit) {
  while (!raw.empty() && out.size() <= limit) {
    std::string_view piece = raw.substr(0, (limit - out.size()) / 3 + 4);
    if (piece.size() < raw.size()) piece.remove_suffix(std::min(utf8_unfinished_tail(piece), piece.size() - 1));
    append_xml_text(out, piece);
    raw.remove_prefix(piece.size());
  }
}

// Where the text of a document may reach, with room left for the note that it was cut.
struct Budget {
  std::string note;
  std::size_t text = 0;

  explicit Budget(std::size_t bytes) : note(document_cut_note(bytes)) {
    text = bytes > note.size() + 1 ? bytes - note.size() - 1 : 0;
  }

  // The finished text: the note on a line of its own after a text that was cut.
  std::string finish(std::string out, bool cut) const {
    if (!cut) return out;
    if (!out.empty()) out += '\n';
    out += note;
    return out;
  }
};

// ---- Word and slides ----

struct ParagraphNames {
  std::string t, r, tc, tr, p, br, cr, tab;

  explicit ParagraphNames(std::string_view prefix) {
    auto name = [&](std::string_view local) { return std::string(prefix) + std::string(local); };
    t = name("t");
    r = name("r");
    tc = name("tc");
    tr = name("tr");
    p = name("p");
    br = name("br");
    cr = name("cr");
    tab = name("tab");
  }
};

// The text of a part's paragraphs appended to `out` (not squeezed) until `out` holds `limit`
// bytes; true when the limit cut it.
bool collect_paragraphs(std::string_view xml, const ParagraphNames& names, std::string& out, std::size_t limit) {
  bool in_text = false;
  std::size_t runs = 0;
  std::size_t cells = 0;
  XmlReader reader(xml);
  for (;;) {
    XmlEvent event = reader.next();
    switch (event.kind) {
      case XmlEventKind::start_tag:
        if (event.name == names.t) {
          in_text = true;
        } else if (event.name == names.r) {
          ++runs;
        } else if (event.name == names.tc) {
          ++cells;
        }
        break;
      case XmlEventKind::end_tag:
        if (event.name == names.t) {
          in_text = false;
        } else if (event.name == names.r) {
          if (runs > 0) --runs;
        } else if (event.name == names.tc) {
          trim_trailing_blanks(out);
          if (cells > 0) --cells;
          out += " | ";
        } else if (event.name == names.tr) {
          trim_trailing_blanks(out);
          if (out.ends_with(" |")) out.resize(out.size() - 2);
          out += '\n';
        } else if (event.name == names.p) {
          if (cells > 0) {
            trim_trailing_blanks(out);
            out += ' ';
          } else {
            out += '\n';
          }
        }
        break;
      case XmlEventKind::empty_element:
        if (event.name == names.br || event.name == names.cr) {
          out += '\n';
        } else if (event.name == names.tab && runs > 0) {
          out += '\t';
        }
        break;
      case XmlEventKind::text:
        if (in_text) append_within(out, event.text, limit);
        break;
      case XmlEventKind::reference:
        if (in_text) out += resolve_xml_reference(event.name);
        break;
      case XmlEventKind::end_of_file:
      case XmlEventKind::error:
        return false;
    }
    if (cut_to(out, limit)) return true;
  }
}

// ---- Workbooks ----

// The shared strings of a workbook in one buffer, each entry read once: a cell that names an
// entry shows it from here, however many cells name it. An entry keeps at most `entry_limit`
// bytes, since no text shows more.
class SharedStrings {
 public:
  SharedStrings() = default;
  SharedStrings(std::string_view xml, std::size_t entry_limit) { read(xml, entry_limit); }

  // The entry at `index`; empty past the table's end.
  std::string_view at(std::uint64_t index) const {
    if (index >= m_ends.size()) return {};
    std::size_t begin = index == 0 ? 0 : m_ends[index - 1];
    return std::string_view(m_text).substr(begin, m_ends[index] - begin);
  }

 private:
  // As read_shared_strings of the sheet model: text inside "t" inside "si", runs concatenated.
  void read(std::string_view xml, std::size_t entry_limit) {
    bool in_entry = false;
    bool collecting = false;
    std::size_t entry_start = 0;
    XmlReader reader(xml);
    for (;;) {
      XmlEvent event = reader.next();
      switch (event.kind) {
        case XmlEventKind::start_tag:
          if (event.name == "si") {
            m_text.resize(entry_start);  // an entry that was never closed is dropped
            in_entry = true;
          } else if (event.name == "t" && in_entry) {
            collecting = true;
          }
          break;
        case XmlEventKind::end_tag:
          if (event.name == "t") {
            collecting = false;
          } else if (event.name == "si" && in_entry) {
            close_entry(entry_start);
            in_entry = false;
          }
          break;
        case XmlEventKind::empty_element:
          // An empty entry, even inside an open one: it ends where the open one begins.
          if (event.name == "si") m_ends.push_back(entry_start);
          break;
        case XmlEventKind::text:
          if (collecting && in_entry) append_entry_text(event.text, entry_start, entry_limit);
          break;
        case XmlEventKind::reference:
          if (collecting && in_entry) {
            m_text += resolve_xml_reference(event.name);
            cut_entry(entry_start, entry_limit);
          }
          break;
        case XmlEventKind::end_of_file:
        case XmlEventKind::error:
          m_text.resize(entry_start);
          m_text.shrink_to_fit();
          m_ends.shrink_to_fit();
          return;
      }
    }
  }

  void append_entry_text(std::string_view raw, std::size_t entry_start, std::size_t entry_limit) {
    append_within(m_text, raw, entry_start + entry_limit);
    cut_entry(entry_start, entry_limit);
  }

  void cut_entry(std::size_t entry_start, std::size_t entry_limit) {
    if (m_text.size() - entry_start <= entry_limit) return;
    m_text.resize(entry_start + entry_limit);
    m_text.resize(m_text.size() - utf8_unfinished_tail(m_text));
  }

  void close_entry(std::size_t& entry_start) {
    m_ends.push_back(m_text.size());
    entry_start = m_text.size();
  }

  std::string m_text;
  std::vector<std::size_t> m_ends;  // where each entry ends in m_text
};

struct SheetRef {
  std::string name;
  std::string id;
};

std::vector<SheetRef> read_sheet_list(std::string_view xml) {
  std::vector<SheetRef> sheets;
  XmlReader reader(xml);
  for (XmlEvent event = reader.next(); event.kind != XmlEventKind::end_of_file && event.kind != XmlEventKind::error;
       event = reader.next()) {
    bool tag = event.kind == XmlEventKind::start_tag || event.kind == XmlEventKind::empty_element;
    if (!tag || event.name != "sheet") continue;
    auto name = xml_attribute(event.tag, "name");
    auto id = xml_attribute(event.tag, "r:id");
    if (name && id) sheets.push_back({std::move(*name), std::move(*id)});
  }
  return sheets;
}

// The column index of a cell reference ("C7" → 2): its leading letters in base 26, A = 1; 0
// without letters. Indices past k_max_column all read as k_max_column + 1.
std::uint64_t column_of(std::string_view reference) {
  std::uint64_t number = 0;
  for (char c : reference) {
    int digit = (c >= 'A' && c <= 'Z') ? c - 'A' + 1 : (c >= 'a' && c <= 'z') ? c - 'a' + 1 : 0;
    if (digit == 0) break;
    number = std::min<std::uint64_t>(number * 26 + digit, k_max_column + 2);
  }
  return number == 0 ? 0 : number - 1;
}

// How the reading of one sheet ended.
enum class SheetEnd { whole, row_limit, budget };

// A sheet's rows written straight into the text: each kept row as its cells joined by tabs. The
// tabs before a cell are owed until a cell with text comes, so a row without text writes nothing,
// and a cell's text is its shared string itself, never a copy of it per cell.
class SheetTextReader {
 public:
  SheetTextReader(const SharedStrings& shared, std::string& out, std::size_t limit)
      : m_shared(shared), m_out(out), m_limit(limit), m_row_start(out.size()) {}

  SheetEnd read(std::string_view xml) {
    XmlReader reader(xml);
    for (;;) {
      XmlEvent event = reader.next();
      switch (event.kind) {
        case XmlEventKind::start_tag:
          start(event);
          break;
        case XmlEventKind::end_tag:
          if (!end(event.name)) return SheetEnd::row_limit;
          break;
        case XmlEventKind::text:
          if (std::string* into = collecting()) append_within(*into, event.text, value_limit());
          break;
        case XmlEventKind::reference:
          if (std::string* into = collecting()) *into += resolve_xml_reference(event.name);
          break;
        case XmlEventKind::empty_element:
          break;
        case XmlEventKind::end_of_file:
        case XmlEventKind::error:
          drop_open_row();
          return SheetEnd::whole;
      }
      if (cut_to(m_out, m_limit)) {
        if (!m_row_has_text) drop_open_row();
        return SheetEnd::budget;
      }
    }
  }

 private:
  // How much of a value's or a formula's text is kept: what can still show within the budget, and
  // never less than a shared string's index needs.
  std::size_t value_limit() const {
    std::size_t room = m_limit > m_out.size() ? m_limit - m_out.size() : 0;
    return std::max<std::size_t>(room, 64) + 4;
  }

  void start(const XmlEvent& event) {
    if (event.name == "row") {
      drop_open_row();
      m_in_row = true;
      m_row_start = m_out.size();
      m_cells = 0;
      m_owed_tabs = 0;
      m_row_has_text = false;
    } else if (event.name == "c") {
      m_type = xml_attribute(event.tag, "t");
      auto reference = xml_attribute(event.tag, "r");
      m_column = reference ? column_of(*reference) : m_cells;
      m_value.clear();
      m_formula.clear();
    } else if (event.name == "v" || event.name == "t") {
      m_in_value = true;
    } else if (event.name == "f") {
      m_in_formula = true;
    }
  }

  // False when the sheet's reading stops (the row limit).
  bool end(std::string_view name) {
    if (name == "v" || name == "t") {
      m_in_value = false;
    } else if (name == "f") {
      m_in_formula = false;
    } else if (name == "c") {
      end_cell();
    } else if (name == "row") {
      return end_row();
    }
    return true;
  }

  std::string* collecting() {
    if (!m_in_row) return nullptr;
    if (m_in_formula) return &m_formula;
    if (m_in_value) return &m_value;
    return nullptr;
  }

  // The cell's text: a view of its shared string, of its own value, or of `own` made here.
  std::string_view cell_text(std::string& own) const {
    std::string_view formula = trim_unicode(m_formula);
    if (m_value.empty() && !formula.empty()) {
      own = fmt::format("={}", formula);
      return own;
    }
    if (m_type == "b") return trim_unicode(m_value) == "1" ? "ИСТИНА" : "ЛОЖЬ";
    if (m_type == "s") {
      auto index = parse_count(trim_unicode(m_value), 1000000000000000000ULL);
      return index ? m_shared.at(*index) : std::string_view();
    }
    return m_value;
  }

  // A row that never ended shows nothing of itself.
  void drop_open_row() {
    if (m_in_row) m_out.resize(m_row_start);
  }

  // `count` cells more in the row: one tab before each but the row's first.
  void add_cells(std::uint64_t count) {
    if (count == 0) return;
    m_owed_tabs += m_cells == 0 ? count - 1 : count;
    m_cells += count;
  }

  void pay_tabs() {
    std::size_t room = m_limit >= m_out.size() ? m_limit - m_out.size() : 0;
    m_out.append(static_cast<std::size_t>(std::min<std::uint64_t>(m_owed_tabs, room + 1)), '\t');
    m_owed_tabs = 0;
  }

  void end_cell() {
    if (!m_in_row || m_column > k_max_column) return;
    if (m_column > m_cells) add_cells(m_column - m_cells);
    add_cells(1);
    std::string own;
    std::string_view text = cell_text(own);
    if (text.empty()) return;
    pay_tabs();
    std::size_t room = m_limit >= m_out.size() ? m_limit - m_out.size() : 0;
    std::size_t from = m_out.size();
    m_out.append(text.substr(0, room + 4));
    std::replace_if(
        m_out.begin() + static_cast<std::ptrdiff_t>(from), m_out.end(), [](char c) { return c == '\t' || c == '\n'; },
        ' ');
    m_row_has_text = true;
  }

  bool end_row() {
    if (!m_in_row) return true;
    m_in_row = false;
    if (!m_row_has_text) return true;
    if (m_rows >= k_max_sheet_rows) {
      m_out.resize(m_row_start);
      return false;
    }
    ++m_rows;
    pay_tabs();
    m_out += '\n';
    return true;
  }

  const SharedStrings& m_shared;
  std::string& m_out;
  std::size_t m_limit;
  std::size_t m_rows = 0;  // rows kept
  // The open row.
  std::size_t m_row_start;
  bool m_in_row = false;
  std::uint64_t m_cells = 0;
  std::uint64_t m_owed_tabs = 0;
  bool m_row_has_text = false;
  // The open cell.
  bool m_in_value = false;
  bool m_in_formula = false;
  std::optional<std::string> m_type;
  std::uint64_t m_column = 0;
  std::string m_value;
  std::string m_formula;
};

// The part of a sheet named by a relationship's target.
std::string sheet_part_name(std::string_view target) {
  return target.starts_with('/') ? std::string(target.substr(1)) : fmt::format("xl/{}", target);
}

Result<std::string> workbook_text(std::string_view bytes, const Budget& budget) {
  OfficePackage package = TRY(open_office_package(bytes));
  SharedStrings shared;
  if (auto part = read_package_part(package, "xl/sharedStrings.xml")) shared = SharedStrings(*part, budget.text);
  auto workbook = read_package_part(package, "xl/workbook.xml");
  if (!workbook) return fail("в файле нет книги Excel");
  std::map<std::string, std::string> targets;
  if (auto part = read_package_part(package, "xl/_rels/workbook.xml.rels")) targets = read_relationships(*part);
  std::vector<SheetRef> sheets = read_sheet_list(*workbook);
  workbook.reset();

  std::string out;
  bool any = false;
  SheetEnd end = SheetEnd::whole;
  for (const SheetRef& sheet : sheets) {
    auto target = targets.find(sheet.id);
    if (target == targets.end()) continue;
    auto part = read_package_part(package, sheet_part_name(target->second));
    if (!part) continue;
    any = true;
    out += fmt::format("--- Лист «{}» ---\n", sheet.name);
    end = cut_to(out, budget.text) ? SheetEnd::budget : SheetTextReader(shared, out, budget.text).read(*part);
    if (end == SheetEnd::budget) break;
    if (end == SheetEnd::row_limit) out += fmt::format("… показаны первые {} строк листа\n", k_max_sheet_rows);
    out += '\n';
    if (cut_to(out, budget.text)) {
      end = SheetEnd::budget;
      break;
    }
  }
  if (!any) return fail("в книге нет листов с данными");
  return budget.finish(trimmed_end(std::move(out)), end == SheetEnd::budget);
}

// A part's paragraphs as paragraph_text gives them, within `limit` bytes; true when cut.
bool part_paragraphs(std::string_view xml, std::string_view prefix, std::string& out, std::size_t limit) {
  // Pages of the reservation that the text never reaches are never touched; the text is not
  // copied to grow, not even for the note that it was cut.
  out.reserve(std::min(xml.size(), limit) + 256);
  bool cut = collect_paragraphs(xml, ParagraphNames(prefix), out, limit);
  squeeze_in_place(out);
  return cut;
}

Result<std::string> word_text(std::string_view bytes, const Budget& budget) {
  OfficePackage package = TRY(open_office_package(bytes));
  auto part = read_package_part(package, "word/document.xml");
  if (!part) return fail("в файле нет текста документа Word");
  std::string out;
  bool cut = part_paragraphs(*part, "w:", out, budget.text);
  return budget.finish(std::move(out), cut);
}

// Slides are read one at a time: each slide's part is let go before the next is read.
Result<std::string> presentation_text(std::string_view bytes, const Budget& budget) {
  OfficePackage package = TRY(open_office_package(bytes));
  std::vector<SlideEntry> slides = slide_entries(package_entry_names(package));
  if (slides.empty()) return fail("в презентации нет слайдов");
  std::string out;
  bool cut = false;
  for (const SlideEntry& slide : slides) {
    out += fmt::format("--- Слайд {} ---\n", slide.number);
    cut = cut_to(out, budget.text);
    if (!cut) {
      std::string text;
      if (auto part = read_package_part(package, slide.name))
        cut = part_paragraphs(*part, "a:", text, budget.text - out.size());
      out += text;
      out += "\n\n";
      cut = cut_to(out, budget.text) || cut;
    }
    if (cut) break;
  }
  return budget.finish(trimmed_end(std::move(out)), cut);
}

Result<std::string> pdf_document_text(std::string_view bytes, const PdfExtractor& extractor, std::stop_token stop,
                                      const Budget& budget) {
  if (bytes.size() < 4 || !bytes.starts_with("%PDF")) return fail("это не PDF");
  // The child is stopped once it has written more than the budget: the rest is never read.
  PdfExtractor capped = extractor;
  capped.output_cap = std::min(extractor.output_cap, budget.text + 4);
  std::string text = TRY(extract_pdf_text(bytes, capped, std::move(stop)));
  bool cut = cut_to(text, budget.text);
  squeeze_in_place(text);
  if (text.empty() && !cut) return fail("в PDF нет текста (похоже на скан — текст в картинках)");
  return budget.finish(std::move(text), cut);
}

}  // namespace

std::string squeeze_blank_lines(std::string_view text) {
  std::string out(text);
  squeeze_in_place(out);
  return out;
}

std::string document_cut_note(std::size_t budget) {
  std::string size = budget % k_mebibyte == 0
                         ? fmt::format("{} МБ", budget / k_mebibyte)
                         : fmt::format("{} {}", budget, russian_plural(budget, "байт", "байта", "байт"));
  return fmt::format("… дальше документ не прочитан: его текст больше {}", size);
}

std::string paragraph_text(std::string_view xml, std::string_view prefix, std::size_t budget) {
  const Budget limits(budget);
  std::string out;
  bool cut = part_paragraphs(xml, prefix, out, limits.text);
  return limits.finish(std::move(out), cut);
}

std::vector<SlideEntry> slide_entries(const std::vector<std::string>& entry_names) {
  constexpr std::string_view head = "ppt/slides/slide";
  constexpr std::string_view tail = ".xml";
  std::vector<SlideEntry> slides;
  for (const std::string& name : entry_names) {
    std::string_view view = name;
    if (!view.starts_with(head) || !view.ends_with(tail) || view.size() < head.size() + tail.size()) continue;
    auto number = parse_count(view.substr(head.size(), view.size() - head.size() - tail.size()), UINT32_MAX);
    if (number) slides.push_back({static_cast<std::uint32_t>(*number), name});
  }
  std::sort(slides.begin(), slides.end(), [](const SlideEntry& a, const SlideEntry& b) {
    return a.number != b.number ? a.number < b.number : a.name < b.name;
  });
  return slides;
}

std::optional<Result<std::string>> read_office_text(const std::filesystem::path& path, std::string_view bytes,
                                                    std::stop_token stop) {
  return read_office_text(path, bytes, own_pdf_extractor(), std::move(stop));
}

std::optional<Result<std::string>> read_office_text(const std::filesystem::path& path, std::string_view bytes,
                                                    const PdfExtractor& pdf, std::stop_token stop, std::size_t budget) {
  std::optional<OfficeKind> kind = office_kind(path);
  if (!kind) return std::nullopt;
  const Budget limits(budget);
  Result<std::string> text = [&]() -> Result<std::string> {
    switch (*kind) {
      case OfficeKind::docx:
        return word_text(bytes, limits);
      case OfficeKind::xlsx:
        return workbook_text(bytes, limits);
      case OfficeKind::pptx:
        return presentation_text(bytes, limits);
      case OfficeKind::pdf:
        return pdf_document_text(bytes, pdf, stop, limits);
    }
    return fail("файл повреждён или это не документ Office");
  }();
  if (!text) return fail(fmt::format("{}: {}", utf8_lossy(path.native()), text.error()));
  return text;
}

}  // namespace velmo::office
