/*
 * Pins the report given when old_string is not in a file: the closest place with numbered lines
 * around it, then the first difference in words. The expected texts are put together from kPlace,
 * the line range and kShown, so the fixed wording stands once. Each row of the main table is first
 * run through match_old_string, which must find nothing. The two helpers behind the wording,
 * describe_indent and excerpt_around, have tables of their own.
 */
#include "agent/tools/edit_report.hpp"

#include "agent/tools/edit_match.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace edit_report_test {

using namespace velmo::tools;

// Goes before the line range, and kShown after it: kPlace + "строки 1–2" + kShown, followed by the
// numbered lines.
const std::string kPlace =
    "old_string не найден в файле: такого текста в нём нет. Не набирайте old_string по памяти — скопируйте его из "
    "файла. Ближе всего — ";
const std::string kShown =
    ", вот как это место выглядит сейчас (номер и табуляция в начале строки — не часть текста):\n";

std::string numbered_text(std::size_t from, std::size_t to, const std::string& pattern) {
  std::string out;
  // The pattern is known only at run time, so fmt::runtime is needed to get past the compile-time
  // check of format strings.
  for (std::size_t i = from; i <= to; ++i) out += fmt::format(fmt::runtime(pattern), i) + "\n";
  return out;
}

TEST(EditNotFoundReport, ShowsTheClosestPlaceAndItsFirstDifference) {
  struct Case {
    const char* name;
    std::string text, old_string, expected;
  };
  const Case cases[] = {
      {"only the indentation differs", "    foo\n    bar\n", "foo \nbar",
       kPlace + "строки 1–2" + kShown +
           "     1\t    foo\n     2\t    bar\n"
           "Отличаются только отступы: в строке 1 в файле — 4 пробела, а в old_string — без отступа."},
      {"first line right, second changed", "intro\nfn main() {\n    let x = 1;\n}\n", "fn main() {\n    let x = 2;\n}",
       kPlace + "строки 2–4" + kShown +
           "     1\tintro\n     2\tfn main() {\n     3\t    let x = 1;\n     4\t}\n"
           "Первое расхождение — строка 3: в файле «let x = 1;», в old_string «let x = 2;»."},
      {"more old lines than the file has left", "a\nb\nalpha beta\ngamma\n", "alpha beta\ngamma\ndelta\n",
       kPlace + "строки 3–4" + kShown +
           "     2\tb\n     3\talpha beta\n     4\tgamma\n"
           "В old_string больше строк, чем осталось в файле после строки 3."},
      {"one line much like one of the file's", "let a = 1;\nlet total = compute(beta);\nreturn a;\n",
       "let total = compute(alpha);",
       kPlace + "строка 2" + kShown +
           "     1\tlet a = 1;\n     2\tlet total = compute(beta);\n     3\treturn a;\n"
           "Первое расхождение — строка 2: в файле «let total = compute(beta);», в old_string «let total = "
           "compute(alpha);»."},
      {"CRLF lines are shown without their carriage returns", "x\r\n\tif (ready) {\r\n\t\tgo();\r\n",
       "\tif (ready) {\n    go();",
       kPlace + "строки 2–3" + kShown +
           "     1\tx\n     2\t\tif (ready) {\n     3\t\t\tgo();\n"
           "Отличаются только отступы: в строке 3 в файле — 2 табуляции, а в old_string — 4 пробела."},
      {"nothing alike", numbered_text(1, 10, "value_{0} = compute({0});"),
       "SELECT * FROM people;\n<div class=\"x\">\nmv ~/a ~/b",
       "old_string не найден в файле, и похожего места в нём нет. Не набирайте old_string по памяти — скопируйте его "
       "из файла: прочитайте нужную часть файла (Read) и возьмите текст оттуда точно"},
      {"an empty file", "", "anything", "old_string не найден: файл пуст — текст в него записывает Write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each is a call the tolerant passes could not place.
    auto matched = match_old_string(c.text, c.old_string, "new", false);
    // The report is meant for a match that ran without an error and found nothing, so both are
    // checked before it is compared.
    ASSERT_TRUE(matched.has_value());
    ASSERT_FALSE(matched->has_value());
    EXPECT_EQ(edit_not_found_report(c.text, c.old_string), c.expected);
  }
}

TEST(EditNotFoundReport, ALongPlaceShowsTwentyLinesAndWhereToReadOn) {
  std::string text = numbered_text(1, 40, "line number {} of the file");
  // Lines 6 to 35, the last one changed.
  std::string old_string = numbered_text(6, 34, "line number {} of the file") + "line number 35 of the text\n";
  std::string report = edit_not_found_report(text, old_string);
  std::string expected = kPlace + "строки 6–35" + kShown;
  for (int i = 5; i <= 24; ++i) expected += fmt::format("{:>6}\tline number {} of the file\n", i, i);
  expected +=
      "… ещё 11 строк — Read с offset 25\n"
      "Первое расхождение — строка 35: в файле «line number 35 of the file», в old_string «line number 35 of the "
      "text».";
  EXPECT_EQ(report, expected);
}

TEST(EditNotFoundReport, LongLinesAreCutAndBigFilesAreNotSearched) {
  std::string long_line = "key = \"" + std::string(400, 'v') + "\"";
  std::string report = edit_not_found_report("a = 1\n" + long_line + "\n", "key = \"" + std::string(300, 'w') + "\"");
  // A shown line is cut at 300 characters: the 7 of `key = "` and 293 times v, then the ellipsis.
  EXPECT_NE(report.find("     2\tkey = \"" + std::string(293, 'v') + "…\n"), std::string::npos) << report;

  // 6 MiB is past the size up to which a closest place is looked for, so the report advises Grep
  // instead of naming lines.
  std::string big(6 << 20, 'x');
  big[100] = '\n';
  EXPECT_EQ(edit_not_found_report(big, "needle"),
            "old_string не найден в файле: такого текста в нём нет. Не набирайте old_string по памяти — скопируйте его "
            "из файла: найдите место поиском (Grep) и прочитайте его (Read с offset)");
}

TEST(EditNotFoundReport, ALongLineAloneRescuesAPlace) {
  // The place's other lines are nothing like the file's, but one long line is almost there: the
  // place is counted back from it.
  std::string text = numbered_text(1, 8, "filler line {}") + "    return compute_total(items, discount);\n";
  // The long line is the third here and the ninth in the text, so the place starts at 9 - 2 = 7.
  // It would need four lines, but the file ends at 9, hence 7–9.
  std::string old_string = "zzz\nqqq\nreturn compute_total(items, discount, tax);\nwww";
  std::string report = edit_not_found_report(text, old_string);
  EXPECT_TRUE(report.starts_with(kPlace + "строки 7–9" + kShown + "     6\tfiller line 6\n")) << report;
}

// The noun follows the Russian plural rules: 21 takes the singular, 4 the form for two to four, 11
// the form for many, and a count of one is left out. Tabs are named before spaces whatever their
// order in the line.
TEST(DescribeIndent, NamesTabsAndSpaces) {
  const std::pair<std::string, std::string> cases[] = {
      {"x", "без отступа"},
      {" x", "пробел"},
      {"    x", "4 пробела"},
      {std::string(21, ' ') + "x", "21 пробел"},
      {std::string(11, ' ') + "x", "11 пробелов"},
      {"\tx", "табуляция"},
      {"\t\t\t\t\tx", "5 табуляций"},
      {"\t\t   x", "2 табуляции и 3 пробела"},
      {" \tx", "табуляция и пробел"},
      {"\u00A0\u00A0x", "2 пробела"},  // other white space counts as spaces
  };
  for (const auto& [line, words] : cases) EXPECT_EQ(describe_indent(line), words) << line;
}

TEST(ExcerptAround, FortyCharactersBeforeSixtyAfter) {
  EXPECT_EQ(excerpt_around("short text", 3), "short text");
  std::string digits;
  for (int i = 0; i < 20; ++i) digits += "0123456789";  // 200 characters
  // The cut runs from 50 - 40 = 10 to 50 + 60 = 110. At 40 it starts with the text and needs no
  // ellipsis in front; at 150 it would end at 210, past the 200 characters, and needs none behind.
  EXPECT_EQ(excerpt_around(digits, 50), "…" + digits.substr(10, 100) + "…");
  EXPECT_EQ(excerpt_around(digits, 40), digits.substr(0, 100) + "…");
  EXPECT_EQ(excerpt_around(digits, 150), "…" + digits.substr(110));
  // Characters, not bytes.
  std::string cyrillic;
  for (int i = 0; i < 50; ++i) cyrillic += "ж";
  // Starting at character 45 - 40 = 5 skips five letters of two bytes each, hence the 5 * 2.
  EXPECT_EQ(excerpt_around(cyrillic, 45), "…" + cyrillic.substr(5 * 2));
}

}  // namespace edit_report_test
