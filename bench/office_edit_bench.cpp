// Setting one cell in a large workbook: a 40 MB sheet part beside 40 MB of parts the edit leaves
// alone. The floor is what any rewrite of that sheet must pay: inflating it and deflating it again
// (zlib, level 6). The untouched parts' share is timed apart: a rebuild that replaces one small
// part of a package holding only them, against a plain copy of their compressed bytes.
#include <benchmark/benchmark.h>
#include <zip.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "agent/office/office_edit.hpp"
#include "agent/office/package_rebuild.hpp"
#include "agent/office/xlsx_cells.hpp"

namespace {

using Parts = std::vector<std::pair<std::string, std::string>>;

// The size of each of the two sheets. It must stay within zlib's 32-bit avail_in and avail_out, as
// the helpers below pass a whole part in one call.
constexpr std::size_t kPartBytes = 40'000'000;

// A sheet of numbers and inline strings, about `bytes` long.
std::string big_sheet(std::size_t bytes) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet "
      "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
  // The size is checked before each row, so the result passes `bytes` by at most one row and the
  // closing tags. The values follow from the row number alone, which makes every run's input the
  // same: row 2 holds 15838, "item 62" and 2.25.
  for (unsigned row = 1; xml.size() < bytes; ++row) {
    std::string r = std::to_string(row);
    xml += "<row r=\"" + r + "\"><c r=\"A" + r + "\"><v>" + std::to_string(row * 7919u % 100003u) + "</v></c><c r=\"B" +
           r + "\" t=\"inlineStr\"><is><t>item " + std::to_string(row * 31u % 977u) + "</t></is></c><c r=\"C" + r +
           "\"><v>" + std::to_string(row % 1000) + ".25</v></c></row>";
  }
  return xml + "</sheetData></worksheet>";
}

// Builds the zip package in memory. libzip only notes the buffers when they are added and reads
// them in zip_close, so `parts` must stay alive and unchanged until then.
std::string zip_parts(const Parts& parts) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open_from_source");
  // The archive owns the source and drops its reference in zip_close. This extra reference keeps
  // the finished bytes readable afterwards, and zip_source_free below gives it back.
  zip_source_keep(out);
  for (const auto& [name, text] : parts) {
    zip_source_t* data = zip_source_buffer(archive, text.data(), text.size(), 0);
    zip_int64_t index = zip_file_add(archive, name.c_str(), data, ZIP_FL_ENC_UTF_8);
    // Level 6 is set by name so that the package is packed at the same level as deflate_level6
    // uses for the floor.
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 6);
  }
  // The compression and the writing happen here; before this call the output source holds no
  // archive to read.
  if (zip_close(archive) < 0) throw std::runtime_error("zip_close");
  zip_stat_t stat;
  zip_source_stat(out, &stat);
  zip_source_open(out);
  std::string bytes(stat.size, '\0');
  zip_source_read(out, bytes.data(), bytes.size());
  zip_source_close(out);
  zip_source_free(out);
  return bytes;
}

