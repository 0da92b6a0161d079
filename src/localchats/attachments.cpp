/*
 * Takes file bytes in under a cleaned name and reads them back only once their path is known to
 * lead into the attachments folder. On the way in, the given name becomes a display name, the
 * display name becomes a stored name, and the bytes are written under a fresh id; a local path is
 * first read with a size cap. On the way out, the recorded path is made canonical and checked, and
 * the same capped read follows. Calls share nothing but the folder on disk, and a vanished file is
 * reported apart from a failure.
 */
#include "localchats/attachments.hpp"

#include "common/ascii.hpp"
#include "common/media_types.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "runtime/unique_fd.hpp"
#include "storage/storage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmo {

namespace {

namespace fs = std::filesystem;

// These three limits count characters, not bytes, so a Cyrillic name may take twice as many bytes
// as its limit.
constexpr std::size_t kDisplayNameMaxChars = 200;
constexpr std::size_t kStoredNameMaxChars = 100;
constexpr std::size_t kExtensionMaxChars = 16;

bool is_reserved(char32_t c) {
  constexpr std::string_view reserved = "<>:\"/\\|?*";
  // The range test comes first because the cast to char would fold a larger code point onto an
  // unrelated ASCII one.
  return c < 0x80 && reserved.find(static_cast<char>(c)) != std::string_view::npos;
}

// Calls `visit(character, bytes)` for each character; a byte that begins no well-formed
// character is passed on alone, as U+FFFD.
template <class Visit>
void for_each_char(std::string_view text, Visit visit) {
  for (std::size_t at = 0; at < text.size();) {
    auto c = utf8_decode(text, at);
    // A malformed byte counts as length 1, so the loop moves forward on any input; the visitor
    // still gets the raw byte and may copy it through.
    std::size_t length = c ? c->length : 1;
    visit(c ? c->code_point : U'\uFFFD', text.substr(at, length));
    at += length;
  }
}

bool is_space_or_dot(char32_t c) { return c == U'.' || is_unicode_space(c); }

std::string_view trim_space_and_dots(std::string_view text) {
  while (!text.empty()) {
    auto c = utf8_decode(text, 0);
    // Malformed bytes end the trimming: they are neither a space nor a dot, and there is no length
    // to remove.
    if (!c || !is_space_or_dot(c->code_point)) break;
    text.remove_prefix(c->length);
  }
  while (!text.empty()) {
    auto c = utf8_decode_before(text, text.size());
    if (!c || !is_space_or_dot(c->code_point)) break;
    text.remove_suffix(c->length);
  }
  return text;
}

bool is_media_type_char(char c) {
  // Capital letters do not pass, so the type has to be lowered before it is tested.
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '+' || c == '-' || c == '.';
}

bool is_usable_media_type(std::string_view type) {
  std::size_t slash = type.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size()) return false;
  // The default type is refused although it is well formed, because it says nothing and would keep
  // the file name from giving a better guess.
  return std::ranges::all_of(type, is_media_type_char) && type != kDefaultMediaType;
}

std::error_code last_error() { return {errno, std::generic_category()}; }

bool is_inside(const fs::path& folder, const fs::path& path) {
  // Compares whole path components, so "/data/files2/a" is not inside "/data/files", which a text
  // prefix test would accept. The folder itself does not count as inside, since a component must
  // remain. Both paths must already be canonical, or ".." and links would defeat the comparison.
  auto [in_folder, in_path] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return in_folder == folder.end() && in_path != path.end();
}

bool is_plain_file_followed(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The canonical form of `path` when it is a regular file inside the canonical folder.
std::optional<fs::path> found_inside(const fs::path& canonical_folder, const fs::path& canonical) {
  if (!is_inside(canonical_folder, canonical) || !is_plain_file_followed(canonical)) return std::nullopt;
  return canonical;
}

bool names_attachments_folder(const fs::path& path) { return path.parent_path().filename() == "attachments"; }

bool has_parent_component(const fs::path& path) {
  return std::ranges::any_of(path, [](const fs::path& part) { return part == ".."; });
}

}  // namespace

