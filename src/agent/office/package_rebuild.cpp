#include "agent/office/package_rebuild.hpp"

#include <zip.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "agent/office/package.hpp"
#include "agent/office/sheet_model.hpp"
#include "agent/office/xml_reader.hpp"

namespace velmo::office {

namespace {

// 1980-01-01 00:00:00 in MS-DOS form: the earliest time a ZIP entry can carry.
constexpr zip_uint16_t kDosTime = 0;
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr zip_uint32_t kDeflateLevel = 6;

std::string library_error(zip_t* archive) { return zip_error_strerror(zip_get_error(archive)); }

std::string library_error(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}

struct SourceFree {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};
using SourcePtr = std::unique_ptr<zip_source_t, SourceFree>;

struct ArchiveDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ArchivePtr = std::unique_ptr<zip_t, ArchiveDiscard>;

// Puts `text` in place of entry `index` with the settings every rewritten part gets.
Result<void> replace_entry(zip_t* archive, zip_uint64_t index, const std::string& text) {
  // libzip 1.7 crashes in zip_close when the comment is cleared after the data was replaced, so
  // the comment goes first.
  if (zip_file_set_comment(archive, index, nullptr, 0, 0) < 0) return fail(library_error(archive));
  zip_source_t* source = zip_source_buffer(archive, text.data(), text.size(), 0);
  if (source == nullptr) return fail(library_error(archive));
  if (zip_file_replace(archive, index, source, 0) < 0) {
    zip_source_free(source);
    return fail(library_error(archive));
  }
  if (zip_set_file_compression(archive, index, ZIP_CM_DEFLATE, kDeflateLevel) < 0 ||
      zip_file_set_dostime(archive, index, kDosTime, kDosDate, 0) < 0 ||
      zip_file_extra_field_delete(archive, index, ZIP_EXTRA_FIELD_ALL, ZIP_FL_CENTRAL | ZIP_FL_LOCAL) < 0 ||
      zip_file_set_encryption(archive, index, ZIP_EM_NONE, nullptr) < 0)
    return fail(library_error(archive));
  return {};
}

// The whole content of a source that the archive was closed into.
Result<std::string> read_source(zip_source_t* source) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_source_stat(source, &stat) < 0 || zip_source_open(source) < 0)
    return fail(zip_error_strerror(zip_source_error(source)));
  std::string bytes;
  if (stat.valid & ZIP_STAT_SIZE) bytes.reserve(stat.size);
  char chunk[1 << 16];
  for (;;) {
    zip_int64_t got = zip_source_read(source, chunk, sizeof chunk);
    if (got < 0) {
      std::string message = zip_error_strerror(zip_source_error(source));
      zip_source_close(source);
      return fail(message);
    }
    if (got == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  zip_source_close(source);
  return bytes;
}

}  // namespace

Result<std::string> rebuild_package(std::string_view input, const ReplacedParts& replaced,
                                    const std::vector<std::string>& removed) {
  TRY(open_office_package(input));
  zip_error_t error;
  zip_error_init(&error);
  SourcePtr source(zip_source_buffer_create(input.data(), input.size(), 0, &error));
  if (!source) return fail(library_error(&error));
  ArchivePtr archive(zip_open_from_source(source.get(), 0, &error));
  if (!archive) return fail(library_error(&error));
  // The archive owns the source from here; the extra reference keeps it for reading it back.
  zip_source_keep(source.get());
  zip_error_fini(&error);

  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* raw_name = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
    if (raw_name == nullptr) return fail(library_error(archive.get()));
    std::string name = raw_name;
    if (std::find(removed.begin(), removed.end(), name) != removed.end()) {
      if (zip_delete(archive.get(), index) < 0) return fail(library_error(archive.get()));
      continue;
    }
    auto text = replaced.find(name);
    if (text == replaced.end()) continue;
    if (auto put = replace_entry(archive.get(), index, text->second); !put) return fail(put.error());
  }

