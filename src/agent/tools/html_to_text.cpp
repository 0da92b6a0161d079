// The conversion is a fixed chain of RE2 replacements (linear time on any page). RE2's own \s
// is ASCII, so white space is spelled out as the Unicode White_Space property.
#include "agent/tools/html_to_text.hpp"

#include "common/unicode.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace velmo::tools {

namespace {

// Unicode White_Space: the control characters among it, and the separators (Zs, Zl, Zp).
constexpr std::string_view kPageSpace = R"([\t\n\x0B\f\r\x{85}\p{Z}])";

void must_compile(const RE2& pattern) {
  if (pattern.ok()) return;
  std::fputs(fmt::format("регулярное выражение {} не компилируется: {}\n", pattern.pattern(), pattern.error()).c_str(),
             stderr);
  std::abort();
}

struct HtmlPatterns {
  HtmlPatterns() {
    for (const RE2* pattern : {&hidden, &breaks, &tags, &blanks, &line_breaks}) must_compile(*pattern);
  }

  // Elements without readable text, and comments.
  RE2 hidden{fmt::format(
      R"((?is)<(script|style|noscript|svg|head)[^>]*>.*?</{0}*(script|style|noscript|svg|head){0}*>|<!--.*?-->)",
      kPageSpace)};
  // Line breaks and the ends of block elements.
  RE2 breaks{fmt::format(
      R"((?i)<br{0}*/?>|</(p|div|li|tr|h[1-6]|section|article|header|footer|pre|blockquote|table){0}*>)", kPageSpace)};
  RE2 tags{R"((?s)<[^>]+>)"};
  RE2 blanks{R"([ \t\r\f\x0B]+)"};
  // A line break with the white space around it, empty lines included.
  RE2 line_breaks{fmt::format(R"({0}*\n{0}*(\n{0}*)*)", kPageSpace)};
};

const HtmlPatterns& html_patterns() {
  static const HtmlPatterns patterns;
  return patterns;
}

void replace_entity(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
    out.append(text, start, at - start);
    out.append(to);
    start = at + from.size();
  }
  if (start == 0) return;
  out.append(text, start);
  text = std::move(out);
}

}  // namespace

std::string html_to_text(std::string_view html) {
  const HtmlPatterns& patterns = html_patterns();
  std::string text(html);
  RE2::GlobalReplace(&text, patterns.hidden, " ");
  RE2::GlobalReplace(&text, patterns.breaks, "\n");
  RE2::GlobalReplace(&text, patterns.tags, " ");
  // &amp; last, so that an escaped entity ("&amp;lt;") stays an entity ("&lt;").
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&nbsp;", " "}, {"&quot;", "\""}, {"&#39;", "'"}, {"&apos;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"},
  };
  for (const auto& [entity, character] : kEntities) replace_entity(text, entity, character);
  RE2::GlobalReplace(&text, patterns.blanks, " ");
  RE2::GlobalReplace(&text, patterns.line_breaks, "\n");
  return std::string(trim_unicode(text));
}

}  // namespace velmo::tools
