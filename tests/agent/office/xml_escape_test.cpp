#include "agent/office/xml_escape.hpp"

#include <gtest/gtest.h>

namespace velmo::office {
namespace {

TEST(XmlEscape, EscapesMarkupAndDropsControls) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"a & b < c > d \"e\" 'f'", "a &amp; b &lt; c &gt; d &quot;e&quot; 'f'"},
      // "&" first, so an entity already in the text is escaped once, not twice.
      {"&amp;", "&amp;amp;"},
      {"tab\tand\nline", "tab\tand\nline"},
      {"cr\r\nnul" + std::string(1, '\0') + "bell\x07vt\x0B" + "del\x7F", "cr\nnulbellvtdel"},
      // U+0080 and U+009F are controls; U+00A0 (no-break space) and Cyrillic stay.
      {"a\xC2\x80"
       "b\xC2\x9F"
       "c\xC2\xA0"
       "д",
       "abc\xC2\xA0"
       "д"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(xml_escape(c.text), c.escaped) << c.text;
}

}  // namespace
}  // namespace velmo::office
