/*
 * Turns file bytes into text the tools can show or change, and text back into CRLF form. Reading
 * takes a lossy copy, while changing takes a view of the unaltered bytes, so the buffer passed to
 * exact_text_of_file must outlive its result. Display goes through collect_capped_lines, which
 * formats each shown line with numbered_line.
 */
#include "agent/tools/text_file.hpp"

#include "agent/tools/tool_paths.hpp"
#include "common/utf8.hpp"

#include <fmt/format.h>

namespace velmo::tools {

namespace {

constexpr std::size_t kBinaryProbeBytes = 8192;
constexpr std::size_t kMaxLineChars = 2000;
constexpr std::size_t kPreviewItems = 4;

// Counts matches that do not overlap, since the search resumes after each one. The piece must not
// be empty, or the position would never advance.
std::size_t count_of(std::string_view text, std::string_view piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + piece.size()))
    ++count;
  return count;
}

}  // namespace

Result<std::string> decode_text_file(const std::filesystem::path& path, std::string_view bytes) {
  if (bytes.starts_with(kByteOrderMark)) bytes.remove_prefix(kByteOrderMark.size());
  if (bytes.substr(0, kBinaryProbeBytes).find('\0') != std::string_view::npos)
    return fail(fmt::format("{} — не текстовый файл", shown_path(path)));
  return utf8_lossy(bytes);
}

Result<std::string_view> exact_text_of_file(const std::filesystem::path& path, std::string_view bytes) {
  if (bytes.starts_with(kByteOrderMark)) bytes.remove_prefix(kByteOrderMark.size());
  if (bytes.substr(0, kBinaryProbeBytes).find('\0') != std::string_view::npos)
    return fail(fmt::format("{} — не текстовый файл", shown_path(path)));
  if (!is_valid_utf8(bytes)) return fail("файл не в UTF-8: правка изменила бы другие байты");
  return bytes;
}

bool is_crlf_text(std::string_view text) {
  std::size_t crlf = count_of(text, "\r\n");
  // The second count includes the line feeds inside CRLFs. One CRLF beside one bare LF passes (2
  // >= 2); beside two bare ones it does not (2 >= 3).
  return crlf > 0 && 2 * crlf >= count_of(text, "\n");
}

std::string to_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Dropping this CR lets the LF branch write the pair once; a CR with no LF after it is kept.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // its LF follows
    if (text[i] == '\n') out += '\r';
    out += text[i];
  }
  return out;
}

std::string numbered_line(std::uint64_t number, std::string_view line) {
  while (line.ends_with('\r')) line.remove_suffix(1);
  std::string_view kept = utf8_first_chars(line, kMaxLineChars);
  return fmt::format("{:>6}\t{}{}\n", number, kept, kept.size() < line.size() ? "…" : "");
}

std::string collect_capped_lines(std::string_view text, std::size_t skip) {
  std::string out;
  std::uint64_t number = 0;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without the npos case, end + 1 would wrap to 0 and the last line would repeat for ever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (++number > skip) out += numbered_line(number, line);
  }
  return out;
}

std::string list_preview(std::span<const std::string> items) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < kPreviewItems; ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  if (items.size() > kPreviewItems) out += " и др.";
  return out;
}

}  // namespace velmo::tools
