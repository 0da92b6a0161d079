/*
 * Builds the page and the HTTP answer around it as plain strings, with no state between calls.
 * sign_in_page escapes the caller's two texts and sets them, with the constant style and emblem,
 * into one template. html_response puts the status line and headers before a finished body and
 * escapes nothing itself. The body has to be complete first, because its length goes into the
 * headers.
 */
#include "signin/sign_in_page.hpp"

#include <fmt/format.h>

namespace velmo {

namespace {

// Passed to the template as an argument, so its braces need no doubling for fmt. The dark scheme
// only replaces the colour variables; the rules below read them through var().
constexpr std::string_view kStyle =
    ":root{color-scheme:light dark;--bg:#fff;--fg:#231f20;--muted:#6d6e71;--accent:#e9a30c}"
    "@media (prefers-color-scheme:dark){:root{--bg:#231f20;--fg:#fff;--muted:#939598;--accent:#f4b740}}"
    "html,body{margin:0;height:100%}"
    "body{background:var(--bg);color:var(--fg);"
    "font:16px/1.5 -apple-system,BlinkMacSystemFont,\"Segoe UI\",Roboto,sans-serif}"
    "main{display:flex;flex-direction:column;align-items:center;justify-content:center;min-height:100%;"
    "box-sizing:border-box;gap:14px;padding:32px;text-align:center}"
    "h1{margin:0;font-size:22px;font-weight:600}"
    "p{margin:0;max-width:420px;color:var(--muted)}";

// A rounded tile in the text colour with a "V" in the accent colour cut across it.
constexpr std::string_view kEmblem =
    "<svg width=\"56\" height=\"56\" viewBox=\"0 0 56 56\" aria-hidden=\"true\">"
    "<rect x=\"4\" y=\"4\" width=\"48\" height=\"48\" rx=\"14\" fill=\"currentColor\"/>"
    "<path d=\"M17 18l11 21 11-21\" fill=\"none\" stroke=\"var(--accent)\" stroke-width=\"6\" "
    "stroke-linecap=\"round\" stroke-linejoin=\"round\"/>"
    "</svg>";

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each input character is handled once, so the ampersands added here are not escaped again:
  // "<b>" becomes "&lt;b&gt;". Bytes of multi-byte UTF-8 letters pass through unchanged.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

} // namespace

std::string sign_in_page(std::string_view title, std::string_view text) {
  const std::string heading = escape_html(title);
  return fmt::format(
      "<!DOCTYPE html>\n"
      "<html lang=\"ru\">\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>{} — Вельмо</title>\n"
      "<style>{}</style>\n"
      "</head>\n"
      "<body>\n"
      "<main>\n"
      "{}\n"
      "<h1>{}</h1>\n"
      "<p>{}</p>\n"
      "</main>\n"
      "</body>\n"
      "</html>\n",
      heading, kStyle, kEmblem, heading, escape_html(text));
}

// Content-Length counts bytes, as size() does: six Cyrillic letters in UTF-8 make 12. The status
// line is inserted as it is, so it must hold no line break.
std::string html_response(std::string_view status_line, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
      "Connection: close\r\nContent-Length: {}\r\n\r\n{}",
      status_line, body.size(), body);
}

} // namespace velmo
