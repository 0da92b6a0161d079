// Reading office documents as text, against the floors of the same work: a Word document whose
// document.xml is 50 MB and a workbook of 100 sheets × 2000 rows beside zlib's inflate of the same
// parts alone; a 200-page text PDF beside pdftotext of it, and a one-page PDF through both for
// the cost of starting the child. The PDF child is this program started again with --pdf-text,
// as the program does. Small hostile documents whose text is far larger than the budget (an 8 MiB
// shared string shown by 150 and by 1000 cells, 25 and 100 slides of 1 MB of text each) read
// beside plain ones that give as much text as the budget holds. Each read also reports the growth
// of the resident set while it ran (peak_MB: VmHWM after resetting it, less the resident set
// before).
//   cmake --build build --target office_read_bench && build/bench/office_read_bench
#include "agent/office/office_text.hpp"
#include "agent/office/package.hpp"
#include "agent/office/pdf_text.hpp"
#include "runtime/process.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <zlib.h>

#include <malloc.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

using velmo::office::PackageParts;

// The archive of `parts`, written by the program's own package writer.
std::string make_zip(const PackageParts& parts) {
  velmo::Result<std::string> bytes = velmo::office::write_office_file(parts);
  if (!bytes) {
    std::fprintf(stderr, "office_read_bench: %s\n", bytes.error().c_str());
    std::exit(1);
  }
  return std::move(*bytes);
}

// A part as raw deflate data, which the floor inflates back.
struct Compressed {
  std::string data;
  std::size_t size = 0;
};

Compressed deflate_raw(std::string_view text) {
  z_stream stream{};
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, text.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return {std::move(out), text.size()};
}

std::size_t inflate_raw(const Compressed& part, std::string& into) {
  into.resize(part.size);
  z_stream stream{};
  inflateInit2(&stream, -15);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(part.data.data()));
  stream.avail_in = static_cast<uInt>(part.data.size());
  stream.next_out = reinterpret_cast<Bytef*>(into.data());
  stream.avail_out = static_cast<uInt>(into.size());
  inflate(&stream, Z_FINISH);
  std::size_t out = stream.total_out;
  inflateEnd(&stream);
  return out;
}

std::string word_document_xml(std::size_t bytes) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document "
      "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
  for (int i = 0; xml.size() < bytes; ++i) {
    if (i % 200 == 199) {
      xml += "<w:tbl>";
      for (int r = 0; r < 5; ++r) {
        xml += "<w:tr>";
        for (int c = 0; c < 4; ++c)
          xml += fmt::format("<w:tc><w:p><w:r><w:t>cell {} {} &amp; more</w:t></w:r></w:p></w:tc>", r, c);
        xml += "</w:tr>";
      }
      xml += "</w:tbl>";
      continue;
    }
    xml += fmt::format(
        "<w:p><w:pPr><w:pStyle w:val=\"Normal\"/></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">"
        "Параграф {}: </w:t></w:r><w:r><w:t>the quick brown fox jumps over the lazy dog, and the river keeps "
        "rising</w:t><w:tab/><w:t>{}</w:t></w:r></w:p>",
        i, i * 7);
  }
  return xml + "</w:body></w:document>";
}

struct Workbook {
  std::string bytes;
  std::vector<Compressed> parts;  // the shared strings and every sheet
};

