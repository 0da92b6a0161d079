/*
 * Checks how file bytes become text and how that text is numbered, cut and listed for display. The
 * cases sit on both sides of each limit, so a shift by one shows up.
 */
#include "agent/tools/text_file.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace text_file_test {

using namespace velmo::tools;

// Repeats a whole piece, which may be a character of several bytes; std::string's own fill
// constructor takes a single byte.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Index 8191 is the last byte probed and 8192 the first one past it, so the same zero byte is
// refused at one and kept at the other.
TEST(DecodeTextFile, AZeroByteInTheFirst8192BytesMeansNotText) {
  std::string bytes(9000, 'a');
  bytes[8191] = '\0';
  auto got = decode_text_file("/p/bin.dat", bytes);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "/p/bin.dat — не текстовый файл");

  bytes[8191] = 'a';
  bytes[8192] = '\0';
  EXPECT_EQ(decode_text_file("/p/bin.dat", bytes).value(), bytes);
}

TEST(DecodeTextFile, DropsTheByteOrderMarkAndRepairsBadBytes) {
  EXPECT_EQ(decode_text_file("f", "\xEF\xBB\xBFok\xFF!").value(), "ok\xEF\xBF\xBD!");
  // The probe window starts after the mark: a zero byte 8192 bytes into the text proper is fine.
  std::string bytes = "\xEF\xBB\xBF" + std::string(8192, 'a') + std::string(1, '\0');
  EXPECT_TRUE(decode_text_file("f", bytes));
}

// One CR LF among two line feeds is half and counts; one among three does not. Lone CRs are not
// line ends, and with no line feed the answer is false.
TEST(LineEnds, CrlfWhenAtLeastHalfTheLineFeedsAndConversionDoesNotDouble) {
  EXPECT_TRUE(is_crlf_text("a\r\nb\n"));
  EXPECT_FALSE(is_crlf_text("a\r\nb\nc\n"));
  EXPECT_FALSE(is_crlf_text("no line ends"));
  EXPECT_FALSE(is_crlf_text("a\rb\r"));
  EXPECT_EQ(to_crlf("a\r\nb\nc\rd\n"), "a\r\nb\r\nc\rd\r\n");
}

// Numbers are padded to six columns and grow beyond that. The limit counts characters: 2000
// two-byte letters pass whole, and one more is replaced by the ellipsis.
TEST(NumberedLines, NumberTabTextWithLongLinesCut) {
  EXPECT_EQ(numbered_line(7, "x\r\r"), "     7\tx\n");
  EXPECT_EQ(numbered_line(1234567, "y"), "1234567\ty\n");
  const std::string exact = repeated("ж", 2000);
  EXPECT_EQ(numbered_line(1, exact), "     1\t" + exact + "\n");
  EXPECT_EQ(numbered_line(1, exact + "ё"), "     1\t" + exact + "…\n");
}

// The second argument is how many lines to skip: skipping 1 starts at number 2. A closing line
// feed starts no further line, and skipping past the end gives an empty text.
TEST(NumberedLines, CollectSkipsLinesAndKeepsRealNumbers) {
  EXPECT_EQ(collect_capped_lines("a\r\nb\n\nd\n", 1), "     2\tb\n     3\t\n     4\td\n");
  EXPECT_EQ(collect_capped_lines("a\nb", 0), "     1\ta\n     2\tb\n");
  EXPECT_EQ(collect_capped_lines("", 0), "");
  EXPECT_EQ(collect_capped_lines("a\n", 5), "");
}

TEST(ListPreview, FourItemsThenAMark) {
  const std::vector<std::string> items = {"rs", "ts", "py", "go", "c"};
  EXPECT_EQ(list_preview(std::span(items).first(4)), "rs, ts, py, go");
  EXPECT_EQ(list_preview(items), "rs, ts, py, go и др.");
  EXPECT_EQ(list_preview({}), "");
}

}  // namespace text_file_test
