// The XML pull reader: events with their offsets, what it passes over, its errors, references and
// attribute values, and deep nesting.
#include "agent/office/xml_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmo::office {
namespace {

// Every event of `xml` in a short form: "<a", "</a", "<a/", "'text'", "&name", "EOF", "!why".
std::vector<std::string> events_of(std::string_view xml) {
  // The reader gets a view of the caller's text, and each name or text is copied into a string
  // here, so the returned list stands on its own.
  XmlReader reader(xml);
  std::vector<std::string> out;
  // The loop has no bound of its own: it ends only at end_of_file or error. Both are recorded
  // before the return, so every expected list closes with "EOF" or a "!why" entry.
  for (;;) {
    XmlEvent event = reader.next();
    switch (event.kind) {
      case XmlEventKind::start_tag:
        out.push_back("<" + std::string(event.name));
        break;
      case XmlEventKind::end_tag:
        out.push_back("</" + std::string(event.name));
        break;
      case XmlEventKind::empty_element:
        out.push_back("<" + std::string(event.name) + "/");
        break;
      case XmlEventKind::text:
        out.push_back("'" + std::string(event.text) + "'");
        break;
      case XmlEventKind::reference:
        out.push_back("&" + std::string(event.name));
        break;
      case XmlEventKind::end_of_file:
        out.push_back("EOF");
        return out;
      case XmlEventKind::error:
        out.push_back("!" + std::string(event.text));
        return out;
    }
  }
}

using Events = std::vector<std::string>;

TEST(XmlReader, EventsOfWellFormedAndBrokenInput) {
  struct Case {
    std::string xml;
    Events events;
  };
  // Each list is compared whole, so an extra event fails a row just as a missing one does. Rows
  // that end in an error also pin the events before it: "<a><b>text" must still give "<a", "<b"
  // and "'text'" before the complaint about the end of input.
  const std::vector<Case> cases = {
      {"<?xml version=\"1.0\"?>\n<w:p a=\"1\" b='>'><w:r>x</w:r><w:br/></w:p>\n",
       {"<w:p", "<w:r", "'x'", "</w:r", "<w:br/", "</w:p", "EOF"}},
      // Passed over: comments, CDATA with its content, processing instructions, the DOCTYPE with
      // an internal subset holding ">" and "]" in literals and comments.
      {"<!DOCTYPE d [<!ENTITY e \"a>]b\"><!-- ] > -->]>\n<d>a<!--c-->b<![CDATA[<x>]]><?pi ?>c</d>",
       {"<d", "'a'", "'b'", "'c'", "</d", "EOF"}},
      // Every reference is an event, defined or not; an "&" that begins none stays text.
      {"<t>x & y &amp; &e; &#65;&#x41;&#x;&1;&</t>",
       {"<t", "'x & y '", "&amp", "' '", "&e", "' '", "&#65", "&#x41", "'&#x;&1;&'", "</t", "EOF"}},
      {"<t>a</t >", {"<t", "'a'", "</t", "EOF"}},
      {"<t/>", {"<t/", "EOF"}},
      {"\xEF\xBB\xBF<?xml version=\"1.0\"?><t>x</t>", {"<t", "'x'", "</t", "EOF"}},
      {"<t>\xEF\xBB\xBF</t>", {"<t", "'\xEF\xBB\xBF'", "</t", "EOF"}},
      {"<w:p><w:r></w:p></w:r>", {"<w:p", "<w:r", "!end tag </w:p> does not match <w:r>"}},
      {"<a><b>text", {"<a", "<b", "'text'", "!unexpected end of input"}},
      {"<a b='1", {"!unexpected end of input"}},
      {"<a><!-- open", {"<a", "!unexpected end of input"}},
      {"<a b></a>", {"!malformed attributes in <a>"}},
      {"<a b='1'c='2'/>", {"!malformed attributes in <a>"}},
      {"<a>< b/></a>", {"<a", "!malformed tag"}},
      {"<a/><b/>", {"<a/", "!more than one root element"}},
      {"<a/>tail", {"<a/", "!text outside the root element"}},
      {"</a>", {"!end tag </a> without a start tag"}},
      {"&amp;<a/>", {"!reference outside the root element"}},
      {"  \n ", {"!no root element"}},
      {"", {"!no root element"}},
  };
  for (const auto& c : cases) EXPECT_EQ(events_of(c.xml), c.events) << c.xml;
}

TEST(XmlReader, OffsetsCoverEachEventsMarkupAndTheEndRepeats) {
  // The declaration in front yields no event but still counts in the offsets: it takes 7 bytes, so
  // "<a x=\"1\">" spans 7 to 16 and "<b/>" 16 to 20. The two spaces at the end matter for the end
  // offset below.
  std::string xml = "<?xml?><a x=\"1\"><b/>t&amp;</a>  ";
  XmlReader reader(xml);
  struct Span {
    XmlEventKind kind;
    std::string_view markup;
  };
  const std::vector<Span> spans = {{XmlEventKind::start_tag, "<a x=\"1\">"},
                                   {XmlEventKind::empty_element, "<b/>"},
                                   {XmlEventKind::text, "t"},
                                   {XmlEventKind::reference, "&amp;"},
                                   {XmlEventKind::end_tag, "</a>"}};
  for (const auto& span : spans) {
    XmlEvent event = reader.next();
    // A wrong kind stops the test, since every later span would then be compared with the wrong
    // event.
    ASSERT_EQ(event.kind, span.kind);
    EXPECT_EQ(xml.substr(event.begin, event.end - event.begin), span.markup);
  }
  EXPECT_EQ(XmlReader(xml).next().tag, "<a x=\"1\">");
  // Asking again after the end is allowed and gives the same event. Its offset is the size of the
  // input, past the trailing spaces, not the end of "</a>".
  for (int i = 0; i < 2; ++i) {
    XmlEvent end = reader.next();
    EXPECT_EQ(end.kind, XmlEventKind::end_of_file);
    EXPECT_EQ(end.begin, xml.size());
  }

  std::string broken = "<a><b></a>";
  XmlReader failing(broken);
  failing.next();
  failing.next();
  // The two start tags take 3 bytes each, so the mismatched end tag is found by the third call, at
  // offset 6.
  XmlEvent error = failing.next();
  ASSERT_EQ(error.kind, XmlEventKind::error);
  EXPECT_EQ(error.begin, 6u);  // where "</a>" begins: what came before it stands
  // An error is final: the next call repeats it with the same text instead of reading on behind
  // the bad tag.
  XmlEvent again = failing.next();
  EXPECT_EQ(again.kind, XmlEventKind::error);
  EXPECT_EQ(again.text, error.text);
}

TEST(XmlReader, HundredThousandNestedElementsReadWithoutRecursion) {
  constexpr int depth = 100000;
  std::string xml;
  for (int i = 0; i < depth; ++i) xml += "<e>";
  xml += "x";
  for (int i = 0; i < depth; ++i) xml += "</e>";
  XmlReader reader(xml);
  std::size_t events = 0;
  std::size_t deepest = 0;
  XmlEvent event;
  // The inner parentheses assign before the kind is compared, and the second test looks at that
  // same event. Stopping at an error keeps a broken reader from looping forever; the check after
  // the loop tells the two endings apart.
  while ((event = reader.next()).kind != XmlEventKind::end_of_file && event.kind != XmlEventKind::error) {
    ++events;
    deepest = std::max(deepest, reader.depth());
  }
  EXPECT_EQ(event.kind, XmlEventKind::end_of_file);
  // 100000 start tags, 100000 end tags and the one text make 200001; the final end_of_file is not
  // counted.
  EXPECT_EQ(events, 2u * depth + 1);
  EXPECT_EQ(deepest, static_cast<std::size_t>(depth));
}

TEST(XmlAttribute, ValuesByExactKeyWithReferencesResolved) {
  // "r:id" stands before "id", so a search for "id" that accepted the tail of a longer key would
  // return "rId1". In the value of "id", "&amp;" and "&#x41;" become "&" and "A", the unknown
  // "&nbsp;" disappears, and "&c", which has no semicolon, stays as written: "a&bA&c".
  const std::string tag = "<w:r r:id=\"rId1\" id = 'a&amp;b&#x41;&nbsp;&c' gt=\">\" raw='x & y'>";
  EXPECT_EQ(xml_attribute(tag, "r:id"), "rId1");
  EXPECT_EQ(xml_attribute(tag, "id"), "a&bA&c");
  EXPECT_EQ(xml_attribute(tag, "gt"), ">");
  EXPECT_EQ(xml_attribute(tag, "raw"), "x & y");
  EXPECT_EQ(xml_attribute(tag, "R:id"), std::nullopt);
  EXPECT_EQ(xml_attribute(tag, "rId1"), std::nullopt);
  EXPECT_EQ(xml_attribute("<c/>", "r"), std::nullopt);
  EXPECT_EQ(xml_attribute("<c r=\"A1\"/>", "r"), "A1");
  // A value without quotes counts as absent, and so does one whose closing quote is missing, even
  // when a sound attribute precedes it.
  EXPECT_EQ(xml_attribute("<c r=A1>", "r"), std::nullopt);
  EXPECT_EQ(xml_attribute("<c x='1' r=\"A1", "r"), std::nullopt);
}

TEST(XmlReference, CharacterReferencesAndTheFiveNames) {
  // Names come without "&" and ";". An empty result means no character: zero, a surrogate such as
  // D800, anything above 10FFFF, a number too long for 64 bits, a capital "X", or a name outside
  // the five, which are case-sensitive.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"#65", "A"},
      {"#x41", "A"},
      {"#x1F600", "\xF0\x9F\x98\x80"},
      {"#x10FFFF", "\xF4\x8F\xBF\xBF"},
      {"#x110000", ""},
      {"#0", ""},
      {"#xD800", ""},
      {"#99999999999999999999", ""},
      {"#X41", ""},
      {"#", ""},
      {"lt", "<"},
      {"gt", ">"},
      {"amp", "&"},
      {"quot", "\""},
      {"apos", "'"},
      {"nbsp", ""},
      {"AMP", ""},
  };
  for (const auto& [name, text] : cases) EXPECT_EQ(resolve_xml_reference(name), text) << name;
}

TEST(XmlText, RawTextAsUtf8AndUnescaped) {
  // The literal is split because a \x escape takes every hex digit that follows, and "b" is one.
  // The byte FF cannot occur in UTF-8 and becomes U+FFFD, while "&amp;" stays escaped.
  EXPECT_EQ(xml_text_utf8("a\xff"
                          "b&amp;"),
            "a\xEF\xBF\xBD"
            "b&amp;");
  // Unescaping also repairs the bytes: the lone lead byte C3 at the end becomes U+FFFD.
  EXPECT_EQ(unescape_xml("a &b c &amp; &#x41;&nbsp;\xC3"), "a &b c & A\xEF\xBF\xBD");
}

}  // namespace
}  // namespace velmo::office
