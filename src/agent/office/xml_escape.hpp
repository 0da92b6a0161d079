// Text made safe for XML character data and attribute values, as the document writers and the
// document editor put it into the parts they write.
#pragma once

#include <string>
#include <string_view>

namespace velmo::office {

// `text` without the control characters XML cannot hold or that have no place in a document
// (U+0000 to U+0008, U+000B to U+001F and U+007F to U+009F; tab and line feed stay), with "&",
// "<", ">" and the double quote written as entities. The apostrophe stays as it is.
std::string xml_escape(std::string_view text);

}  // namespace velmo::office