// The parts that make two sheets a workbook. A sheet name leads to its part through the
// relationship id: "Big" has rId1, which targets worksheets/sheet1.xml relative to xl/, and
// "Other" has rId2 for sheet2.xml. The names and ids here must agree with the part names that
// Fixture adds.
Parts workbook_frame() {
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  const std::string rels_ns = "http://schemas.openxmlformats.org/package/2006/relationships";
  const std::string doc_rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  return {
      {"[Content_Types].xml",
       head +
           "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"rels\" "
           "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"xml\" "
           "ContentType=\"application/xml\"/></Types>"},
      {"_rels/.rels", head + "<Relationships xmlns=\"" + rels_ns + "\"><Relationship Id=\"rId1\" Type=\"" + doc_rel +
                          "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
      {"xl/workbook.xml",
       head + "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" xmlns:r=\"" + doc_rel +
           "\"><sheets><sheet name=\"Big\" sheetId=\"1\" r:id=\"rId1\"/><sheet name=\"Other\" "
           "sheetId=\"2\" r:id=\"rId2\"/></sheets><calcPr calcId=\"191029\"/></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       head + "<Relationships xmlns=\"" + rels_ns + "\"><Relationship Id=\"rId1\" Type=\"" + doc_rel +
           "/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"" + doc_rel +
           "/worksheet\" Target=\"worksheets/sheet2.xml\"/></Relationships>"},
  };
}

struct Fixture {
  // Both texts are made by member initializers, so they are ready when the constructor body packs
  // them. They are equal in content, as big_sheet depends on the size alone.
  std::string sheet = big_sheet(kPartBytes);
  std::string other = big_sheet(kPartBytes);
  std::string package;
  std::string untouched_only;
  std::string compressed_sheet;
  std::string compressed_other;

  Fixture() {
    Parts parts = workbook_frame();
    parts.push_back({"xl/worksheets/sheet1.xml", sheet});
    parts.push_back({"xl/worksheets/sheet2.xml", other});
    package = zip_parts(parts);
    // The workbook part is a stub that BM_CopyUntouchedParts replaces; the sheet is the same text
    // as in the full package.
    untouched_only = zip_parts({{"xl/workbook.xml", "<workbook/>"}, {"xl/worksheets/sheet2.xml", other}});
    compressed_sheet = deflate_level6(sheet);
    compressed_other = deflate_level6(other);
  }

  // Compresses in a single call. compressBound gives room for the worst case, so Z_FINISH can take
  // the whole input at once, and the string is then cut to the bytes written.
  static std::string deflate_level6(const std::string& text) {
    std::string out(compressBound(text.size()), '\0');
    z_stream stream{};
    // Negative window bits select raw deflate with no zlib header or checksum, the form a zip
    // entry stores. inflate_raw must use the same -15.
    deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // zlib declares next_in without const but does not write through it, so the cast leaves the
    // text unchanged.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
  }

  // A raw stream does not record its unpacked length, so the caller must pass the exact size: too
  // small a value would cut the text short, too large a one would leave zero bytes at its end.
  static std::string inflate_raw(const std::string& compressed, std::size_t size) {
    std::string out(size, '\0');
    z_stream stream{};
    inflateInit2(&stream, -15);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    inflate(&stream, Z_FINISH);
    inflateEnd(&stream);
    return out;
  }
};

// Made once, at the first benchmark that asks for it and before that benchmark's timed loop. The
// library may call a benchmark function several times to settle its iteration count, and packing
// the sheets again each time would be slow.
Fixture& fixture() {
  static Fixture made;
  return made;
}

void BM_SetOneCell(benchmark::State& state) {
  Fixture& f = fixture();
  // B2 is in the second row of sheet1.xml and holds the inline string "item 62", so the edit turns
  // a text cell into a number near the start of the part.
  nlohmann::json cells = {{"Big!B2", 42}};
  for (auto _ : state) {
    auto out = velmo::office::edit_xlsx_cells(f.package, cells);
    if (!out) state.SkipWithError(out.error().c_str());
    benchmark::DoNotOptimize(out);
  }
  // The rate is over the compressed package, not over the 80 MB of XML inside it.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.package.size()));
}

// The floor: the sheet part inflated and deflated again, nothing else.
void BM_FloorInflateDeflateSheet(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // Both strings are made anew each time, so their allocation is part of the floor.
    std::string text = Fixture::inflate_raw(f.compressed_sheet, f.sheet.size());
    std::string again = Fixture::deflate_level6(text);
    benchmark::DoNotOptimize(again);
  }
}

// The untouched parts' share: a rebuild of a package holding only them and one small part,
// which it replaces.
void BM_CopyUntouchedParts(benchmark::State& state) {
  Fixture& f = fixture();
  velmo::office::ReplacedParts replaced = {{"xl/workbook.xml", "<workbook></workbook>"}};
  for (auto _ : state) {
    auto out = velmo::office::rebuild_package(f.untouched_only, replaced, {});
    if (!out) state.SkipWithError(out.error().c_str());
    benchmark::DoNotOptimize(out);
  }
  // Counts the compressed sheet only, without the small part and the zip records, so that this
  // rate and the memcpy's refer to the same bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.compressed_other.size()));
}

