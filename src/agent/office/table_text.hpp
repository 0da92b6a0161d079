// Rows of tables written as text, as the document writers read them: pipe rows of Markdown
// tables, tab-separated lines and comma- or semicolon-separated lines with quoted fields.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmo::office {

// The cells of a pipe row such as "| a | b |": the line trimmed, its leading and then trailing
// "|" characters removed, the rest split at every "|" and each field trimmed. At least one cell.
std::vector<std::string> split_pipe_row(std::string_view line);

// Whether the trimmed line is a table's separator row: it begins with "|" and holds only "|",
// "-", ":" and blanks ("|---|:--:|", and a lone "|" too).
bool is_table_separator(std::string_view line);

// The fields of `line` between occurrences of `separator`, each trimmed.
std::vector<std::string> split_trimmed(std::string_view line, char separator);

// The fields of a CSV line split at `separator` ("," or ";"): a double quote opens a quoted
// stretch in which the separator is text and two double quotes give one; each field trimmed.
std::vector<std::string> split_delimited(std::string_view line, char separator);

}  // namespace velmo::office
