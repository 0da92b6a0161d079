/*
 * Reads text out of a WordprocessingML body and replaces text in it, working on document strings
 * built in memory. read_word_paragraphs turns the XML into paragraphs of segments that remember
 * their byte ranges, paragraph_matches looks for a string in the joined text of one paragraph, and
 * replace_in_document_xml is judged from end to end by its exact output or its exact refusal. The
 * tests share two small helpers and no state, so their order does not matter. Expectations are
 * whole strings, so a change in emitted markup or in the Russian wording has to be made here too.
 */
#include "agent/office/docx_edit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmo::office {
namespace {

// Adds no whitespace around the body, so an expected body wrapped by the same function can be
// compared byte for byte with an edited document. The body is not checked, which lets a case pass
// broken markup.
std::string document(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
         "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
         body + "</w:body></w:document>";
}

// Puts nothing between segments: a tab or line feed in the result can only come from a segment's
// own text.
std::vector<std::string> paragraph_texts(const std::vector<WordParagraph>& paragraphs) {
  std::vector<std::string> texts;
  for (const WordParagraph& paragraph : paragraphs) {
    std::string text;
    for (const TextSegment& segment : paragraph) text += segment.text;
    texts.push_back(text);
  }
  return texts;
}

TEST(WordParagraphs, SegmentsFollowTheBodysTextElements) {
  std::string xml = document(
      // Tab stops in the paragraph's properties are no text; tabs and breaks in a run are.
      "<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr>"
      "<w:r><w:t>a</w:t><w:tab/><w:t xml:space=\"preserve\">b </w:t><w:br/><w:cr/></w:r><w:br/></w:p>"
      // A text box's paragraph ends before the paragraph that holds it.
      "<w:p><w:r><w:t>outer </w:t></w:r><w:r><w:pict><w:txbxContent><w:p><w:r><w:t>inner</w:t></w:r></w:p>"
      "</w:txbxContent></w:pict></w:r><w:r><w:t>tail</w:t></w:r></w:p>"
      // References decode; an "&" that begins no known reference leaves the text as written.
      "<w:p><w:r><w:t>R&amp;D &#x41;&#66;</w:t><w:t>a&nbsp;b &lt;</w:t></w:r></w:p>"
      "<w:p/>"
      // Still open when the markup breaks: not searched.
      "<w:p><w:r><w:t>lost</w:t></w:r></w:body>");
  std::vector<WordParagraph> paragraphs = read_word_paragraphs(xml);
  // Six paragraphs open in the XML and four are listed: the self-closing one and the one left open
  // give no entry. &#x41; and &#66; decode to "A" and "B", while the unknown &nbsp; keeps its
  // whole text element raw, so even the &lt; beside it stays undecoded.
  EXPECT_EQ(paragraph_texts(paragraphs),
            (std::vector<std::string>{"a\tb \n\n", "inner", "outer tail", "R&D ABa&nbsp;b &lt;"}));
  // The five are "a", the tab, "b ", the break and the carriage return. The w:br that follows the
  // closed run adds none. The check is fatal because the lines below index into this paragraph.
  ASSERT_EQ(paragraphs[0].size(), 5u);
  const TextSegment& b = paragraphs[0][2];
  // A segment's range covers the whole element with its tags, end exclusive, and not just the
  // characters between them.
  EXPECT_EQ(xml.substr(b.start, b.end - b.start), "<w:t xml:space=\"preserve\">b </w:t>");
  const TextSegment& tab = paragraphs[0][1];
  EXPECT_EQ(xml.substr(tab.start, tab.end - tab.start), "<w:tab/>");
}

TEST(WordParagraphs, MatchesDoNotOverlapAndStayInsideParagraphs) {
  std::vector<WordParagraph> paragraphs = {
      {{"aaa", 0, 0}, {"a", 0, 0}},  // "aaaa": two, not three
      {{"b", 0, 0}},
      {{"xa", 0, 0}},
      {{"a", 0, 0}},  // "xa" + "a" would hold "aa" only across paragraphs
  };
  // The search goes on from the end of the last match, so a hit at 1 is passed over. The match {2,
  // 4} crosses from the first segment into the second, as offsets count in the paragraph's joined
  // text.
  EXPECT_EQ(paragraph_matches(paragraphs, "aa"), (std::vector<ParagraphMatch>{{0, {{0, 2}, {2, 4}}}}));
  // Paragraph 1 has no match and is left out, yet the later entries keep 2 and 3: the number is
  // the position in the input, not in the result.
  EXPECT_EQ(paragraph_matches(paragraphs, "a"),
            (std::vector<ParagraphMatch>{{0, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}}, {2, {{1, 2}}}, {3, {{0, 1}}}}));
}