std::string attachment_display_name(std::string_view file_name) {
  // Both separators are cut at, so "C:\docs\a.txt" gives "a.txt" here too.
  std::size_t cut = file_name.find_last_of("/\\");
  if (cut != std::string_view::npos) file_name.remove_prefix(cut + 1);
  std::string kept;
  kept.reserve(file_name.size());
  for_each_char(file_name, [&](char32_t c, std::string_view bytes) {
    if (!is_unicode_control(c)) kept += bytes;
  });
  std::string name(utf8_first_chars(trim_unicode(kept), kDisplayNameMaxChars));
  return name.empty() ? "файл" : name;
}

std::string attachment_stored_name(std::string_view display_name) {
  std::string replaced;
  replaced.reserve(display_name.size());
  for_each_char(display_name, [&](char32_t c, std::string_view bytes) {
    if (is_unicode_control(c) || is_reserved(c)) {
      replaced += '_';
    } else {
      replaced += bytes;
    }
  });
  // Trimming comes after the replacement, so a name of dots alone, such as "..", ends up empty and
  // becomes "file", while "a?" is kept as "a_".
  std::string_view name = trim_space_and_dots(replaced);
  if (name.empty()) return "file";
  if (utf8_char_count(name) <= kStoredNameMaxChars) return std::string(name);
  std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string_view extension = name.substr(dot + 1);
    std::size_t length = utf8_char_count(extension);
    // A short extension survives the cut: 120 characters ending in ".pdf" keep 100 - 1 - 3 = 96 of
    // the stem, which with the dot and "pdf" makes exactly 100. With a longer extension the whole
    // name is simply cut at 100.
    if (length >= 1 && length <= kExtensionMaxChars)
      return fmt::format("{}.{}", utf8_first_chars(name.substr(0, dot), kStoredNameMaxChars - 1 - length), extension);
  }
  return std::string(utf8_first_chars(name, kStoredNameMaxChars));
}

std::string attachment_media_type(std::string_view given, std::string_view display_name) {
  // Without a ";" the search gives npos and the whole text is taken; "Text/HTML; charset=utf-8"
  // becomes "text/html".
  std::string type = ascii_lower(trim_unicode(given.substr(0, given.find(';'))));
  if (is_usable_media_type(type)) return type;
  return media_type_from_name(display_name);
}

Result<Attachment> store_attachment(const fs::path& folder, std::string_view file_name, std::string_view mime,
                                    std::string_view bytes) {
  std::string display = attachment_display_name(file_name);
  // The id keeps two files of the same name apart, so storing one does not replace the other.
  fs::path path = folder / fmt::format("{}-{}", new_random_id(), attachment_stored_name(display));
  if (auto written = atomic_write(path, bytes, true); !written)
    return fail(fmt::format("не удалось сохранить вложение «{}»: {}", display, io_error_text(written.error())));
  // The type is worked out before `display` is moved into the result.
  std::string type = attachment_media_type(mime, display);
  return Attachment{utf8_lossy(path.string()), std::move(display), std::move(type), bytes.size()};
}

Result<Attachment> store_attachment_checked(const fs::path& folder, std::string_view file_name, std::string_view mime,
                                            std::string_view bytes) {
  if (bytes.size() > kAttachmentMaxBytes)
    return fail(fmt::format("файл «{}» больше 50 МБ", attachment_display_name(file_name)));
  return store_attachment(folder, file_name, mime, bytes);
}

Result<std::optional<fs::path>> resolve_attachment_path(const fs::path& folder, const Attachment& attachment) {
  std::error_code error;
  // The folder has to exist before its canonical form can be asked for, so the first use creates
  // it.
  fs::create_directories(folder, error);
  if (error) return fail(fmt::format("папка вложений: {}", io_error_text(error)));
  fs::path canonical_folder = fs::canonical(folder, error);
  if (error) return fail(fmt::format("папка вложений: {}", io_error_text(error)));

  const fs::path path(attachment.path);
  // Resolves links and "..", so the check below sees where the path really leads and not how it is
  // spelled.
  fs::path canonical = fs::canonical(path, error);
  // Remembered now because the second lookup below overwrites `error`.
  const bool existed = !error;
  if (existed) {
    if (auto found = found_inside(canonical_folder, canonical)) return found;
  } else if (error != std::errc::no_such_file_or_directory) {
    return fail(fmt::format("вложение «{}»: {}", attachment.name, io_error_text(error)));
  }

  // A file of another data directory's attachments folder (the data directory moved): the file
  // of the same name here.
  if (names_attachments_folder(path) && !path.filename().empty()) {
    // A recorded "/old/attachments/1-a.png" is looked up as "1-a.png" in the present folder. The
    // result passes the same inside check, as the entry here may itself be a link leading out.
    fs::path here = fs::canonical(folder / path.filename(), error);
    if (!error) {
      if (auto found = found_inside(canonical_folder, here)) return found;
    }
  }

  if (!existed) {
    if (names_attachments_folder(path)) return std::nullopt;
    fs::path parent = path.parent_path();
    // The recorded path may spell the folder either as it was given or in canonical form, so both
    // are compared.
    bool in_folder = parent == folder || parent == canonical_folder;
    if (path.is_absolute() && in_folder && !has_parent_component(path)) return std::nullopt;
  }
  // Reached by a path that exists elsewhere and by a missing one that never pointed into the
  // folder.
  return fail(fmt::format("вложение «{}» лежит вне папки вложений приложения", attachment.name));
}

