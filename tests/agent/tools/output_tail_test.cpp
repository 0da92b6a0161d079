// The tail of a call's output: the last bytes within the cap, never starting inside a character,
// with the count of bytes before them, however the output arrives.
#include "agent/tools/output_tail.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmo::tools {
namespace {

struct Piece {
  std::string text;
  std::uint64_t skipped = 0;
};

TEST(OutputTail, KeepsTheLastBytesAndCountsTheRest) {
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    std::string kept;
    std::uint64_t skipped;
  };
  const std::string ten = "0123456789";
  const Case cases[] = {
      {"below the cap", {{"ab"}, {"cd"}}, "abcd", 0},
      {"exactly the cap", {{ten}}, ten, 0},
      {"small pieces past the cap", {{"abcdef"}, {"ghijkl"}, {"mn"}}, "efghijklmn", 4},
      {"one piece over the cap", {{"xx"}, {"abcdefghijklmnop"}}, "ghijklmnop", 8},
      // A cut inside a character leaves all of it out; "€" is three bytes.
      {"a cut inside a character", {{"€€€€"}}, "€€€", 3},
      {"a cut inside a character of a piece", {{"ab"}, {"€€€€"}}, "€€€", 5},
      // Bytes left out before a piece part it from what came before.
      {"a gap", {{"abc"}, {"xyz", 100}}, "xyz", 103},
      {"a gap in a piece over the cap", {{"abc"}, {"a" + ten, 5}}, ten, 9},
      // Bytes that are no UTF-8 at the start are kept when nothing was cut.
      {"continuation bytes at the start", {{"\x80\x81" "ab"}}, "\x80\x81" "ab", 0},
  };
  for (const Case& c : cases) {
    OutputTail tail(10);
    for (const Piece& piece : c.pieces) tail.append(piece.text, piece.skipped);
    EXPECT_EQ(tail.text(), c.kept) << c.name;
    EXPECT_EQ(tail.skipped(), c.skipped) << c.name;
  }
}

// Many pieces through a small cap: the tail and the count stay exact while the buffer is given
// back; take empties it.
TEST(OutputTail, StaysExactOverManyPiecesAndEmptiesOnTake) {
  OutputTail tail(1000);
  std::string all;
  for (int i = 0; i < 20000; ++i) {
    const std::string piece = std::to_string(i) + "\n";
    tail.append(piece);
    all += piece;
  }
  EXPECT_EQ(tail.text(), all.substr(all.size() - 1000));
  EXPECT_EQ(tail.skipped(), all.size() - 1000);
  EXPECT_EQ(tail.take(), all.substr(all.size() - 1000));
  EXPECT_TRUE(tail.empty());
  EXPECT_EQ(tail.skipped(), 0u);
}

}  // namespace
}  // namespace velmo::tools
