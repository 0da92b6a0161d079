#include "agent/office/office_text.hpp"

#include "agent/office/office_kind.hpp"
#include "agent/office/package.hpp"
#include "agent/office/sheet_model.hpp"
#include "agent/office/xml_reader.hpp"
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

// ---- Workbooks ----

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

struct SheetText {
  std::vector<std::vector<std::string>> rows;
  bool truncated = false;
};

class SheetTextReader {
 public:
  explicit SheetTextReader(const std::vector<std::string>& shared) : m_shared(shared) {}

  SheetText read(std::string_view xml) {
    XmlReader reader(xml);
    for (;;) {
      XmlEvent event = reader.next();
      switch (event.kind) {
        case XmlEventKind::start_tag:
          start(event);
          break;
        case XmlEventKind::end_tag:
          if (!end(event.name)) return std::move(m_sheet);
          break;
        case XmlEventKind::text:
          if (std::string* into = collecting()) append_xml_text(*into, event.text);
          break;
        case XmlEventKind::reference:
          if (std::string* into = collecting()) *into += resolve_xml_reference(event.name);
          break;
        case XmlEventKind::empty_element:
          break;
        case XmlEventKind::end_of_file:
        case XmlEventKind::error:
          return std::move(m_sheet);
      }
    }
  }

 private:
  void start(const XmlEvent& event) {
    if (event.name == "row") {
      m_row.clear();
      m_in_row = true;
    } else if (event.name == "c") {
      m_type = xml_attribute(event.tag, "t");
      auto reference = xml_attribute(event.tag, "r");
      m_column = reference ? column_of(*reference) : m_row.size();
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
      m_in_row = false;
      bool empty = std::all_of(m_row.begin(), m_row.end(), [](const std::string& cell) { return cell.empty(); });
      if (empty) return true;
      if (m_sheet.rows.size() >= k_max_sheet_rows) {
        m_sheet.truncated = true;
        return false;
      }
      m_sheet.rows.push_back(std::move(m_row));
      m_row.clear();
    }
    return true;
  }

  std::string* collecting() {
    if (!m_in_row) return nullptr;
    if (m_in_formula) return &m_formula;
    if (m_in_value) return &m_value;
    return nullptr;
  }

  std::string cell_text() const {
    std::string_view formula = trim_unicode(m_formula);
    if (m_value.empty() && !formula.empty()) return fmt::format("={}", formula);
    if (m_type == "b") return trim_unicode(m_value) == "1" ? "ИСТИНА" : "ЛОЖЬ";
    if (m_type == "s") {
      auto index = parse_count(trim_unicode(m_value), 1000000000000000000ULL);
      return index && *index < m_shared.size() ? m_shared[*index] : std::string();
    }
    return m_value;
  }

  void end_cell() {
    std::string text = cell_text();
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\t' || c == '\n'; }, ' ');
    if (m_column > k_max_column) return;
    while (m_row.size() < m_column) m_row.emplace_back();
    m_row.push_back(std::move(text));
  }

  const std::vector<std::string>& m_shared;
  SheetText m_sheet;
  std::vector<std::string> m_row;
  bool m_in_row = false;
  bool m_in_value = false;
  bool m_in_formula = false;
  std::optional<std::string> m_type;
  std::uint64_t m_column = 0;
  std::string m_value;
  std::string m_formula;
};