Workbook make_workbook(int sheets, int rows) {
  std::string shared = "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
  for (int i = 0; i < 1000; ++i) shared += fmt::format("<si><t>name {} of the list</t></si>", i);
  shared += "</sst>";
  std::string workbook = "<workbook xmlns:r=\"r\"><sheets>";
  std::string rels = "<Relationships>";
  PackageParts entries = {{"xl/sharedStrings.xml", shared}};
  Workbook out;
  out.parts.push_back(deflate_raw(shared));
  for (int s = 1; s <= sheets; ++s) {
    workbook += fmt::format("<sheet name=\"Sheet{}\" sheetId=\"{}\" r:id=\"rId{}\"/>", s, s, s);
    rels += fmt::format("<Relationship Id=\"rId{}\" Target=\"worksheets/sheet{}.xml\"/>", s, s);
    std::string sheet = "<worksheet><sheetData>";
    for (int r = 1; r <= rows; ++r) {
      sheet += fmt::format(
          "<row r=\"{0}\"><c r=\"A{0}\" t=\"s\"><v>{1}</v></c><c r=\"B{0}\"><v>{2}</v></c><c "
          "r=\"C{0}\"><v>{3}.25</v></c>"
          "<c r=\"D{0}\" t=\"b\"><v>{4}</v></c><c r=\"E{0}\"><f>B{0}*C{0}</f><v>{5}</v></c></row>",
          r, (r * 13) % 1000, r * s, r, r % 2, r * 3);
    }
    sheet += "</sheetData></worksheet>";
    out.parts.push_back(deflate_raw(sheet));
    entries.emplace_back(fmt::format("xl/worksheets/sheet{}.xml", s), std::move(sheet));
  }
  entries.emplace_back("xl/workbook.xml", workbook + "</sheets></workbook>");
  entries.emplace_back("xl/_rels/workbook.xml.rels", rels + "</Relationships>");
  out.bytes = make_zip(entries);
  return out;
}

std::string workbook_part_xml(std::string_view name) {
  return fmt::format("<workbook xmlns:r=\"r\"><sheets><sheet name=\"{}\" r:id=\"rId1\"/></sheets></workbook>", name);
}

const char* const k_one_sheet_rels =
    "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/></Relationships>";

// One shared string of 8 MiB that `cells` cells show, ten to a row: 9.6 KB on disk.
std::string hostile_workbook(int cells) {
  std::string sheet = "<worksheet><sheetData>";
  for (int row = 0; row * 10 < cells; ++row) {
    sheet += "<row>";
    for (int column = 0; column < 10 && row * 10 + column < cells; ++column) sheet += "<c t=\"s\"><v>0</v></c>";
    sheet += "</row>";
  }
  sheet += "</sheetData></worksheet>";
  return make_zip({{"xl/workbook.xml", workbook_part_xml("S")},
                   {"xl/_rels/workbook.xml.rels", k_one_sheet_rels},
                   {"xl/sharedStrings.xml", "<sst><si><t>" + std::string(8u << 20, 'x') + "</t></si></sst>"},
                   {"xl/worksheets/sheet1.xml", sheet}});
}

// About as much text as the budget holds (20 MB), in 10 000 rows of four 500-byte inline strings
// over five sheets.
std::string plain_workbook() {
  std::string workbook = "<workbook xmlns:r=\"r\"><sheets>";
  std::string rels = "<Relationships>";
  PackageParts entries;
  const std::string cell = fmt::format("<c t=\"inlineStr\"><is><t>{}</t></is></c>", std::string(500, 'x'));
  for (int s = 1; s <= 5; ++s) {
    workbook += fmt::format("<sheet name=\"Sheet{}\" r:id=\"rId{}\"/>", s, s);
    rels += fmt::format("<Relationship Id=\"rId{}\" Target=\"worksheets/sheet{}.xml\"/>", s, s);
    std::string sheet = "<worksheet><sheetData>";
    for (int r = 0; r < 2000; ++r) sheet += "<row>" + cell + cell + cell + cell + "</row>";
    entries.push_back({fmt::format("xl/worksheets/sheet{}.xml", s), sheet + "</sheetData></worksheet>"});
  }
  entries.push_back({"xl/workbook.xml", workbook + "</sheets></workbook>"});
  entries.push_back({"xl/_rels/workbook.xml.rels", rels + "</Relationships>"});
  return make_zip(entries);
}

// `slides` slides of one paragraph of `bytes` bytes of text each.
std::string presentation(int slides, std::size_t bytes) {
  const std::string slide = fmt::format("<p:sld><a:p><a:r><a:t>{}</a:t></a:r></a:p></p:sld>", std::string(bytes, 'x'));
  PackageParts parts;
  for (int i = 1; i <= slides; ++i) parts.push_back({fmt::format("ppt/slides/slide{}.xml", i), slide});
  return make_zip(parts);
}

