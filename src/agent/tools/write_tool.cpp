/*
 * Turns a whole-file write into a checked FileChange and then carries it out. prepare_write_change
 * only reads: it resolves the path, loads the present content and builds the new text.
 * run_write_tool takes that change by value, settles the final bytes, enters them in the change
 * record where an undo is possible, writes them and notes the file's new time stamp. The order
 * matters: the record comes before the write, so that an undoable change is not made without its
 * entry, and a failed write marks the entry instead of removing it.
 */
#include "agent/tools/write_tool.hpp"

#include "agent/office/docx_writer.hpp"
#include "agent/office/package.hpp"
#include "agent/office/xlsx_writer.hpp"
#include "agent/tools/change_record.hpp"
#include "agent/tools/file_stamps.hpp"
#include "agent/tools/office_kind.hpp"
#include "agent/tools/project_files.hpp"
#include "agent/tools/text_file.hpp"
#include "agent/tools/tool_input.hpp"
#include "agent/tools/tool_paths.hpp"
#include "agent/tools/tool_result.hpp"
#include "agent/tools/unified_diff.hpp"
#include "common/ascii.hpp"
#include "common/lines.hpp"
#include "storage/sha256.hpp"
#include "storage/storage.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string_view>
#include <vector>

namespace velmo::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kExcerptLines = 12;
constexpr std::size_t kExcerptLead = 3;

// The text of a Word or Excel file as the Read tool shows it; none when it cannot be read.
std::optional<std::string> old_document_text(const fs::path& path, std::string_view bytes, std::stop_token stop) {
  // The copy leaves the caller's bytes whole, since they are kept as the change's old_bytes. No
  // result and a failed one both end as no text.
  std::optional<Result<std::string>> text = read_document_text(path, std::string(bytes), std::move(stop));
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

// The package written for a Word or Excel file: the document built from the change's text.
Result<std::string> pack_document(const FileChange& change) {
  if (change.kind == OfficeKind::docx) return office::write_office_file(office::build_docx(change.new_text));
  // Lower-cased so that "Book.XLSM" also becomes a macro-enabled workbook.
  std::string extension = velmo::ascii_lower(change.path.extension().string());
  office::WorkbookType type = extension == ".xlsm" ? office::WorkbookType::macro_enabled : office::WorkbookType::plain;
  return office::write_office_file(TRY(office::build_xlsx(change.new_text, type)));
}

// Up to 12 numbered lines of the new text, from three lines before the first one that differs.
std::string excerpt(std::string_view old_text, std::string_view new_text) {
  // A carriage return before a line feed belongs to the line break when lines are compared.
  std::vector<std::string_view> before = split_lines(old_text, CarriageReturn::drop);
  std::vector<std::string_view> after = split_lines(new_text, CarriageReturn::drop);
  std::size_t same = 0;
  while (same < before.size() && same < after.size() && before[same] == after[same]) ++same;
  std::size_t first = same >= kExcerptLead ? same - kExcerptLead : 0;
  std::string out;
  for (std::size_t i = first; i < after.size() && i < first + kExcerptLines; ++i) out += numbered_line(i + 1, after[i]);
  return out;
}

// The change's entry in the chat's record, appended before the file is touched; none when the
// change cannot be undone or the record cannot be written.
std::optional<RecordedChange> record_change(const FileChange& change, std::string_view bytes, const ProjectFiles& files,
                                            const ChangeNote* note) {
  if (!note || change.kind) return std::nullopt;
  std::optional<std::filesystem::path> root = files.local_root();
  if (!root) return std::nullopt;
  // Without its old bytes, or with more of them than the limit, an existing file could not be put
  // back, so no entry is made.
  if (change.existed && (!change.old_bytes || change.old_bytes->size() > kUndoMaxBytes)) return std::nullopt;
  std::optional<RecordedChange> recorded = locate_change(*root, change.path);
  if (!recorded) return std::nullopt;
  recorded->tool_use_id = note->tool_use_id;
  if (change.existed) recorded->before = *change.old_bytes;
  // The hash of what is about to go to disk, taken now because the caller moves the bytes into the
  // write afterwards.
  recorded->after_hash = sha256_hex(bytes);
  if (!append_change(note->record, *recorded)) return std::nullopt;
  return recorded;
}

}  // namespace

Status check_changed_file_size(std::uint64_t size) {
  // The limit itself, 268435456 bytes, still passes.
  if (size > kChangedFileMaxBytes) return fail("файл больше 256 МБ — правьте его другим способом");
  return {};
}

std::string not_text_document(const fs::path& path, OfficeKind kind) {
  return fmt::format(
      "{} — документ {}: его не записать текстом. Создайте Word (.docx) или Excel (.xlsx) через Write, либо командой "
      "(Python: python-pptx; pandoc)",
      shown_path(path), office_kind_label(kind));
}

