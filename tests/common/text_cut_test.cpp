/*
 * Checks that cut_middle keeps half of the allowed characters from each end, with a note of how
 * many were left out between them, counting characters and not bytes.
 */
#include "common/text_cut.hpp"

#include <gtest/gtest.h>

#include "common/utf8.hpp"

namespace {

using velmo::cut_middle;

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(CutMiddle, KeepsBothEndsOfALongCyrillicTextWholeCharacters) {
  const std::string head = repeated("а", 15000), middle = repeated("б", 10000), tail = repeated("в", 15000);
  EXPECT_EQ(cut_middle(head + middle + tail, 30000), head + "\n… [пропущено 10000 символов] …\n" + tail);
}

TEST(CutMiddle, LeavesATextOfAtMostNCharactersAlone) {
  EXPECT_EQ(cut_middle(repeated("я", 10), 10), repeated("я", 10));
  EXPECT_EQ(cut_middle("", 0), "");
  // Six characters with a limit of 4 keep two at each end; the note comes on top of the limit.
  EXPECT_EQ(cut_middle("abcdef", 4), "ab\n… [пропущено 2 символов] …\nef");
  // Characters of four bytes count once each.
  EXPECT_EQ(cut_middle("😀😀😀😀😀", 2), "😀\n… [пропущено 3 символов] …\n😀");
}

}  // namespace