// A PDF of `pages` pages of Helvetica text, 50 lines each, written object by object.
std::string make_pdf(int pages) {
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
    object(
        fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                    "/Contents {} 0 R >>",
                    5 + 2 * p));
    std::string text = "BT /F1 10 Tf 14 TL 50 760 Td\n";
    for (int line = 0; line < 50; ++line)
      text += fmt::format("(Page {} line {}: the quick brown fox jumps over the lazy dog again.) '\n", p + 1, line + 1);
    text += "ET";
    object(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", text.size(), text));
  }
  std::size_t xref = pdf.size();
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", offsets.size() + 1);
  for (std::size_t offset : offsets) pdf += fmt::format("{:010} 00000 n \n", offset);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", offsets.size() + 1, xref);
  return pdf;
}

long status_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field)) return std::strtol(line.c_str() + std::string_view(field).size(), nullptr, 10);
  return 0;
}

// The resident set's growth while `work` runs, in MB. Memory freed before it goes back to the
// system first, so that the work cannot reuse pages already counted.
double peak_growth_mb(const std::function<void()>& work) {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  long before = status_kb("VmRSS:");
  work();
  return static_cast<double>(status_kb("VmHWM:") - before) / 1024.0;
}

const std::string& docx_xml() {
  static const std::string xml = word_document_xml(50u * 1000 * 1000);
  return xml;
}
const std::string& docx_bytes() {
  static const std::string bytes = make_zip({{"word/document.xml", docx_xml()}});
  return bytes;
}
const Compressed& docx_part() {
  static const Compressed part = deflate_raw(docx_xml());
  return part;
}
const Workbook& workbook() {
  static const Workbook book = make_workbook(100, 2000);
  return book;
}

struct PdfFile {
  std::string bytes;
  std::string path;
};

const PdfFile& pdf_file(int pages) {
  static std::map<int, PdfFile> files;
  auto [it, added] = files.try_emplace(pages);
  if (added) {
    it->second.bytes = make_pdf(pages);
    it->second.path = fmt::format("/tmp/office-read-bench-{}-{}.pdf", ::getpid(), pages);
    std::ofstream(it->second.path, std::ios::binary) << it->second.bytes;
  }
  return it->second;
}

void BM_DocxInflateFloor(benchmark::State& state) {
  const Compressed& part = docx_part();  // made before the clock runs
  std::string into;
  for (auto _ : state) benchmark::DoNotOptimize(inflate_raw(part, into));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(docx_part().size));
}

void BM_DocxRead(benchmark::State& state) {
  const std::string& bytes = docx_bytes();
  std::size_t size = 0;
  state.counters["peak_MB"] =
      peak_growth_mb([&] { size = (**velmo::office::read_office_text("big.docx", bytes)).size(); });
  for (auto _ : state) benchmark::DoNotOptimize(velmo::office::read_office_text("big.docx", bytes));
  state.counters["text_MB"] = static_cast<double>(size) / 1e6;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(docx_part().size));
}

// The same into memory of its own each time, as a read must: what first touching 50 MB costs
// shows here (a lot inside some virtual machines).
void BM_DocxInflateFreshFloor(benchmark::State& state) {
  const Compressed& part = docx_part();
  for (auto _ : state) {
    std::string into;
    benchmark::DoNotOptimize(inflate_raw(part, into));
  }
}

// The two halves of a document's read: the part out of the archive, and its text out of the part.
void BM_DocxPartOnly(benchmark::State& state) {
  const std::string& bytes = docx_bytes();
  for (auto _ : state) {
    auto package = velmo::office::open_office_package(bytes);
    benchmark::DoNotOptimize(velmo::office::read_package_part(*package, "word/document.xml"));
  }
}