  if (zip_close(archive.get()) < 0) return fail(library_error(archive.get()));
  archive.release();  // closed and freed by zip_close
  return read_source(source.get());
}

namespace {

bool opens_element(const XmlEvent& event) {
  return event.kind == XmlEventKind::start_tag || event.kind == XmlEventKind::empty_element;
}

bool reading_ended(const XmlEvent& event) {
  return event.kind == XmlEventKind::end_of_file || event.kind == XmlEventKind::error;
}

constexpr std::string_view kChain = "xl/calcChain.xml";
constexpr std::string_view kWorkbookRels = "xl/_rels/workbook.xml.rels";
constexpr std::string_view kContentTypes = "[Content_Types].xml";
constexpr std::string_view kWorkbook = "xl/workbook.xml";

// `xml` without the empty elements `name` whose attribute `key` ends with "calcChain.xml"; an XML
// error ends the search and the cuts found so far are made.
std::string without_chain_elements(std::string_view xml, std::string_view name, std::string_view key) {
  std::vector<PartEdit> cuts;
  XmlReader events(xml);
  for (XmlEvent event = events.next(); !reading_ended(event); event = events.next()) {
    if (event.kind != XmlEventKind::empty_element || event.name != name) continue;
    auto value = xml_attribute(event.tag, key);
    if (value && value->ends_with("calcChain.xml")) cuts.push_back({event.begin, event.end, {}});
  }
  return apply_part_edits(xml, std::move(cuts));
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The workbook text set to recalculate every formula when it is opened.
std::string with_full_calculation(std::string_view workbook) {
  XmlReader events(workbook);
  for (XmlEvent event = events.next(); !reading_ended(event); event = events.next()) {
    if (!opens_element(event) || event.name != "calcPr") continue;
    std::string tag(workbook.substr(event.begin, event.end - event.begin));
    if (tag.find("fullCalcOnLoad=") != std::string::npos) {
      replace_all(tag, "fullCalcOnLoad=\"0\"", "fullCalcOnLoad=\"1\"");
      replace_all(tag, "fullCalcOnLoad=\"false\"", "fullCalcOnLoad=\"1\"");
    } else {
      tag.replace(tag.find("<calcPr"), 7, "<calcPr fullCalcOnLoad=\"1\"");
    }
    return apply_part_edits(workbook, {{event.begin, event.end, std::move(tag)}});
  }
  // The elements that follow calcPr in a workbook, and the workbook's end.
  static constexpr std::string_view kAfter[] = {
      "<oleSize",       "<customWorkbookViews", "<pivotCaches",       "<smartTagPr", "<smartTagTypes",
      "<webPublishing", "<fileRecoveryPr",      "<webPublishObjects", "<extLst",     "</workbook>"};
  std::size_t place = std::string_view::npos;
  for (std::string_view text : kAfter) place = std::min(place, workbook.find(text));
  if (place == std::string_view::npos) return std::string(workbook);
  return apply_part_edits(workbook, {{place, place, "<calcPr fullCalcOnLoad=\"1\"/>"}});
}

}  // namespace

Result<std::string> finish_xlsx_edit(std::string_view input, ReplacedParts replaced) {
  auto package = TRY(open_office_package(input));
  std::vector<std::string> removed;
  auto names = package_entry_names(package);
  if (std::find(names.begin(), names.end(), kChain) != names.end()) {
    removed.emplace_back(kChain);
    if (auto rels = read_package_part(package, kWorkbookRels))
      replaced[std::string(kWorkbookRels)] = without_chain_elements(*rels, "Relationship", "Target");
    if (auto types = read_package_part(package, kContentTypes))
      replaced[std::string(kContentTypes)] = without_chain_elements(*types, "Override", "PartName");
  }
  if (auto workbook = read_package_part(package, kWorkbook))
    replaced[std::string(kWorkbook)] = with_full_calculation(*workbook);
  for (const auto& [name, text] : replaced)
    if (auto broken = check_edited_xml(text)) return fail(std::move(*broken));
  return rebuild_package(input, replaced, removed);
}

}  // namespace velmo::office
