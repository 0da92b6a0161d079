#include "agent/office/package_rebuild.hpp"

#include <zip.h>
#include <zlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "agent/office/package.hpp"
#include "agent/office/sheet_model.hpp"
#include "agent/office/xml_reader.hpp"

namespace velmo::office {

namespace {

// 1980-01-01 00:00:00 in MS-DOS form: the earliest time a ZIP entry can carry.
constexpr zip_uint16_t kDosTime = 0;
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr int kDeflateLevel = 6;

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

// A part's text deflated here (level 6, raw stream), handed to libzip as data that is already
// compressed. libzip 1.7 cannot be given a level for an entry whose stored method is Deflate
// already: it drops the level and deflates at 9, three times slower.
struct DeflatedText {
  std::string data;
  zip_uint64_t size = 0;
  zip_uint32_t crc = 0;
  std::size_t read = 0;
  zip_error_t error;
};

std::optional<DeflatedText> deflate_text(const std::string& text) {
  z_stream stream{};
  if (deflateInit2(&stream, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  DeflatedText out;
  out.data.resize(deflateBound(&stream, text.size()));
  stream.next_out = reinterpret_cast<Bytef*>(out.data.data());
  std::size_t given = 0;
  int status = Z_OK;
  while (status == Z_OK) {
    // zlib counts in 32 bits: the text and the room are handed over in slices.
    if (stream.avail_in == 0 && given < text.size()) {
      std::size_t slice = std::min<std::size_t>(text.size() - given, 1u << 30);
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + given));
      stream.avail_in = static_cast<uInt>(slice);
      given += slice;
    }
    std::size_t room = out.data.size() - stream.total_out;
    stream.next_out = reinterpret_cast<Bytef*>(out.data.data() + stream.total_out);
    stream.avail_out = static_cast<uInt>(std::min<std::size_t>(room, 1u << 30));
    status = deflate(&stream, given == text.size() ? Z_FINISH : Z_NO_FLUSH);
  }
  std::size_t written = stream.total_out;
  deflateEnd(&stream);
  if (status != Z_STREAM_END) return std::nullopt;
  out.data.resize(written);
  out.size = text.size();
  uLong crc = crc32_z(0, nullptr, 0);
  out.crc = static_cast<zip_uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(text.data()), text.size()));
  zip_error_init(&out.error);
  return out;
}

zip_int64_t deflated_source(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* text = static_cast<DeflatedText*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      text->read = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      std::size_t n = std::min<std::size_t>(length, text->data.size() - text->read);
      std::memcpy(data, text->data.data() + text->read, n);
      text->read += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* stat = static_cast<zip_stat_t*>(data);
      zip_stat_init(stat);
      stat->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
      stat->size = text->size;
      stat->comp_size = text->data.size();
      stat->comp_method = ZIP_CM_DEFLATE;
      stat->crc = text->crc;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&text->error, data, length);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&text->error);
      delete text;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&text->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Puts `text` in place of entry `index` with the settings every rewritten part gets.
Result<void> replace_entry(zip_t* archive, zip_uint64_t index, const std::string& text) {
  // libzip 1.7 crashes in zip_close when the comment is cleared after the data was replaced, so
  // the comment goes first.
  if (zip_file_set_comment(archive, index, nullptr, 0, 0) < 0) return fail(library_error(archive));
  auto deflated = deflate_text(text);
  if (!deflated) return fail(std::string(zError(Z_MEM_ERROR)));
  auto* state = new DeflatedText(std::move(*deflated));
  zip_source_t* source = zip_source_function(archive, deflated_source, state);
  if (source == nullptr) {
    zip_error_fini(&state->error);
    delete state;
    return fail(library_error(archive));
  }
  if (zip_file_replace(archive, index, source, 0) < 0) {
    zip_source_free(source);
    return fail(library_error(archive));
  }
  // The method is named so that an entry stored before is not expanded again from the deflated
  // data; for one that was deflated before this changes nothing.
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
  // Bytes that are no package get the opener's own message; it is asked only then, since it
  // copies the whole input.
  if (input.empty()) return fail(open_office_package(input).error());
  zip_error_t error;
  zip_error_init(&error);
  // libzip 1.7 can free the memory under a buffer source that it rewrote even when told not to
  // (seen when the archive's first entries stay as they are), so it gets a malloc'd copy of its
  // own, which it may free.
  void* copy = std::malloc(std::max<std::size_t>(input.size(), 1));
  if (copy == nullptr) return fail(std::string(std::strerror(ENOMEM)));
  std::memcpy(copy, input.data(), input.size());
  SourcePtr source(zip_source_buffer_create(copy, input.size(), 1, &error));
  if (!source) {
    std::free(copy);
    return fail(library_error(&error));
  }
  ArchivePtr archive(zip_open_from_source(source.get(), 0, &error));
  if (!archive) {
    std::string message = library_error(&error);
    if (auto opened = open_office_package(input); !opened) return fail(opened.error());
    return fail(message);
  }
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
