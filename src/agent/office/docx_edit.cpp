/*
 * Replaces text in a Word package's body part while leaving the XML around the touched elements
 * byte for byte as it was. The XML is read into paragraphs of segments, occurrences are searched
 * in each paragraph's joined text, and the hits are mapped back to the segments they cross and
 * turned into edits of the part. Two kinds of offset are in play: a segment's `start` and `end`
 * index the raw XML, while match ranges index the decoded text of one paragraph. The package-level
 * function wraps this with opening the archive and rebuilding it.
 */
#include "agent/office/docx_edit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "agent/office/package.hpp"
#include "agent/office/package_rebuild.hpp"
#include "agent/office/sheet_model.hpp"
#include "agent/office/xml_escape.hpp"
#include "agent/office/xml_reader.hpp"

namespace velmo::office {

namespace {

constexpr std::string_view kDocumentPart = "word/document.xml";

bool is_decimal(std::string_view digits) {
  return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_hexadecimal(std::string_view digits) {
  return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// The character a reference name ("amp", "#65", "#x41") stands for, when it is one of the five
// predefined entities or a character reference to a character XML allows; none otherwise.
std::optional<std::string> decoded_reference(std::string_view name) {
  static constexpr std::string_view kPredefined[] = {"lt", "gt", "amp", "apos", "quot"};
  bool known = std::find(std::begin(kPredefined), std::end(kPredefined), name) != std::end(kPredefined);
  // The "x" must be lower case, as in XML: "#X41" falls to the decimal branch and is refused at
  // the "X".
  if (!known && name.starts_with("#x"))
    known = is_hexadecimal(name.substr(2));
  else if (!known && name.starts_with('#'))
    known = is_decimal(name.substr(1));
  if (!known) return std::nullopt;
  std::string character = resolve_xml_reference(name);
  if (character.empty()) return std::nullopt;
  return character;
}

// A text element's raw content with its references decoded; the raw content unchanged when an
// "&" in it begins no reference that decodes.
std::string decode_text_content(std::string_view raw) {
  std::size_t amp = raw.find('&');
  if (amp == std::string_view::npos) return std::string(raw);
  std::string out(raw.substr(0, amp));
  while (amp != std::string_view::npos) {
    // In "a&lt;b&amp;c" the first "&" is at 1 and its ";" at 4, so `out` becomes "a<", then "b" is
    // copied and the loop goes on from the "&" at 6. Decoded characters are not scanned again, so
    // "&amp;lt;" gives the text "&lt;".
    std::size_t semicolon = raw.find(';', amp + 1);
    if (semicolon == std::string_view::npos) return std::string(raw);
    std::optional<std::string> character = decoded_reference(raw.substr(amp + 1, semicolon - amp - 1));
    if (!character) return std::string(raw);
    out += *character;
    std::size_t next = raw.find('&', semicolon + 1);
    out.append(raw.substr(semicolon + 1, (next == std::string_view::npos ? raw.size() : next) - semicolon - 1));
    amp = next;
  }
  return out;
}

// The XML that stands in a run for `text`: text elements that keep their blanks, "<w:tab/>" for
// a tab, "<w:br/>" for a line feed; carriage returns are dropped and empty text gives nothing.
std::string run_content_xml(std::string_view text) {
  std::string out;
  std::string pending;
  // Must run before each tab or break is written, or the text gathered so far would land after it.
  // Doing nothing on empty `pending` keeps adjacent tabs from producing empty text elements.
  auto flush = [&] {
    if (pending.empty()) return;
    out += "<w:t xml:space=\"preserve\">";
    out += xml_escape(pending);
    out += "</w:t>";
    pending.clear();
  };
  for (char c : text) {
    if (c == '\t') {
      flush();
      out += "<w:tab/>";
    } else if (c == '\n') {
      flush();
      out += "<w:br/>";
    } else if (c != '\r') {
      pending.push_back(c);
    }
  }
  flush();
  return out;
}

// The edits that rewrite one paragraph's segments around its occurrences (sorted, not
// overlapping).
void rewrite_paragraph(const WordParagraph& paragraph, const std::vector<std::pair<std::size_t, std::size_t>>& ranges,
                       std::string_view new_string, std::vector<PartEdit>& edits) {
  // Has to be joined exactly as paragraph_matches joins it, since `ranges` are byte offsets into
  // that text.
  std::string text;
  for (const TextSegment& segment : paragraph) text += segment.text;
  std::size_t first_touching = 0;  // occurrences before it end at or before the current segment
  std::size_t s = 0;
  for (const TextSegment& segment : paragraph) {
    std::size_t e = s + segment.text.size();
    while (first_touching < ranges.size() && ranges[first_touching].second <= s) ++first_touching;
    std::size_t i = first_touching;
    if (i == ranges.size() || ranges[i].first >= e) {
      s = e;
      continue;
    }
    std::string rewritten;
    std::size_t cursor = s;
    std::size_t last_end = 0;
    // With segments "Hel", "lo w", "orld" and "ello wo" replaced by "i", the range is [1, 8). The
    // first segment becomes "Hi", the second is wholly covered and becomes empty, and the third
    // keeps "rld" from offset 8.
    for (; i < ranges.size() && ranges[i].first < e; ++i) {
      auto [m, n] = ranges[i];
      if (cursor < m) rewritten.append(text, cursor, m - cursor);
      // An occurrence that began in an earlier segment has m < s; its replacement was already
      // written there, so here its text is just skipped.
      if (m >= s) rewritten += new_string;
      cursor = std::min(e, n);
      last_end = n;
    }
    if (last_end < e) rewritten.append(text, cursor, e - cursor);
    // A segment that comes out the same gets no edit and keeps its original XML. An empty
    // `rewritten` removes the element, as run_content_xml then returns nothing.
    if (rewritten != segment.text) edits.push_back({segment.start, segment.end, run_content_xml(rewritten)});
    s = e;
  }
}

}  // namespace

std::vector<WordParagraph> read_word_paragraphs(std::string_view xml) {
  std::vector<WordParagraph> finished;
  // A stack, because a text box puts paragraphs inside a paragraph: text goes to the innermost
  // open one, at the back, and the outer one resumes once that is popped.
  std::vector<WordParagraph> open;
  // A depth rather than a flag, since runs nest through text boxes as well. It keeps out the
  // "w:tab" elements that define tab stops in paragraph properties, which are no characters of the
  // text.
  std::size_t run_depth = 0;
  bool in_text = false;
  std::size_t text_tag = 0;    // where "<w:t" begins
  std::size_t text_start = 0;  // just after its start tag
  XmlReader reader(xml);
  for (;;) {
    XmlEvent event = reader.next();
    if (event.kind == XmlEventKind::end_of_file || event.kind == XmlEventKind::error) break;
    if (event.kind == XmlEventKind::start_tag) {
      if (event.name == "w:p") {
        open.emplace_back();
      } else if (event.name == "w:r") {
        ++run_depth;
      } else if (event.name == "w:t") {
        in_text = true;
        text_tag = event.begin;
        text_start = event.end;
      }
    } else if (event.kind == XmlEventKind::end_tag) {
      if (event.name == "w:p") {
        if (!open.empty()) {
          finished.push_back(std::move(open.back()));
          open.pop_back();
        }
      } else if (event.name == "w:r") {
        if (run_depth > 0) --run_depth;
      } else if (event.name == "w:t") {
        // The segment's text comes from between the tags, but its range starts at `text_tag`, so
        // an edit replaces the whole element, start tag included. Text outside a paragraph is
        // dropped.
        if (in_text && !open.empty())
          open.back().push_back(
              {decode_text_content(xml.substr(text_start, event.begin - text_start)), text_tag, event.end});
        in_text = false;
      }
    } else if (event.kind == XmlEventKind::empty_element && run_depth > 0 && !open.empty()) {
      if (event.name == "w:tab")
        open.back().push_back({"\t", event.begin, event.end});
      else if (event.name == "w:br" || event.name == "w:cr")
        open.back().push_back({"\n", event.begin, event.end});
    }
  }
  return finished;
}

std::vector<ParagraphMatch> paragraph_matches(const std::vector<WordParagraph>& paragraphs,
                                              std::string_view old_string) {
  std::vector<ParagraphMatch> matches;
  // Needed for termination: an empty string is found at every offset and the search below would
  // not advance.
  if (old_string.empty()) return matches;
  std::string text;
  for (std::size_t index = 0; index < paragraphs.size(); ++index) {
    text.clear();
    // Joining the segments first is what lets an occurrence span several runs, for instance when a
    // word is half bold.
    for (const TextSegment& segment : paragraphs[index]) text += segment.text;
    std::size_t at = text.find(old_string);
    if (at == std::string::npos) continue;
    ParagraphMatch& match = matches.emplace_back(ParagraphMatch{index, {}});
    while (at != std::string::npos) {
      match.ranges.emplace_back(at, at + old_string.size());
      // Resuming after the occurrence keeps ranges sorted and disjoint, as rewrite_paragraph
      // requires: "aa" in "aaa" gives just [0, 2).
      at = text.find(old_string, at + old_string.size());
    }
  }
  return matches;
}

Result<std::string> replace_in_document_xml(std::string_view xml, std::string_view old_string,
                                            std::string_view new_string, bool replace_all) {
  if (old_string.empty()) return fail("old_string пуст — укажите точный кусок текста, который нужно заменить");
  std::vector<WordParagraph> paragraphs = read_word_paragraphs(xml);
  std::vector<ParagraphMatch> matches = paragraph_matches(paragraphs, old_string);
  std::size_t total = 0;
  for (const ParagraphMatch& match : matches) total += match.ranges.size();
  if (total == 0) {
    // Checked only after the search has failed, because a line feed can match legitimately,
    // through a "w:br" inside one paragraph. It merely picks the more helpful message.
    if (old_string.find('\n') != std::string_view::npos || old_string.find(" | ") != std::string_view::npos)
      return fail(
          "old_string не найден: он захватывает несколько абзацев или ячеек таблицы — меняйте текст по одному абзацу "
          "(ячейке)");
    return fail(
        "old_string не найден в документе — сверьте текст с тем, что показал Read (замена — в пределах одного абзаца)");
  }
  if (total > 1 && !replace_all)
    return fail(fmt::format(
        "old_string встречается {} раз — добавьте окружающий текст, чтобы вхождение было одно, или replace_all: true",
        total));
  // Edits gather in the order paragraphs end, so with nested paragraphs their positions need not
  // ascend. They do not overlap, as each comes from a different element.
  std::vector<PartEdit> edits;
  for (const ParagraphMatch& match : matches)
    rewrite_paragraph(paragraphs[match.paragraph], match.ranges, new_string, edits);
  std::string edited = apply_part_edits(xml, std::move(edits));
  if (std::optional<std::string> unsound = check_edited_xml(edited)) return fail(std::move(*unsound));
  return edited;
}

Result<WordEdit> replace_in_word_document(std::string_view package, std::string_view old_string,
                                          std::string_view new_string, bool replace_all) {
  if (old_string.empty()) return fail("old_string пуст — укажите точный кусок текста, который нужно заменить");
  OfficePackage opened = TRY(open_office_package(package));
  std::optional<std::string> xml = read_package_part(opened, kDocumentPart);
  if (!xml) return fail("в файле нет текста документа Word");
  WordEdit edit;
  ReplacedParts replaced;
  auto part = replaced.emplace(kDocumentPart, TRY(replace_in_document_xml(*xml, old_string, new_string, replace_all)));
  // `replaced` must still hold the new XML here; the string is moved out of it into the result
  // only afterwards.
  edit.package = TRY(rebuild_package(package, replaced, {}));
  edit.new_xml = std::move(part.first->second);
  edit.old_xml = std::move(*xml);
  return edit;
}

}  // namespace velmo::office
