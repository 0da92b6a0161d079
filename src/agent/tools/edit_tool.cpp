#include "agent/tools/edit_tool.hpp"

#include "agent/office/office_edit.hpp"
#include "agent/tools/edit_match.hpp"
#include "agent/tools/edit_report.hpp"
#include "agent/tools/file_stamps.hpp"
#include "agent/tools/office_kind.hpp"
#include "agent/tools/project_files.hpp"
#include "agent/tools/similar_names.hpp"
#include "agent/tools/text_file.hpp"
#include "agent/tools/tool_input.hpp"
#include "agent/tools/tool_paths.hpp"
#include "agent/tools/tool_result.hpp"
#include "runtime/task.hpp"
#include "storage/storage.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace velmo::tools {

namespace fs = std::filesystem;

namespace {

bool has_cells(const nlohmann::json& input) {
  if (!input.is_object()) return false;
  auto cells = input.find("cells");
  return cells != input.end() && cells->is_object() && !cells->empty();
}

// The member when it is a JSON string.
std::optional<std::string> string_member(const nlohmann::json& input, const char* key) {
  if (!input.is_object()) return std::nullopt;
  auto found = input.find(key);
  if (found == input.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The file's text; "файла нет: …" with the hint for a path on this machine when it is missing.
Result<std::string> read_edited_file(const fs::path& path, const ProjectFiles& files, std::stop_token stop) {
  FileBytesResult bytes = await_io(files.read(path), std::move(stop));
  if (bytes) return std::move(*bytes);
  if (bytes.error() != std::errc::no_such_file_or_directory)
    return fail(fmt::format("не удалось открыть {}: {}", shown_path(path), io_error_text(bytes.error())));
  std::string hint = files.is_local() ? missing_path_hint(path) : std::string();
  return fail(fmt::format("файла нет: {} (новый файл создаёт Write){}", shown_path(path), hint));
}

// The text fields an edit without cells needs: both strings, and not equal.
Status text_fields(const nlohmann::json& input) {
  std::optional<std::string> old_string = string_member(input, "old_string");
  if (!old_string) return fail("не задано поле «old_string»");
  std::optional<std::string> new_string = string_member(input, "new_string");
  if (!new_string)
    return fail(
        "не задано поле «new_string» — это текст, который встанет на место old_string; чтобы удалить old_string, "
        "передайте пустую строку: \"new_string\": \"\"");
  if (*old_string == *new_string) return fail("old_string и new_string совпадают — менять нечего");
  return {};
}

// A Word document or a workbook: the file must have been read since its last change; the
// document editor then rewrites the package in a blocking job, and the change carries its bytes.
Result<FileChange> edit_document(const nlohmann::json& input, const ProjectFiles& files, const FileStamps& stamps,
                                 fs::path path, OfficeKind kind, std::stop_token stop) {
  TRY(check_read_before_write(stamps, files, path));
  FileStatResult stat = await_io(files.stat(path), stop);
  if (stat && !stat->is_dir) TRY(check_changed_file_size(stat->size));
  office::OfficeEditRequest request;
  request.bytes = TRY(read_edited_file(path, files, stop));
  if (has_cells(input)) {
    request.cells = input.at("cells");
  } else {
    TRY(text_fields(input));
    request.old_string = *string_member(input, "old_string");
    request.new_string = *string_member(input, "new_string");
  }
  request.replace_all = json_get_flag(input, "replace_all");
  request.path = path;
  request.kind = kind;
  auto job = rt::spawn("office-edit", [request = std::move(request)]() mutable {
    return office::edit_office_document(std::move(request));
  });
  office::OfficeEditResult edited = TRY(await_job(std::move(job), std::move(stop)));
  FileChange change;
  change.path = std::move(edited.path);
  change.new_text = std::move(edited.new_text);
  change.old_text = std::move(edited.old_text);
  change.new_bytes = std::move(edited.new_bytes);
  change.kind = edited.kind;
  change.existed = true;
  change.remember_stamp = true;
  return change;
}

}  // namespace

Result<FileChange> run_edit_tool(const nlohmann::json& input, const ProjectFiles& files, const FileStamps& stamps,
                                 std::stop_token stop) {
  fs::path path = TRY(file_tool_path(input, files));
  std::optional<OfficeKind> kind = office_kind(path);
  if (kind == OfficeKind::pptx || kind == OfficeKind::pdf) return fail(not_text_document(path, *kind));
  if (kind) return edit_document(input, files, stamps, std::move(path), *kind, std::move(stop));
  if (has_cells(input))
    return fail("cells — только для книг Excel (.xlsx); в остальных файлах — old_string и new_string");
  TRY(text_fields(input));
  std::optional<std::string> old_string = string_member(input, "old_string");
  std::optional<std::string> new_string = string_member(input, "new_string");

  FileStatResult stat = await_io(files.stat(path), stop);
  if (stat && !stat->is_dir) TRY(check_changed_file_size(stat->size));
  std::string bytes = TRY(read_edited_file(path, files, stop));
  // A file the model has not read since its last change is still edited (it may have found the
  // text through Grep), but its new time is not recorded, so Write still asks for a Read.
  bool read_before = check_read_before_write(stamps, files, path).has_value();
  // Every byte outside the replaced text stays as it is, the byte-order mark too.
  std::string text(TRY(exact_text_of_file(path, bytes)));
  bool has_mark = bytes.starts_with(kByteOrderMark);
  if (old_string->empty()) return fail("old_string пуст — укажите точный кусок текста, который нужно заменить");

  bool replace_all = json_get_flag(input, "replace_all");
  bool crlf = is_crlf_text(text);
  std::string new_text = crlf ? to_crlf(*new_string) : *new_string;
  std::optional<std::string> edited = TRY(match_old_string(text, *old_string, new_text, replace_all));
  if (!edited) {
    if (std::optional<std::string> old_bare = strip_line_numbers(*old_string)) {
      std::optional<std::string> new_bare = strip_line_numbers(*new_string);
      if (new_bare && crlf) new_bare = to_crlf(*new_bare);
      edited = TRY(match_old_string(text, *old_bare, new_bare ? *new_bare : new_text, replace_all));
    }
  }
  if (!edited) return fail(edit_not_found_report(text, *old_string));

  FileChange change;
  change.path = std::move(path);
  change.new_text = std::move(*edited);
  if (has_mark) change.new_bytes = std::string(kByteOrderMark) + change.new_text;
  change.old_text = std::move(text);
  change.old_bytes = std::move(bytes);
  change.existed = true;
  change.remember_stamp = read_before;
  return change;
}

ToolOutput edit_tool_call(const nlohmann::json& input, const ProjectFiles& files, FileStamps& stamps,
                          const ChangeNote* note) {
  auto change = run_edit_tool(input, files, stamps);
  if (!change) return tool_error_result(change.error());
  return run_write_tool(std::move(*change), files, stamps, note);
}

}  // namespace velmo::tools