TEST(WordReplace, RewritesOnlyTheElementsAnOccurrenceTouches) {
  const std::string bold_run = "<w:r><w:rPr><w:b/></w:rPr>";
  // A rewritten text element carries xml:space="preserve" even if it had none before, since a
  // remainder such as " руб." begins with a space that could otherwise be dropped. Untouched
  // elements keep their form, like the "!" in the case of the emptied segment.
  const std::string kept = "<w:t xml:space=\"preserve\">";
  struct Case {
    const char* name;
    std::string body;
    std::string old_string;
    std::string new_string;
    bool replace_all;
    std::string expected;
  };
  // The first element touched takes all the new text and the later ones only lose what was
  // matched. With "abcd" over "a", "bc" and "de", the first becomes "Z", the second goes while its
  // run and w:i remain, and the third keeps "e".
  const Case cases[] = {
      {"new text takes the formatting of the run where the occurrence begins",
       "<w:p>" + bold_run + "<w:t xml:space=\"preserve\">Итого: </w:t></w:r><w:r><w:t>100 руб.</w:t></w:r></w:p>",
       "Итого: 100", "Всего: 120", false,
       "<w:p>" + bold_run + kept + "Всего: 120</w:t></w:r><w:r>" + kept + " руб.</w:t></w:r></w:p>"},
      {"a run's leading text stays", "<w:p><w:r><w:t>ab</w:t></w:r><w:r><w:t>cd</w:t></w:r></w:p>", "bc", "X", false,
       "<w:p><w:r>" + kept + "aX</w:t></w:r><w:r>" + kept + "d</w:t></w:r></w:p>"},
      {"tabs and line feeds become their elements, other attributes go",
       "<w:p><w:r><w:t w:rsid=\"1\">Было</w:t></w:r></w:p>", "Было", "one\ttwo\nthree", false,
       "<w:p><w:r>" + kept + "one</w:t><w:tab/>" + kept + "two</w:t><w:br/>" + kept + "three</w:t></w:r></w:p>"},
      {"a covered run keeps its formatting and loses its text",
       "<w:p><w:r><w:t>a</w:t></w:r><w:r><w:rPr><w:i/></w:rPr><w:t>bc</w:t></w:r><w:r><w:t>de</w:t></w:r></w:p>",
       "abcd", "Z", false,
       "<w:p><w:r>" + kept + "Z</w:t></w:r><w:r><w:rPr><w:i/></w:rPr></w:r><w:r>" + kept + "e</w:t></w:r></w:p>"},
      {"a covered tab goes", "<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t></w:r></w:p>", "a\tb", "c", false,
       "<w:p><w:r>" + kept + "c</w:t></w:r></w:p>"},
      {"ampersands both ways, carriage returns dropped", "<w:p><w:r><w:t>R&amp;D</w:t></w:r></w:p>", "R&D", "A&B\r\n",
       false, "<w:p><w:r>" + kept + "A&amp;B</w:t><w:br/></w:r></w:p>"},
      {"an emptied segment loses its element", "<w:p><w:r><w:t>gone</w:t></w:r><w:r><w:t>!</w:t></w:r></w:p>", "gone",
       "", false, "<w:p><w:r></w:r><w:r><w:t>!</w:t></w:r></w:p>"},
      {"every occurrence, several in one segment",
       "<w:p><w:r><w:t>x-x</w:t></w:r></w:p><w:tbl><w:tr><w:tc><w:p><w:r><w:t>x</w:t></w:r></w:p></w:tc></w:tr>"
       "</w:tbl>",
       "x", "yy", true,
       "<w:p><w:r>" + kept + "yy-yy</w:t></w:r></w:p><w:tbl><w:tr><w:tc><w:p><w:r>" + kept +
           "yy</w:t></w:r></w:p></w:tc></w:tr></w:tbl>"},
      {"a text box's paragraph is its own",
       "<w:p><w:r><w:t>outer </w:t></w:r><w:r><w:pict><w:txbxContent><w:p><w:r><w:t>inner</w:t></w:r></w:p>"
       "</w:txbxContent></w:pict></w:r><w:r><w:t>tail</w:t></w:r></w:p>",
       "outer tail", "X", false,
       "<w:p><w:r>" + kept +
           "X</w:t></w:r><w:r><w:pict><w:txbxContent><w:p><w:r><w:t>inner</w:t></w:r></w:p></w:txbxContent>"
           "</w:pict></w:r><w:r></w:r></w:p>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto edited = replace_in_document_xml(document(c.body), c.old_string, c.new_string, c.replace_all);
    // Fatal, because the next check reads the value. The message is built only on failure, so
    // error() is not called on a successful result.
    ASSERT_TRUE(edited) << edited.error();
    EXPECT_EQ(*edited, document(c.expected));
  }
}

TEST(WordReplace, RefusalsSayWhatToChange) {
  const std::string two = "<w:p><w:r><w:t>same</w:t></w:r></w:p><w:p><w:r><w:t>same</w:t></w:r></w:p>";
  const std::string table =
      "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>A</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>B</w:t></w:r></w:p></w:tc>"
      "</w:tr></w:tbl>";
  // Expected for both "A | B" and "same\nsame": text that is there only when neighbouring cells or
  // paragraphs are read together, so it gets other advice than a plain miss.
  const std::string spans =
      "old_string не найден: он захватывает несколько абзацев или ячеек таблицы — меняйте текст по одному абзацу "
      "(ячейке)";
  // The replacement itself is sound; the body around it never closes.
  std::string unclosed = document("<w:p><w:r><w:t>once</w:t></w:r></w:p>");
  // Cuts exactly the closing tag off the end. The paragraph stays complete, so "once" is found and
  // the refusal concerns the markup as a whole.
  unclosed.resize(unclosed.size() - std::string("</w:document>").size());
  struct Case {
    const char* name;
    std::string xml;
    std::string old_string;
    std::string message;
  };
  const Case cases[] = {
      {"two occurrences", document(two), "same",
       "old_string встречается 2 раз — добавьте окружающий текст, чтобы вхождение было одно, или replace_all: true"},
      {"across table cells", document(table), "A | B", spans},
      {"across paragraphs", document(two), "same\nsame", spans},
      {"a plain miss", document(two), "other",
       "old_string не найден в документе — сверьте текст с тем, что показал Read (замена — в пределах одного "
       "абзаца)"},
      {"empty old_string", document(two), "", "old_string пуст — укажите точный кусок текста, который нужно заменить"},
      {"an element never closed", unclosed, "once", "правка испортила разметку документа — документ не изменён"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // replace_all is false throughout, which is what makes the second "same" an error instead of
    // another replacement.
    auto edited = replace_in_document_xml(c.xml, c.old_string, "x", false);
    ASSERT_FALSE(edited);
    EXPECT_EQ(edited.error(), c.message);
  }
}

}  // namespace
}  // namespace velmo::office
