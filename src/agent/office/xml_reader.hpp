// A pull reader for the XML parts of office packages: one event at a time, each with the byte
// offsets of its markup, element names as written (prefix included, no namespace resolution), and
// no tree. Open elements are kept in a vector, so deep nesting cannot exhaust the stack.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::office {

enum class XmlEventKind {
  start_tag,      // <name ...>
  end_tag,        // </name>
  empty_element,  // <name .../>
  text,           // character data between markup, raw
  reference,      // &name; &#123; &#x7B;
  end_of_file,    // the root element closed and only white space, comments and the like followed
  error,          // the input is not well-formed here; `text` says why
};

// One event. The views point into the reader's input (an error's description into the reader
// itself): they stay valid while both live.
struct XmlEvent {
  XmlEventKind kind = XmlEventKind::end_of_file;
  // Byte offsets into the input: where the event's markup begins and just after it ends. Reading
  // input[begin, end) alone (inside the same open elements) gives the same event again. For the
  // end of file both are the input's size; for an error both are where the markup that could
  // not be read begins (the input's size when it ends with elements open), so what came before
  // it stands.
  std::size_t begin = 0;
  std::size_t end = 0;
  // start_tag, end_tag, empty_element: the element's name as written ("w:p").
  // reference: the name between "&" and ";" ("amp", "#x41").
  std::string_view name = {};
  // start_tag, empty_element: the whole tag from "<" to ">", for xml_attribute.
  std::string_view tag = {};
  // text: the raw bytes (not decoded, not checked as UTF-8; see xml_text_utf8).
  // error: a short description, e.g. "end tag </w:r> does not match <w:p>".
  std::string_view text = {};
};

// The reader over one part. The input must outlive the reader and the events it gives.
//
// - A UTF-8 byte-order mark at the very start is passed over.
// - Text is never trimmed; a run of text is cut into several events only by markup and
//   references. White space outside the root element gives no event; other text there is an
//   error.
// - A reference is "&" + name + ";" where the name is "#" and decimal digits, "#x" and hexadecimal
//   digits, or an XML name. Each is its own event, whatever it names: a document type
//   declaration never defines anything, and resolve_xml_reference says what a name means. An "&"
//   that begins no such reference is not an error: it stays in the text event as a plain byte,
//   so raw text holding "&" tells that something in it was not a reference.
// - Comments, CDATA sections (their content included), processing instructions, the XML
//   declaration and other declarations (a DOCTYPE with its internal subset too) give no event.
// - An end tag must match the innermost open element; one root element only; the input must end
//   with the root element closed. A tag's attributes must be well-formed (name = "value" or
//   'value', separated by white space).
// - After the end of file or an error, every further call of next() returns that same event.
class XmlReader {
 public:
  explicit XmlReader(std::string_view input);

  XmlEvent next();

  // Elements open after the last event (a start tag counts until its end tag).
  std::size_t depth() const { return m_open.size(); }

 private:
  XmlEvent read_markup();
  XmlEvent read_tag(std::size_t begin);
  XmlEvent read_end_tag(std::size_t begin);
  XmlEvent read_text(std::size_t begin);
  std::optional<XmlEvent> read_reference(std::size_t begin);
  bool skip_until(std::size_t from, std::string_view terminator);
  bool skip_declaration(std::size_t from);
  XmlEvent fail(std::size_t at, std::string description);
  XmlEvent finish();

  std::string_view m_input;
  std::size_t m_pos = 0;
  std::vector<std::string_view> m_open;
  bool m_root_seen = false;
  bool m_done = false;
  XmlEvent m_last;            // the end of file or error once reached
  std::string m_description;  // the error's text
};

// The value of the attribute `key` (compared exactly: "r:id") in a start tag or empty element
// as an event gives it, with references resolved (unescape_xml). None when the attribute is
// absent or the tag's attributes are malformed.
std::optional<std::string> xml_attribute(std::string_view tag, std::string_view key);

// What a reference means, by its name (without "&" and ";"): a character reference naming a
// Unicode scalar value other than 0 gives that character in UTF-8; "lt", "gt", "amp", "quot",
// "apos" give < > & " '; anything else gives the empty text.
std::string resolve_xml_reference(std::string_view name);

// Raw text as UTF-8: every invalid sequence becomes U+FFFD. References are left as they are.
std::string xml_text_utf8(std::string_view raw);
// The same, appended to `out`.
void append_xml_text(std::string& out, std::string_view raw);

// Raw text (or an attribute value) decoded: each reference replaced by resolve_xml_reference, an
// "&" that begins no reference kept, invalid UTF-8 replaced by U+FFFD.
std::string unescape_xml(std::string_view raw);

}  // namespace velmo::office
