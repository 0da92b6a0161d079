/*
 * Checks the text that a browser gets during a sign-in: the raw HTTP answer built by html_response
 * and the HTML built by sign_in_page. The answer is compared whole, byte for byte, while the page
 * is searched for certain pieces and for the order of its elements, so the markup between them may
 * change without breaking the test.
 */
#include "signin/sign_in_page.hpp"

#include <gtest/gtest.h>

namespace velmo {
namespace {

TEST(SignInPage, AnswerCountsTheBodyInBytes) {
  // Each of the two Cyrillic letters takes two bytes in UTF-8, so the length is 4, not 2; a count
  // of characters would make the browser cut the body short.
  EXPECT_EQ(html_response("400 Bad Request", "ёж"),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
            "Connection: close\r\nContent-Length: 4\r\n\r\nёж");
  EXPECT_EQ(html_response("404 Not Found", ""),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
            "Connection: close\r\nContent-Length: 0\r\n\r\n");
}

TEST(SignInPage, EscapesItsTextsAndCarriesBothSchemes) {
  const std::string page = sign_in_page("<b>\"Вход\" & 'выход'", "a<script>");
  const std::string_view expected[] = {
      "<!DOCTYPE html>",
      "<html lang=\"ru\">",
      "<meta charset=\"utf-8\">",
      "width=device-width",
      "<title>&lt;b&gt;&quot;Вход&quot; &amp; &#39;выход&#39; — Вельмо</title>",
      "<h1>&lt;b&gt;&quot;Вход&quot; &amp; &#39;выход&#39;</h1>",
      "<p>a&lt;script&gt;</p>",
      "<svg width=\"56\" height=\"56\" viewBox=\"0 0 56 56\" aria-hidden=\"true\">",
      "fill=\"currentColor\"",
      "stroke=\"var(--accent)\"",
      "--bg:#fff;--fg:#231f20;--muted:#6d6e71;--accent:#e9a30c",
      "@media (prefers-color-scheme:dark){:root{--bg:#231f20;--fg:#fff;--muted:#939598;--accent:#f4b740}}",
  };
  for (std::string_view piece : expected) EXPECT_NE(page.find(piece), std::string::npos) << piece;
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  // A failed find gives npos, the largest value, so a page without <main> fails here too.
  EXPECT_LT(page.find("<main>"), page.find("<svg"));
  EXPECT_LT(page.find("</svg>"), page.find("<h1>"));
  EXPECT_LT(page.find("</h1>"), page.find("<p>"));
  EXPECT_LT(page.find("</p>"), page.find("</main>"));
}

} // namespace
} // namespace velmo