// Memory speed for the same bytes: one plain copy of the untouched part's compressed data.
void BM_MemcpyUntouchedParts(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // A fresh string for each copy, so the allocation and the zero fill are in the figure beside
    // the memcpy.
    std::string copy(f.compressed_other.size(), '\0');
    std::memcpy(copy.data(), f.compressed_other.data(), copy.size());
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.compressed_other.size()));
}

// One text replaced in a Word document of 100,000 paragraphs (a body part of about 23 MB), as the
// Edit tool's job runs it: across the two runs of the middle paragraph, the document's text before
// and after included. The floor is the body inflated and deflated again (zlib, level 6).
constexpr int kWordParagraphs = 100'000;

// Kept apart from Fixture, so a run filtered to the Word benchmarks does not build the two large
// sheets; it borrows only Fixture's static functions.
struct WordFixture {
  std::string body;
  std::string package;
  std::string compressed_body;

  WordFixture() {
    body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
    // A paragraph takes about 230 bytes, Cyrillic letters counting two each in UTF-8. snprintf
    // cuts what does not fit, which would break the XML, so a longer template needs a larger
    // buffer.
    char line[512];
    for (int i = 0; i < kWordParagraphs; ++i) {
      // Each paragraph has a bold run and a plain one. Paragraph 50000 reads "Пункт 50000: " and
      // then "сумма 350000 руб., срок 50 дней", from 50000 * 7 and 50000 % 90. The preserve
      // attribute keeps the space that ends the first run, which the replaced text spans.
      std::snprintf(line, sizeof line,
                    "<w:p><w:pPr><w:spacing w:after=\"120\"/></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t "
                    "xml:space=\"preserve\">Пункт %d: </w:t></w:r><w:r><w:t>сумма %d руб., срок %d дней, статус "
                    "открыт</w:t></w:r></w:p>",
                    i, i * 7, i % 90);
      body += line;
    }
    body += "</w:body></w:document>";
    package = zip_parts({{"[Content_Types].xml",
                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
                          "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>"},
                         {"word/document.xml", body}});
    compressed_body = Fixture::deflate_level6(body);
  }
};

WordFixture& word_fixture() {
  static WordFixture made;
  return made;
}

void BM_ReplaceWordText(benchmark::State& state) {
  WordFixture& f = word_fixture();
  for (auto _ : state) {
    // The request is moved into the call, so each iteration needs a new one.
    velmo::office::OfficeEditRequest request;
    request.bytes = f.package;
    // Starts in the bold run and ends in the plain one. The paragraph number makes it unique in
    // the document; it must follow the template and the factor 7 in WordFixture.
    request.old_string = "Пункт 50000: сумма 350000";
    request.new_string = "Пункт 50000: сумма 360000";
    request.path = "/bench/report.docx";
    request.kind = velmo::office::OfficeKind::docx;
    auto edited = velmo::office::edit_office_document(std::move(request));
    // An empty text after the edit counts as a failure too, since producing that text is part of
    // the work being timed.
    if (!edited || edited->new_text.empty()) state.SkipWithError(edited ? "no text" : edited.error().c_str());
    benchmark::DoNotOptimize(edited);
  }
  // The unpacked size of the body, to read the time against.
  state.counters["body_MB"] = static_cast<double>(f.body.size()) / 1e6;
}

// The floor: the body part inflated and deflated again, nothing else.
void BM_FloorInflateDeflateWordBody(benchmark::State& state) {
  WordFixture& f = word_fixture();
  for (auto _ : state) {
    // The body's own length serves as the exact unpacked size that inflate_raw needs.
    std::string text = Fixture::inflate_raw(f.compressed_body, f.body.size());
    std::string again = Fixture::deflate_level6(text);
    benchmark::DoNotOptimize(again);
  }
}

// Each floor is registered ahead of the edit it is held against. All use wall time, so work an
// edit might hand to other threads would still count.
BENCHMARK(BM_FloorInflateDeflateSheet)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SetOneCell)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyUntouchedParts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyUntouchedParts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FloorInflateDeflateWordBody)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReplaceWordText)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
