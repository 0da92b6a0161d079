// Program text that deletes files, runs commands or opens connections in the words of languages
// beyond the guard's fixed substring lists (Perl's and Ruby's calls without parentheses, PHP's
// and Ruby's own functions, sockets in any of them), and names of calls assembled at run time from
// pieces, which a substring cannot see ('sys' + 'tem', chr(111) + chr(115), 'metsys'[::-1]).
#pragma once

#include <string_view>

namespace velmo::guard {

bool deletes_files_in_other_words(std::string_view text);

bool runs_commands_in_other_words(std::string_view text);

bool connects_in_other_words(std::string_view text);

// Whether string pieces joined in the text spell a name that starts commands, loads modules,
// deletes files or connects (system, subprocess, child_process, __import__, unlink, socket…).
bool builds_call_from_pieces(std::string_view text);

} // namespace velmo::guard