void BM_DocxTextOnly(benchmark::State& state) {
  const std::string& xml = docx_xml();
  for (auto _ : state) benchmark::DoNotOptimize(velmo::office::paragraph_text(xml, "w:"));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(xml.size()));
}

void BM_XlsxInflateFloor(benchmark::State& state) {
  const Workbook& book = workbook();
  std::string into;
  for (auto _ : state)
    for (const Compressed& part : book.parts) benchmark::DoNotOptimize(inflate_raw(part, into));
}

void BM_XlsxRead(benchmark::State& state) {
  const std::string& bytes = workbook().bytes;
  std::size_t size = 0;
  state.counters["peak_MB"] =
      peak_growth_mb([&] { size = (**velmo::office::read_office_text("big.xlsx", bytes)).size(); });
  for (auto _ : state) benchmark::DoNotOptimize(velmo::office::read_office_text("big.xlsx", bytes));
  state.counters["text_MB"] = static_cast<double>(size) / 1e6;
}

// One read of `bytes` as `path`: its time by the clock, its peak and its text by the counters.
void read_document(benchmark::State& state, const char* path, const std::string& bytes) {
  std::size_t size = 0;
  state.counters["peak_MB"] = peak_growth_mb([&] {
    auto text = velmo::office::read_office_text(path, bytes);
    if (text && *text) size = (*text)->size();
  });
  state.counters["text_MB"] = static_cast<double>(size) / 1e6;
  state.counters["file_KB"] = static_cast<double>(bytes.size()) / 1e3;
  for (auto _ : state) benchmark::DoNotOptimize(velmo::office::read_office_text(path, bytes));
}

void BM_HostileWorkbookRead(benchmark::State& state) {
  static std::map<int, std::string> books;
  auto [it, added] = books.try_emplace(static_cast<int>(state.range(0)));
  if (added) it->second = hostile_workbook(it->first);
  read_document(state, "hostile.xlsx", it->second);
}

void BM_PlainWorkbookRead(benchmark::State& state) {
  static const std::string book = plain_workbook();
  read_document(state, "plain.xlsx", book);
}

void BM_HostilePresentationRead(benchmark::State& state) {
  static std::map<int, std::string> decks;
  auto [it, added] = decks.try_emplace(static_cast<int>(state.range(0)));
  if (added) it->second = presentation(it->first, 1000u * 1000);
  read_document(state, "hostile.pptx", it->second);
}

void BM_PlainPresentationRead(benchmark::State& state) {
  static const std::string deck = presentation(20, 1000u * 1000);
  read_document(state, "plain.pptx", deck);
}

void BM_PdfRead(benchmark::State& state) {
  const PdfFile& file = pdf_file(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto text = velmo::office::read_office_text("big.pdf", file.bytes);
    if (!text || !*text) state.SkipWithError("the PDF did not read");
  }
}

void BM_PdftotextFloor(benchmark::State& state) {
  const PdfFile& file = pdf_file(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto run = rt::run_collect(
        {.argv = {"pdftotext", file.path, "-"}, .stdout_mode = rt::Stdio::pipe, .stderr_mode = rt::Stdio::pipe}, {});
    if (!run || !run->status.success()) state.SkipWithError("pdftotext failed");
  }
}

BENCHMARK(BM_DocxInflateFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DocxInflateFreshFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DocxRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DocxPartOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DocxTextOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XlsxInflateFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XlsxRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileWorkbookRead)->Arg(150)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWorkbookRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostilePresentationRead)->Arg(25)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainPresentationRead)->Unit(benchmark::kMillisecond);
// 200 pages, and one page for what starting the child costs on each side.
BENCHMARK(BM_PdfRead)->Arg(200)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PdftotextFloor)->Arg(200)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == velmo::office::k_pdf_text_argument)
    return velmo::office::pdf_text_main();
  std::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (int pages : {1, 200}) std::remove(fmt::format("/tmp/office-read-bench-{}-{}.pdf", ::getpid(), pages).c_str());
  return 0;
}