Result<FileChange> prepare_write_change(const nlohmann::json& input, const ProjectFiles& files,
                                        const FileStamps& stamps, std::stop_token stop) {
  FileChange change;
  change.path = TRY(file_tool_path(input, files));
  const fs::path& path = change.path;
  std::optional<OfficeKind> kind = office_kind(path);
  if (kind == OfficeKind::pptx || kind == OfficeKind::pdf) return fail(not_text_document(path, *kind));
  change.kind = kind;
  if (!input.is_object() || !input.contains("content") || !input["content"].is_string())
    return fail("не задано поле «content»");
  std::string content = input["content"].get<std::string>();

  FileStatResult stat = await_io(files.stat(path), stop);
  if (stat && stat->is_dir) return fail(fmt::format("{} — это папка", shown_path(path)));
  // Judged from stat so that an oversized file is refused before its content is loaded. A failed
  // stat is no error yet; the read below decides.
  if (stat) TRY(check_changed_file_size(stat->size));
  FileBytesResult bytes = await_io(files.read(path), stop);
  if (!bytes && bytes.error() == std::errc::is_a_directory) return fail(fmt::format("{} — это папка", shown_path(path)));
  // Only a missing file means creation. Any other failure ends here, or an existing file could be
  // replaced without having been read.
  if (!bytes && bytes.error() != std::errc::no_such_file_or_directory)
    return fail(fmt::format("не удалось открыть {}: {}", shown_path(path), io_error_text(bytes.error())));
  if (bytes) {
    change.existed = true;
    // A document's text as the Read tool shows it; one that cannot be read leaves no old text.
    if (change.kind) {
      change.old_text = old_document_text(path, *bytes, stop);
      // A stopped extraction can look like an unreadable document, with no text, so the stop has
      // to be told apart here.
      if (stop.stop_requested()) return fail(rt::Cancelled().what());
    } else
      change.old_text = TRY(decode_text_file(path, *bytes));
    TRY(check_read_before_write(stamps, files, path));
    change.old_bytes = std::move(*bytes);
  }
  // Only a text file that already uses CRLF has its new content converted; a new file and a
  // document keep the line ends given.
  bool crlf = !change.kind && change.old_text && is_crlf_text(*change.old_text);
  change.new_text = crlf ? to_crlf(content) : std::move(content);
  return change;
}

ToolOutput run_write_tool(FileChange change, const ProjectFiles& files, FileStamps& stamps, const ChangeNote* note) {
  const fs::path& path = change.path;
  std::optional<std::string_view> old_text;
  // A view into change, so its old_text must stay in place until the excerpt is built at the end.
  if (change.old_text) old_text = *change.old_text;
  nlohmann::ordered_json meta = unified_diff(path, old_text, change.new_text);
  // Replaces the diff's own value, which goes by the absence of old text: a document whose text
  // could not be read has none, yet it did exist.
  meta["created"] = !change.existed;
  std::string bytes;
  if (change.new_bytes) {
    bytes = std::move(*change.new_bytes);
  } else if (change.kind) {
    Result<std::string> packed = pack_document(change);
    // Leaves before the record and the write, so the file stays as it was.
    if (!packed) return tool_error_result(packed.error());
    bytes = std::move(*packed);
  } else {
    bytes = change.new_text;
  }
  std::optional<RecordedChange> recorded = record_change(change, bytes, files, note);
  if (recorded) {
    nlohmann::ordered_json undo;
    undo["before"] = old_text ? nlohmann::ordered_json(std::string(*old_text)) : nlohmann::ordered_json(nullptr);
    // This hash covers the text, while the record's after_hash covers the bytes written; the two
    // agree when new_bytes is not set.
    undo["afterHash"] = sha256_hex(change.new_text);
    meta["undo"] = std::move(undo);
  } else {
    meta["undo"] = nullptr;
  }
  if (auto written = await_write(files.write(path, std::move(bytes))); !written) {
    // The entry stays in the record but counts as a change never made.
    if (recorded) (void)mark_changes(note->record, std::span(&recorded->tool_use_id, 1), ChangeMark::not_made);
    return tool_error_result(written.error());
  }
  if (change.remember_stamp) {
    // The time is read after the write, which changes it; if stat fails, the stamp is stored
    // without a time.
    FileStatResult stat = await_io(files.stat(path));
    remember_file_stamp(stamps, path, stat ? stat->modified : std::nullopt);
  }
  ToolOutput output = tool_text_result(fmt::format("{} {}\n{}", change.existed ? "Изменён файл" : "Создан файл",
                                                   shown_path(path), excerpt(old_text.value_or(""), change.new_text)));
  output.meta = std::move(meta);
  return output;
}

ToolOutput write_tool_call(const nlohmann::json& input, const ProjectFiles& files, FileStamps& stamps,
                           const ChangeNote* note) {
  // No stop token is passed, so the default one applies and the preparation cannot be stopped.
  auto change = prepare_write_change(input, files, stamps);
  if (!change) return tool_error_result(change.error());
  return run_write_tool(std::move(*change), files, stamps, note);
}

}  // namespace velmo::tools
