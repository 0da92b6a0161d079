// Replacing text in the body of a Word document: the paragraphs of "word/document.xml" read as
// segments that remember the XML element each bit of text comes from, the occurrences found
// paragraph by paragraph, and only the elements an occurrence touches written anew.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace velmo::office {

// What one element of a paragraph contributes to its text: a "w:t" element's decoded content, a
// tab for "w:tab", a line feed for "w:br" and "w:cr". [start, end) is the element in the part's
// text ("<w:t" to the end of "</w:t>").
struct TextSegment {
  std::string text;
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const TextSegment&) const = default;
};

using WordParagraph = std::vector<TextSegment>;

// The finished paragraphs of a document part, in the order they end: a paragraph nested in a
// text box ends before the one that holds it. Tabs and breaks count only inside runs. An XML error
// ends the reading, and paragraphs still open then are left out.
std::vector<WordParagraph> read_word_paragraphs(std::string_view xml);

// The occurrences in one paragraph's text, as byte ranges [first, second).
struct ParagraphMatch {
  std::size_t paragraph = 0;
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  bool operator==(const ParagraphMatch&) const = default;
};

// Each paragraph holding `old_string` at least once, in order, with its occurrences found left to
// right without overlap. `old_string` must not be empty.
std::vector<ParagraphMatch> paragraph_matches(const std::vector<WordParagraph>& paragraphs,
                                              std::string_view old_string);

// The part's text with `old_string` replaced by `new_string` inside single paragraphs: exactly one
// occurrence, or every one with `replace_all`. new_string goes whole into the element where an
// occurrence begins; the rest of the occurrence leaves the later elements, whose runs stay. The
// result has passed check_edited_xml. Fails with the message the Edit tool answers.
[[nodiscard]] Result<std::string> replace_in_document_xml(std::string_view xml, std::string_view old_string,
                                                          std::string_view new_string, bool replace_all);

// A Word document after a replacement: the new package, and its body part before and after.
struct WordEdit {
  std::string package;
  std::string old_xml;
  std::string new_xml;
};

// The package with its "word/document.xml" so edited and every other entry copied as stored.
[[nodiscard]] Result<WordEdit> replace_in_word_document(std::string_view package, std::string_view old_string,
                                                        std::string_view new_string, bool replace_all);

}  // namespace velmo::office
