// A document's text within its budget: small hostile files written here (one huge shared string
// named by many cells, many slides of big text, a long Word body, a long PDF) read to a text that
// stops at the budget and says so, and the read's memory stays within a few times the budget,
// which a forked child checks under an address-space limit.
#include "agent/office/office_text.hpp"
#include "agent/office/package.hpp"
#include "agent/office/xlsx_text_edit.hpp"
#include "common/utf8.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace velmo::office {
namespace {

std::string zip(const PackageParts& parts) {
  Result<std::string> bytes = write_office_file(parts);
  EXPECT_TRUE(bytes) << bytes.error();
  return bytes.value_or(std::string());
}

// A workbook of one sheet whose `cells` cells (ten to a row) all name the one shared string.
std::string workbook_naming(std::string_view shared, int cells) {
  std::string sheet = "<worksheet><sheetData>";
  for (int row = 0; row * 10 < cells; ++row) {
    sheet += fmt::format("<row r=\"{}\">", row + 1);
    for (int column = 0; column < 10 && row * 10 + column < cells; ++column)
      sheet += "<c t=\"s\"><v>0</v></c>";
    sheet += "</row>";
  }
  sheet += "</sheetData></worksheet>";
  return zip({{"xl/workbook.xml", "<workbook xmlns:r=\"r\"><sheets><sheet name=\"S\" r:id=\"rId1\"/></sheets></workbook>"},
              {"xl/_rels/workbook.xml.rels",
               "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
              {"xl/sharedStrings.xml", fmt::format("<sst><si><t>{}</t></si></sst>", shared)},
              {"xl/worksheets/sheet1.xml", sheet}});
}

// `slides` slides, each one paragraph of `text`.
std::string presentation_of(int slides, std::string_view text) {
  PackageParts parts;
  for (int i = 1; i <= slides; ++i)
    parts.push_back({fmt::format("ppt/slides/slide{}.xml", i),
                     fmt::format("<p:sld><a:p><a:r><a:t>{}</a:t></a:r></a:p></p:sld>", text)});
  return zip(parts);
}

std::string word_document_of(std::string_view text) {
  return zip({{"word/document.xml",
               fmt::format("<w:document><w:body><w:p><w:r><w:t>{}</w:t></w:r></w:p></w:body></w:document>", text)}});
}

// A PDF of `pages` pages of `lines` lines of Helvetica text each, written object by object.
std::string pdf_of(int pages, int lines) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  auto object = [&](const std::string& body) {
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", offsets.size(), body);
  };
  std::string kids;
  for (int p = 0; p < pages; ++p) kids += fmt::format("{} 0 R ", 4 + 2 * p);
  object("<< /Type /Catalog /Pages 2 0 R >>");
  object(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages));
  object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int p = 0; p < pages; ++p) {
    object(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                       "/Contents {} 0 R >>",
                       5 + 2 * p));
    std::string text = "BT /F1 10 Tf 14 TL 50 760 Td\n";
    for (int line = 0; line < lines; ++line) text += fmt::format("(Page {} line {} of the report.) '\n", p + 1, line);
    text += "ET";
    object(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", text.size(), text));
  }
  std::size_t xref = pdf.size();
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", offsets.size() + 1);
  for (std::size_t offset : offsets) pdf += fmt::format("{:010} 00000 n \n", offset);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", offsets.size() + 1, xref);
  return pdf;
}

std::string repeated(std::string_view piece, std::size_t bytes) {
  std::string text;
  text.reserve(bytes + piece.size());
  while (text.size() < bytes) text += piece;
  return text;
}

std::size_t address_space_now() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmSize:")) return std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
  return 0;
}

// Runs `check` in a forked child whose address space may grow by `allowance` bytes past what it
// has at the fork. Empty when the check passed there; else why not (a failed allocation or a
// crash included).
std::string in_limited_child(std::size_t allowance, const std::function<std::string()>& check) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return "pipe failed";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    rlim_t limit = address_space_now() + allowance;
    rlimit bound{limit, limit};
    std::string why;
    if (::setrlimit(RLIMIT_AS, &bound) != 0) {
      why = "setrlimit failed";
    } else {
      try {
        why = check();
      } catch (const std::exception& error) {
        why = fmt::format("threw: {}", error.what());
      }
    }
    if (!why.empty()) (void)!::write(pipe_ends[1], why.data(), why.size());
    ::_exit(why.empty() ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  std::string why;
  char buffer[512];
  for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) why.append(buffer, got);
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status)) return why.empty() ? fmt::format("the child ended by signal {}", WTERMSIG(status)) : why;
  if (WEXITSTATUS(status) != 0 && why.empty()) return "the child failed";
  return why;
}

// What a text that reached the budget must be: within it, ending with the note, beginning as
// `head` does.
std::string cut_text_fault(const std::optional<Result<std::string>>& read, std::string_view head, std::size_t budget) {
  if (!read) return "not a document";
  if (!*read) return read->error();
  const std::string& text = **read;
  if (text.size() > budget) return fmt::format("{} bytes of text for a budget of {}", text.size(), budget);
  if (!text.starts_with(head)) return fmt::format("begins «{}»", text.substr(0, 80));
  if (!text.ends_with("\n" + document_cut_note(budget)))
    return fmt::format("ends «{}»", text.substr(text.size() - std::min<std::size_t>(text.size(), 200)));
  return {};
}

