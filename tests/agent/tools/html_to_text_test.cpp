#include "agent/tools/html_to_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmo::tools {
namespace html_to_text_test {

TEST(HtmlToText, PatternsEntitiesAndWhiteSpaceInOrder) {
  struct Case {
    std::string html;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"<p>a &amp; b</p><script>var x = '<p>no</p>';</script><p></p>", "a & b"},
      {"<p>a&amp;b</p>\n<script>alert(1)</script>\n<p>  </p>", "a&b"},
      {"&amp;lt; &lt;b&gt;", "&lt; <b>"},
      {"&nbsp;x&quot;y&#39;z&apos;", "x\"y'z'"},
      // Hidden elements with their content, whatever the case, attributes and line breaks.
      {"<HEAD><title>T</title></HEAD><STYLE type=x>\nb{}\n</ style ><svg><g/></svg><noscript>n</noscript>"
       "<!-- a\ncomment -->body",
       "body"},
      // Block ends and <br> break lines; other tags become blanks; blank runs collapse.
      {"<h1>Title</h1><div>one<br>two<br/>three<br />four</div><span>x</span><b>y</b>",
       "Title\none\ntwo\nthree\nfour\nx y"},
      {"<ul><li>1</li>\n\n  <li>2</li></ul><table><tr><td>c</td></tr></table>", "1\n2\nc"},
      // Line breaks with the white space around them, empty lines among it, become one.
      {"a \t\r\n \n\n\f b\u00a0\n\u00a0c", "a\nb\nc"},
      {"<pre>x</pre>\u2003", "x"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
}

}  // namespace html_to_text_test
}  // namespace velmo::tools
