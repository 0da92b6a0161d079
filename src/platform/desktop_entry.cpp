// Desktop entries: quoting, folders and writing.
#include "platform/desktop_entry.hpp"

#include "storage/storage.hpp"
#include "storage/stored_file.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace velmo::platform {

namespace {

// Builds the text of desktop entries and writes an entry to disk when its content differs.
// exec_line quotes each argument through quote_argument, doubles percent signs and passes the
// joined line through entry_string. Its result is ready for application_entry, which escapes the
// name itself but inserts the Exec value untouched, so escaping that value again would corrupt it.
bool needs_quotes(std::string_view argument) {
  if (argument.empty()) return true;
  return argument.find_first_of(" \t\"'\\><~|&;$*?#()`") != std::string_view::npos;
}

std::string quote_argument(std::string_view argument) {
  if (!needs_quotes(argument)) return std::string(argument);
  std::string out = "\"";
  for (char c : argument) {
    // These four characters stay special inside double quotes. The argument a\b becomes "a\\b"
    // here, and entry_string doubles the backslashes again, so the file holds four.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

} // namespace

Result<std::string> exec_line(const std::vector<std::string>& argv, std::string_view field_code) {
  std::string line;
  for (const auto& argument : argv) {
    for (unsigned char c : argument) {
      if (c < 0x20 || c == 0x7f) return fail("an argument with a control character cannot stand in a desktop entry");
    }
    if (!line.empty()) line += ' ';
    std::string quoted = quote_argument(argument);
    // A literal percent sign is doubled, so that it is not read as a field code.
    for (char c : quoted) {
      if (c == '%') line += '%';
      line += c;
    }
  }
  // Added after the loop, so its percent sign is not doubled and it gets no quotes; otherwise it
  // would be read as literal text.
  if (!field_code.empty()) {
    line += ' ';
    line += field_code;
  }
  // The Exec value is a string value too: its backslashes are escaped once more.
  return entry_string(line);
}

std::string entry_string(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}



std::string application_entry(std::string_view name, std::string_view exec, const std::vector<std::string>& extra) {
  std::string text = fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name={}\n"
      "Exec={}\n"
      "Terminal=false\n",
      entry_string(name), exec);
  for (const auto& line : extra) text.append(line).append("\n");
  return text;
}

Result<std::filesystem::path> own_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(fmt::format("the program's own path cannot be read: {}", error.message()));
  return path;
}

Result<bool> write_if_changed(const std::filesystem::path& file, std::string_view text) {
  auto current = read_stored_file(file, kStateFileMaxBytes);
  // A file that cannot be read counts as changed: the write below is still tried, and only its
  // failure is reported.
  if (current && *current && **current == text) return false;
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  if (error) return fail(fmt::format("{}: {}", file.parent_path().string(), error.message()));
  auto written = atomic_write(file, text, false);
  if (!written) return fail(fmt::format("{}: {}", file.string(), io_error_text(written.error())));
  return true;
}

} // namespace velmo::platform