Result<std::string> workbook_text(std::string_view bytes) {
  OfficePackage package = TRY(open_office_package(bytes));
  std::vector<std::string> shared;
  if (auto part = read_package_part(package, "xl/sharedStrings.xml")) shared = read_shared_strings(*part);
  auto workbook = read_package_part(package, "xl/workbook.xml");
  if (!workbook) return fail("в файле нет книги Excel");
  std::map<std::string, std::string> targets;
  if (auto part = read_package_part(package, "xl/_rels/workbook.xml.rels")) targets = read_relationships(*part);
  std::vector<SheetRef> sheets = read_sheet_list(*workbook);
  workbook.reset();

  std::string out;
  bool any = false;
  for (const SheetRef& sheet : sheets) {
    auto target = targets.find(sheet.id);
    if (target == targets.end()) continue;
    std::string_view to = target->second;
    std::string name = to.starts_with('/') ? std::string(to.substr(1)) : fmt::format("xl/{}", to);
    auto part = read_package_part(package, name);
    if (!part) continue;
    SheetText cells = SheetTextReader(shared).read(*part);
    part.reset();
    any = true;
    out += fmt::format("--- Лист «{}» ---\n", sheet.name);
    for (const auto& row : cells.rows) {
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (i > 0) out += '\t';
        out += row[i];
      }
      out += '\n';
    }
    if (cells.truncated) out += fmt::format("… показаны первые {} строк листа\n", k_max_sheet_rows);
    out += '\n';
  }
  if (!any) return fail("в книге нет листов с данными");
  return trimmed_end(std::move(out));
}

Result<std::string> word_text(std::string_view bytes) {
  OfficePackage package = TRY(open_office_package(bytes));
  auto part = read_package_part(package, "word/document.xml");
  if (!part) return fail("в файле нет текста документа Word");
  return paragraph_text(*part, "w:");
}

Result<std::string> presentation_text(std::string_view bytes) {
  OfficePackage package = TRY(open_office_package(bytes));
  std::vector<SlideEntry> slides = slide_entries(package_entry_names(package));
  if (slides.empty()) return fail("в презентации нет слайдов");
  std::string out;
  for (const SlideEntry& slide : slides) {
    auto part = read_package_part(package, slide.name);
    std::string text = part ? paragraph_text(*part, "a:") : std::string();
    out += fmt::format("--- Слайд {} ---\n{}\n\n", slide.number, text);
  }
  return trimmed_end(std::move(out));
}

Result<std::string> pdf_document_text(std::string_view bytes, const PdfExtractor& extractor, std::stop_token stop) {
  if (bytes.size() < 4 || !bytes.starts_with("%PDF")) return fail("это не PDF");
  std::string text = TRY(extract_pdf_text(bytes, extractor, std::move(stop)));
  squeeze_in_place(text);
  if (text.empty()) return fail("в PDF нет текста (похоже на скан — текст в картинках)");
  return text;
}

}  // namespace

std::string squeeze_blank_lines(std::string_view text) {
  std::string out(text);
  squeeze_in_place(out);
  return out;
}

std::string paragraph_text(std::string_view xml, std::string_view prefix) {
  const ParagraphNames names(prefix);
  std::string out;
  // The text is rarely longer than its part. Pages of the reservation that the text never
  // reaches are never touched, so this costs no memory, and the text is never copied to grow.
  out.reserve(xml.size());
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
        if (in_text) append_xml_text(out, event.text);
        break;
      case XmlEventKind::reference:
        if (in_text) out += resolve_xml_reference(event.name);
        break;
      case XmlEventKind::end_of_file:
      case XmlEventKind::error:
        squeeze_in_place(out);
        return out;
    }
  }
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
                                                    const PdfExtractor& pdf, std::stop_token stop) {
  std::optional<OfficeKind> kind = office_kind(path);
  if (!kind) return std::nullopt;
  Result<std::string> text = [&]() -> Result<std::string> {
    switch (*kind) {
      case OfficeKind::docx:
        return word_text(bytes);
      case OfficeKind::xlsx:
        return workbook_text(bytes);
      case OfficeKind::pptx:
        return presentation_text(bytes);
      case OfficeKind::pdf:
        return pdf_document_text(bytes, pdf, stop);
    }
    return fail("файл повреждён или это не документ Office");
  }();
  if (!text) return fail(fmt::format("{}: {}", utf8_lossy(path.native()), text.error()));
  return text;
}

}  // namespace velmo::office
