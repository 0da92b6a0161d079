/*
 * Checks how split_lines cuts text at line feeds: a final line feed ends the last piece and starts
 * no empty one, and a carriage return is dropped only on request and only right before a line
 * feed.
 */
#include "common/lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmo {
namespace {

TEST(SplitLines, PiecesBetweenLineFeeds) {
  struct Case {
    std::string text;
    CarriageReturn cr;
    std::vector<std::string_view> lines;
  };
  const std::vector<Case> cases = {
      {"", CarriageReturn::drop, {}},
      {"\n", CarriageReturn::drop, {""}},
      {"a\nb", CarriageReturn::drop, {"a", "b"}},
      {"a\r\nb\r\n", CarriageReturn::drop, {"a", "b"}},
      {"a\r\nb\r\n", CarriageReturn::keep, {"a\r", "b\r"}},
      {"a\rb\r", CarriageReturn::drop, {"a\rb\r"}},  // only before a line feed
      {"\n\nx", CarriageReturn::keep, {"", "", "x"}},
  };
  for (const auto& [text, cr, lines] : cases) EXPECT_EQ(split_lines(text, cr), lines) << text;
}

}  // namespace
}  // namespace velmo
