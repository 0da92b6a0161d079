// A file attached to a user message, as the model gets it: a picture, the file's text in a fence,
// or a line saying why it was not sent.
#include "common/base64.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "llm/conversation.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace velmo {

namespace {

constexpr std::size_t kPictureMaxBytes = 20'971'520;
constexpr std::size_t kTextMaxBytes = 524'288;

// A recorded media type of a textual format, whose large files are named as too large rather
// than as unsupported.
bool is_textual_type(std::string_view mime) {
  if (mime.starts_with("text/")) return true;
  for (std::string_view word : {"json", "xml", "javascript", "yaml", "toml", "csv", "sql"}) {
    if (mime.find(word) != std::string_view::npos) return true;
  }
  return false;
}

std::size_t longest_backtick_run(std::string_view text) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

}  // namespace

std::variant<std::string, block::Image> attachment_for_model(const Attachment& attachment,
                                                             const std::optional<std::string>& bytes) {
  std::string name(trim_unicode(attachment.name));
  if (name.empty()) name = "файл";
  if (!bytes) return fmt::format("[файл «{}» не найден]", name);
  if (std::optional<std::string> media_type = sniff_image_mime(*bytes)) {
    if (bytes->size() > kPictureMaxBytes) return fmt::format("[картинка «{}» больше 20 МБ — не отправлена]", name);
    return block::Image{base64_encode(*bytes), std::move(*media_type)};
  }
  if (bytes->size() > kTextMaxBytes) {
    if (is_textual_type(attachment.mime)) return fmt::format("[файл «{}» больше 512 КБ — не отправлен]", name);
    return fmt::format("[файл «{}» не поддерживается этим провайдером]", name);
  }
  std::string_view text = *bytes;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (!is_valid_utf8(text) || text.find('\0') != std::string_view::npos)
    return fmt::format("[файл «{}» не поддерживается этим провайдером]", name);
  const std::string fence(std::max<std::size_t>(3, longest_backtick_run(text) + 1), '`');
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return fmt::format("Файл «{}»:\n{}\n{}\n{}", name, fence, text, fence);
}

}  // namespace velmo
