// One text replacement in a Word document of 100,000 paragraphs (a document.xml of about 20 MB),
// the document's text before and after included, beside the floor: the same part inflated out of
// the package and deflated into a new one, with nothing read or changed in between.
#include <benchmark/benchmark.h>
#include <zip.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "agent/office/office_edit.hpp"
#include "agent/office/package.hpp"
#include "agent/office/package_rebuild.hpp"

namespace {

constexpr int kParagraphs = 100'000;

// A body whose paragraphs hold a bold run and a plain one, about 200 bytes of XML each.
std::string document_xml() {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
  char line[512];
  for (int i = 0; i < kParagraphs; ++i) {
    std::snprintf(
        line, sizeof line,
        "<w:p><w:pPr><w:spacing w:after=\"120\"/></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">"
        "Пункт %d: </w:t></w:r><w:r><w:t>сумма %d руб., срок %d дней, статус открыт</w:t></w:r></w:p>",
        i, i * 7, i % 90);
    xml += line;
  }
  xml += "</w:body></w:document>";
  return xml;
}

// A package of the content types and the body, deflated as an office program stores them.
std::string package_of(const std::string& xml) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open_from_source");
  zip_source_keep(buffer);
  static const std::string types =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>";
  for (auto [name, text] : {std::pair{"[Content_Types].xml", &types}, std::pair{"word/document.xml", &xml}}) {
    zip_source_t* source = zip_source_buffer(archive, text->data(), text->size(), 0);
    if (zip_file_add(archive, name, source, ZIP_FL_ENC_UTF_8) < 0) throw std::runtime_error("zip_file_add");
  }
  if (zip_close(archive) < 0) throw std::runtime_error("zip_close");
  zip_stat_t stat;
  zip_source_stat(buffer, &stat);
  std::string bytes(stat.size, '\0');
  zip_source_open(buffer);
  zip_source_read(buffer, bytes.data(), stat.size);
  zip_source_close(buffer);
  zip_source_free(buffer);
  return bytes;
}

std::size_t g_part_size = 0;

const std::string& package() {
  static const std::string bytes = [] {
    std::string xml = document_xml();
    g_part_size = xml.size();
    return package_of(xml);
  }();
  return bytes;
}

// The edit as the Edit tool's job runs it: a text in the middle paragraph replaced, across its two
// runs, and the document's text extracted from the old and the new package.
void BM_DocxReplace(benchmark::State& state) {
  const std::string& bytes = package();
  for (auto _ : state) {
    velmo::office::OfficeEditRequest request;
    request.bytes = bytes;
    request.old_string = "Пункт 50000: сумма 350000";
    request.new_string = "Пункт 50000: сумма 360000";
    request.path = "/bench/report.docx";
    request.kind = velmo::office::OfficeKind::docx;
    auto edited = velmo::office::edit_office_document(std::move(request));
    if (!edited || edited->new_text.empty()) state.SkipWithError(edited ? "no text" : edited.error().c_str());
    benchmark::DoNotOptimize(edited);
  }
  state.counters["package_MB"] = static_cast<double>(bytes.size()) / 1e6;
  state.counters["part_MB"] = static_cast<double>(g_part_size) / 1e6;
}
BENCHMARK(BM_DocxReplace)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the part inflated, then deflated into a new package, untouched.
void BM_DocxInflateDeflateFloor(benchmark::State& state) {
  const std::string& bytes = package();
  for (auto _ : state) {
    auto opened = velmo::office::open_office_package(bytes);
    std::optional<std::string> xml = read_package_part(*opened, "word/document.xml");
    auto rebuilt = velmo::office::rebuild_package(bytes, {{"word/document.xml", std::move(*xml)}}, {});
    if (!rebuilt) state.SkipWithError(rebuilt.error().c_str());
    benchmark::DoNotOptimize(rebuilt);
  }
}
BENCHMARK(BM_DocxInflateDeflateFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
