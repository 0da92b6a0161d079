/*
 * Checks the text rules for titles by direct calls on literal input; no test shares state with
 * another. Tables pair a raw answer with its cleaned title, or a title and message with a verdict.
 * The smaller helpers (trimming, word normalizing, think-block removal) get single expectations
 * that fix their edge cases.
 */
#include "titles/title_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmo {
namespace {

// Counts copies, not bytes: 14 copies of a Cyrillic letter are 14 characters but 28 bytes in
// UTF-8, which is what the length cases rely on.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(TitleText, CleanTitle) {
  struct Case {
    std::string answer;
    std::string title;
  };
  const Case cases[] = {
      {"погода.", "Погода"},
      {"**Название:** «Тест»", "Тест"},
      {"\n \t\n  ## Тема — план поездки\nвторая строка", "План поездки"},
      {"Title: \"Fixing KeyError in Flask\".", "Fixing KeyError in Flask"},
      {"- Chat title - рецепты", "Рецепты"},
      {"НАЗВАНИЕ ЧАТА： Отпуск", "Отпуск"},
      {"Тема\u00a0: отпуск", "Отпуск"},            // a no-break space before the separator
      {"Тематика: отпуск", "Тематика: отпуск"},  // a label word only as a whole word
      {"topic", "Topic"},
      {"• «Письмо о болезни начальнику»;…", "Письмо о болезни начальнику"},
      {"_`Заметки`_ ,.", "Заметки"},
      {"План\u00a0\u2003\tпоездки\r\n", "План поездки"},
      {"éclair au chocolat", "Éclair au chocolat"},
      {"", ""},
      {" \n\t \n", ""},
      {"- • * ###", ""},
      {"«»", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_title(c.answer), c.title) << c.answer;
}

// A title over 60 characters is cut at its last blank when at least 21 characters stay before it;
// characters, not bytes, are counted.
TEST(TitleText, LongTitlesAreCut) {
  struct Case {
    std::string answer;
    std::string title;
  };
  // Exactly 1 + 14 + 1 + 44 = 60 characters. It is also the result for 15 + 1 + 54 = 70: the blank
  // has only 15 characters before it, so the cut falls at character 60 and leaves 44 of the last
  // word.
  const std::string sixty = "А" + repeat("а", 14) + " " + repeat("б", 44);
  const Case cases[] = {
      {repeat("а", 35) + " " + repeat("б", 34), "А" + repeat("а", 34)},
      {repeat("а", 21) + " " + repeat("б", 48), "А" + repeat("а", 20)},
      {repeat("а", 20) + " " + repeat("б", 49), "А" + repeat("а", 19) + " " + repeat("б", 39)},
      {repeat("а", 15) + " " + repeat("б", 54), sixty},
      {repeat("а", 15) + " " + repeat("б", 44), sixty},  // exactly 60: unchanged
      {repeat("а", 25) + " — " + repeat("б", 50), "А" + repeat("а", 24)},
      {repeat("а", 59) + "-" + repeat("б", 10), "А" + repeat("а", 58)},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_title(c.answer), c.title) << c.answer;
}

TEST(TitleText, TrimTitleAndNormalizeWords) {
  EXPECT_EQ(trim_title("«“Тест”»"), "Тест");
  EXPECT_EQ(trim_title("**_`x`_** \t"), "x");
  // Only the ends are stripped, so the unpaired quote inside stays.
  EXPECT_EQ(trim_title("\" 'a « b' \""), "a « b");
  // A no-break space is kept here, though clean_title drops it as a blank.
  EXPECT_EQ(trim_title("\u00a0x"), "\u00a0x");

  // A run of punctuation and blanks becomes one space between words and nothing at the ends, so
  // "2+2=4" gives three words.
  EXPECT_EQ(normalize_words("  Привет,   МИР!! 2+2=4 "), "привет мир 2 2 4");
  EXPECT_EQ(normalize_words("ÉCOLE—Straße"), "école straße");
  EXPECT_EQ(normalize_words("число ٣"), "число ٣");
  EXPECT_EQ(normalize_words("?! …"), "");
}

TEST(TitleText, TitleIsUsable) {
  // The names count the words. A title repeating the whole message is refused at eight and seven
  // words but accepted at six; case and punctuation do not hide the repetition. Apart from that,
  // nine words pass and ten do not.
  const std::string eight = "напиши мне короткое письмо начальнику о моей болезни";
  const std::string seven = "напиши короткое письмо начальнику о моей болезни";
  const std::string six = "короткое письмо начальнику о моей болезни";
  struct Case {
    std::string title;
    std::string message;
    bool usable;
  };
  const Case cases[] = {
      {"А", "привет", false},
      {"Ок", "привет", true},
      {"!!", "привет", false},
      {"Раз два три четыре пять шесть семь восемь девять", "привет", true},
      {"Раз два три четыре пять шесть семь восемь девять десять", "привет", false},
      {"Раз\u3000два\u3000три\u3000четыре\u3000пять\u3000шесть\u3000семь\u3000восемь\u3000девять\u3000десять",
       "привет", false},
      {"Напиши мне короткое письмо начальнику о моей болезни", eight, false},
      {"Напиши мне, короткое письмо — начальнику о моей болезни!", eight, false},
      {"Напиши короткое письмо начальнику о моей болезни", seven, false},
      {"Короткое письмо начальнику о моей болезни", six, true},
      {"Как дела, друг?", "как дела друг", true},
      {"Письмо о болезни начальнику", eight, true},
  };
  for (const Case& c : cases) EXPECT_EQ(title_is_usable(c.title, c.message), c.usable) << c.title;
}

TEST(TitleText, ThinkBlocksAreRemoved) {
  EXPECT_EQ(remove_think_blocks("<think>a\nb</think>Ответ<think>c</think> дня"), "Ответ дня");
  // A block ends at the first closing tag, so a second one is left as plain text.
  EXPECT_EQ(remove_think_blocks("<think>a</think></think>x"), "</think>x");
  EXPECT_EQ(remove_think_blocks("нет <think> конца"), "нет <think> конца");
}

}  // namespace
}  // namespace velmo