// Each hostile document, small on disk, reads to a text cut at the budget, in a child whose
// memory may grow by four budgets.
TEST(DocumentTextBudget, HostileDocumentsStopAtTheBudgetInLittleMemory) {
  struct Case {
    std::string path;
    std::string bytes;
    std::string head;  // how the text begins
  };
  const std::string huge_string = repeated("Жук ", 8u << 20);
  const std::vector<Case> cases = {
      {"strings.xlsx", workbook_naming(huge_string, 150), "--- Лист «S» ---\nЖук Жук"},
      {"more.xlsm", workbook_naming(huge_string, 1000), "--- Лист «S» ---\nЖук Жук"},
      {"slides.pptx", presentation_of(400, repeated("слово ", 1u << 20)), "--- Слайд 1 ---\nслово слово"},
      {"long.docx", word_document_of(repeated("абзац ", 24u << 20)), "абзац абзац"},
  };
  for (const Case& c : cases) {
    EXPECT_LT(c.bytes.size(), 1u << 20) << c.path;  // the document is small; its text is not
    std::string why = in_limited_child(4 * k_max_text_bytes, [&] {
      return cut_text_fault(read_office_text(c.path, c.bytes), c.head, k_max_text_bytes);
    });
    EXPECT_EQ(why, "") << c.path;
  }
}

// The editor looks through the same workbook in little memory too: its cells point at the one
// shared string, and a replacement that would copy it into every cell is refused.
TEST(DocumentTextBudget, AnEditSearchesAHostileWorkbookInLittleMemory) {
  const std::string book = workbook_naming(repeated("Жук ", 8u << 20), 1000);
  struct Case {
    std::string old_string;
    bool replace_all = false;
    std::string refusal;  // how the refusal begins
  };
  const std::vector<Case> cases = {
      {"Оса", false, "old_string не найден"},
      {"Жук", false, "old_string встречается "},
      {"Жук", true, "после замены лист «S» был бы больше 64 МБ — документ не изменён"},
  };
  // The edit's bound is the size of a part, not the text's budget.
  for (const Case& c : cases) {
    std::string why = in_limited_child(3 * k_max_part_bytes, [&]() -> std::string {
      Result<std::string> edited = replace_in_workbook(book, c.old_string, "Пчела", c.replace_all);
      if (edited) return "the edit was made";
      if (!edited.error().starts_with(c.refusal)) return edited.error().substr(0, 300);
      return {};
    });
    EXPECT_EQ(why, "") << c.old_string;
  }
}

// Every kind stops at a budget the caller gives, the PDF's child included.
TEST(DocumentTextBudget, EachKindCutsAtASmallBudget) {
  struct Case {
    std::string path;
    std::string bytes;
    std::string head;
  };
  const std::vector<Case> cases = {
      {"book.xlsx", workbook_naming("ячейка", 5000), "--- Лист «S» ---\nячейка\tячейка"},
      {"deck.pptx", presentation_of(300, "текст слайда"), "--- Слайд 1 ---\nтекст слайда\n\n--- Слайд 2 ---"},
      {"note.docx", word_document_of(repeated("слово ", 100000)), "слово слово"},
      {"report.pdf", pdf_of(40, 50), "Page 1 line 0 of the report."},
  };
  constexpr std::size_t budget = 4096;
  for (const Case& c : cases) {
    auto read = read_office_text(c.path, c.bytes, own_pdf_extractor(), {}, budget);
    EXPECT_EQ(cut_text_fault(read, c.head, budget), "") << c.path;
  }
}

// The cut keeps what came before it exactly and ends between characters; a text below the
// budget is whole.
TEST(DocumentTextBudget, TheCutKeepsTheTextBeforeIt) {
  constexpr std::size_t budget = 300;
  const std::string note = document_cut_note(budget);
  EXPECT_EQ(note, "… дальше документ не прочитан: его текст больше 300 байт");
  EXPECT_EQ(document_cut_note(k_max_text_bytes), "… дальше документ не прочитан: его текст больше 20 МБ");

  // Six rows of ten cells of two-byte letters.
  std::string rows = "--- Лист «S» ---\n";
  for (int row = 0; row < 6; ++row) {
    for (int column = 0; column < 10; ++column) rows += column == 0 ? "ЖЖЖЖЖЖЖЖЖЖ" : "\tЖЖЖЖЖЖЖЖЖЖ";
    rows += '\n';
  }
  std::string kept(utf8_cut_bytes(rows, budget - note.size() - 1));
  while (kept.ends_with('\t') || kept.ends_with('\n')) kept.pop_back();
  auto read = read_office_text("cut.xlsx", workbook_naming("ЖЖЖЖЖЖЖЖЖЖ", 60), own_pdf_extractor(), {}, budget);
  ASSERT_TRUE(read && *read) << (read ? read->error() : "");
  EXPECT_EQ(**read, kept + "\n" + note);

  auto small = read_office_text("small.xlsx", workbook_naming("да", 3), own_pdf_extractor(), {}, budget);
  ASSERT_TRUE(small && *small);
  EXPECT_EQ(**small, "--- Лист «S» ---\nда\tда\tда");
}

}  // namespace
}  // namespace velmo::office
