// The reason phrases of HTTP status codes, for messages that name a status ("404 Not Found").
#pragma once

#include <string>
#include <string_view>

namespace velmo::http {

// The phrase IANA's registry gives the status; empty for one it does not name.
std::string_view reason_phrase(int status);

// "404 Not Found"; the number alone for a status the registry does not name.
std::string status_text(int status);

} // namespace velmo::http
