/*
 * Cuts one line of table text into trimmed cells, with no state kept between calls: pipe rows lose
 * their outer bars and go through the plain splitter, while quoted fields need a scan character by
 * character.
 */
#include "agent/office/table_text.hpp"

#include "common/unicode.hpp"

namespace velmo::office {

std::vector<std::string> split_trimmed(std::string_view line, char separator) {
  std::vector<std::string> fields;
  while (true) {
    std::size_t end = line.find(separator);
    fields.emplace_back(trim_unicode(line.substr(0, end)));
    if (end == std::string_view::npos) return fields;
    line.remove_prefix(end + 1);
  }
}

std::vector<std::string> split_pipe_row(std::string_view line) {
  std::string_view inner = trim_unicode(line);
  while (inner.starts_with('|')) inner.remove_prefix(1);
  while (inner.ends_with('|')) inner.remove_suffix(1);
  return split_trimmed(inner, '|');
}

bool is_table_separator(std::string_view line) {
  std::string_view t = trim_unicode(line);
  // Without this test a blank line or a bare "---" would count as a separator row.
  if (!t.starts_with('|')) return false;
  return t.find_first_not_of("|-: \t") == std::string_view::npos;
}

std::vector<std::string> split_delimited(std::string_view line, char separator) {
  std::vector<std::string> fields;
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c != '"') {
        field += c;
      } else if (i + 1 < line.size() && line[i + 1] == '"') {
        // A doubled quote is one quote in the field; skipping its second half keeps it from
        // closing the quoted stretch.
        field += '"';
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == separator) {
      fields.emplace_back(trim_unicode(field));
      field.clear();
    } else {
      field += c;
    }
  }
  fields.emplace_back(trim_unicode(field));
  return fields;
}

}  // namespace velmo::office