CappedRead read_file_capped(const fs::path& path) {
  // O_NONBLOCK keeps the open from waiting on a named pipe that has no writer, and O_NOCTTY keeps
  // a terminal from becoming the controlling one.
  rt::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return last_error();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_error();
  // The one extra byte tells a file of exactly the limit from a larger one.
  constexpr std::size_t kCap = kAttachmentMaxBytes + 1;
  std::string bytes;
  // With a reported size of 10 the buffer gets 11 bytes: the first read can take all 10 and the
  // next finds the end without growing it. A size of 0 may just be unknown, so reading starts with
  // 64 KiB.
  bytes.resize(std::min<std::size_t>(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 65536, kCap));
  std::size_t filled = 0;
  for (;;) {
    // A full buffer means the file holds more than was reported, so it doubles up to the cap; once
    // full at the cap, the file is too large.
    if (filled == bytes.size()) {
      if (bytes.size() >= kCap) break;
      bytes.resize(std::min(bytes.size() * 2, kCap));
    }
    ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > kAttachmentMaxBytes) return FileTooLarge{};
  // Drops the unused tail, so the size of the text is the number of bytes read.
  bytes.resize(filled);
  return bytes;
}

Result<std::optional<std::string>> read_attachment_for_model(const fs::path& folder, const Attachment& attachment) {
  auto resolved = TRY(resolve_attachment_path(folder, attachment));
  if (!resolved) return std::nullopt;
  CappedRead read = read_file_capped(*resolved);
  if (auto* error = std::get_if<std::error_code>(&read))
    return fail(fmt::format("вложение «{}»: {}", attachment.name, io_error_text(*error)));
  if (std::holds_alternative<FileTooLarge>(read))
    return fail(fmt::format("вложение «{}» больше 50 МБ", attachment.name));
  return std::move(std::get<std::string>(read));
}

Result<Attachment> attachment_from_local_path(const fs::path& folder, const std::string& path) {
  std::string name = file_name_string(fs::path(path));
  // A path such as "/" may have no last component; the messages then show the path itself.
  if (name.empty()) name = utf8_lossy(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return fail(fmt::format("файл «{}» не найден", name));
    return fail(fmt::format("«{}»: {}", name, io_error_text(last_error())));
  }
  if (S_ISDIR(st.st_mode)) return fail(fmt::format("«{}» — это папка, а не файл", name));
  // Refuses a large file before any of it is read; the capped read still has to check, because the
  // file can grow after this call.
  if (static_cast<std::uint64_t>(st.st_size) > kAttachmentMaxBytes)
    return fail(fmt::format("файл «{}» больше 50 МБ", name));
  CappedRead read = read_file_capped(path);
  if (auto* error = std::get_if<std::error_code>(&read))
    return fail(fmt::format("«{}»: {}", name, io_error_text(*error)));
  if (std::holds_alternative<FileTooLarge>(read)) return fail(fmt::format("файл «{}» больше 50 МБ", name));
  return store_attachment_checked(folder, name, media_type_from_name(name), std::get<std::string>(read));
}

bool is_remote_project_path(std::string_view path) {
  constexpr std::array<std::string_view, 3> kSchemes = {"ssh://", "docker://", "wsl://"};
  return std::ranges::any_of(kSchemes, [&](std::string_view scheme) { return path.starts_with(scheme); });
}

}  // namespace velmo
