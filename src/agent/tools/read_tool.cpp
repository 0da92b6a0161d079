/*
 * Answers one Read call by turning a project file into numbered text, an attached JPEG or an error
 * result. The path's extension picks the picture or the text branch, and both stat the file before
 * reading it, so that a folder or an oversized file is refused early. Text passes through a
 * decoder into a ShownText, whose note is printed for the model and also keeps the file's stamp
 * from being recorded. The stop token is handed to the waits on file operations and to document
 * extraction.
 */
#include "agent/tools/read_tool.hpp"

#include "agent/tools/file_stamps.hpp"
#include "agent/tools/office_kind.hpp"
#include "agent/tools/picture.hpp"
#include "agent/tools/project_files.hpp"
#include "agent/tools/similar_names.hpp"
#include "agent/tools/text_file.hpp"
#include "agent/tools/tool_input.hpp"
#include "agent/tools/tool_paths.hpp"
#include "agent/tools/tool_result.hpp"
#include "common/lines.hpp"
#include "common/plural.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "localchats/attachments.hpp"
#include "storage/storage.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kDefaultLimit = 2000;
constexpr std::size_t kZeroProbeBytes = 8192;
constexpr std::size_t kTailLines = 20;
// Wider than what decode_picture accepts: a .gif or .heic file goes to the picture branch too,
// where it fails with advice to convert it instead of being diagnosed as a binary file. Entries
// are lower case, because is_picture_path lowers the extension before comparing.
constexpr std::array<std::string_view, 8> kPictureExtensions = {".png",  ".jpg", ".jpeg", ".gif",
                                                                ".webp", ".bmp", ".heic", ".tiff"};

// A text with an optional note shown below it (the note means it is not the file's plain text).
struct ShownText {
  std::string text;
  std::string note;
};

bool is_picture_path(const fs::path& path) {
  std::string extension = path.extension().native();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return std::find(kPictureExtensions.begin(), kPictureExtensions.end(), extension) != kPictureExtensions.end();
}

std::string error_text(const std::error_code& error) { return io_error_text(error); }

bool is_not_found(const std::error_code& error) { return error == std::errc::no_such_file_or_directory; }

// The gzip stream's content (concatenated members one after the other), or none when it is
// damaged or unpacks to more than kReadMaxBytes.
std::optional<std::string> gunzip_capped(std::string_view bytes) {
  z_stream stream{};
  // 15 is zlib's largest window, and adding 16 makes it expect a gzip header rather than a zlib
  // one.
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  // avail_in is narrower than size_t; the cast keeps the value because read_text has already
  // refused input above kReadMaxBytes.
  stream.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  std::array<char, 65536> chunk{};
  int status = Z_OK;
  while (true) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
    stream.avail_out = static_cast<uInt>(chunk.size());
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk.data(), chunk.size() - stream.avail_out);
    // Checked after each chunk, so a small file that unpacks to gigabytes stops at most 65,536
    // bytes past the cap.
    if (out.size() > kReadMaxBytes) break;
    if (status == Z_STREAM_END) {
      if (stream.avail_in == 0) break;
      // The reset leaves next_in and avail_in alone, so the next member is read from where this
      // one ended. Trailing bytes that are not a gzip member make the next inflate fail, and the
      // whole result is then none.
      if (inflateReset(&stream) != Z_OK) break;
      continue;
    }
    if (status != Z_OK) break;
    // Both conditions are needed: with the input used up but the chunk full, zlib may still hold
    // output, and another round fetches it. Spare room in the chunk means that nothing more is
    // coming.
    if (stream.avail_in == 0 && stream.avail_out != 0) break;  // truncated
  }
  inflateEnd(&stream);
  // A truncated stream leaves the loop with Z_OK and is refused here. The size is tested again
  // because the cap can be passed in the same step that ends a member.
  if (status != Z_STREAM_END || out.size() > kReadMaxBytes) return std::nullopt;
  return out;
}

std::string_view binary_hint(std::string_view bytes) {
  if (bytes.starts_with("PK\x03\x04"))
    return " (архив ZIP: список файлов — unzip -l, один файл из него — unzip -p архив путь)";
  if (bytes.starts_with("\x1F\x8B")) return " (сжатый gzip, внутри не текст: распакуйте командой gunzip -c)";
  // The length is given because the signature ends in a zero byte, at which a string_view made
  // from the bare literal would stop.
  if (bytes.starts_with(std::string_view("SQLite format 3\0", 16))) return " (база SQLite: sqlite3 файл .tables)";
  // "\x7F" is a separate literal because a hex escape takes in every hex digit after it, and the E
  // of ELF is one.
  if (bytes.starts_with("\x7F" "ELF") || bytes.starts_with("MZ") || bytes.starts_with("\xCF\xFA\xED\xFE") ||
      bytes.starts_with("\xCE\xFA\xED\xFE") || bytes.starts_with("\xCA\xFE\xBA\xBE"))
    return " (программа — её не читают как текст)";
  if (bytes.starts_with("glTF")) return " (3D-модель GLB)";
  return " (двоичный: что это — команда file, начало — xxd файл | head)";
}

bool is_bad_char(char32_t c) {
  // U+FFFD counts as bad because utf8_lossy puts it where bytes were not valid UTF-8. Escape
  // (0x1B) is let through below, so terminal colour codes do not make a log look binary.
  if (c == 0xFFFD) return true;
  if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == 0x1B) return false;
  return is_unicode_control(c);
}

// Text written with stray zero bytes (two processes writing one file): the rest shown when it
// reads as text, else the diagnosis of a binary file.
Result<ShownText> text_without_zero_bytes(const fs::path& path, std::string_view bytes) {
  std::string kept;
  kept.reserve(bytes.size());
  std::uint64_t zeros = 0;
  for (char c : bytes) {
    if (c == '\0')
      ++zeros;
    else
      kept += c;
  }
  std::string text = utf8_lossy(kept);
  std::uint64_t chars = 0, bad = 0;
  for (std::size_t at = 0; at < text.size();) {
    auto decoded = utf8_decode(text, at);
    if (!decoded) break;  // cannot happen: the text is repaired UTF-8
    ++chars;
    if (is_bad_char(decoded->code_point)) ++bad;
    at += decoded->length;
  }
  // Text passes with at most one bad character in a hundred: of 200 characters, 2 bad ones give
  // 200 > 200, which is false, while 3 give 300 and fail. A file of zeros alone leaves nothing
  // after trimming and fails as well. The hint looks at the original bytes, since signatures may
  // contain zeros.
  if (trim_unicode(text).empty() || bad * 100 > chars)
    return fail(fmt::format("{} — не текстовый файл{}", shown_path(path), binary_hint(bytes)));
  return ShownText{std::move(text),
                   fmt::format("в файле {} {} — пропущены: так бывает, когда в один файл пишут два процесса", zeros,
                               russian_plural(zeros, "нулевой байт", "нулевых байта", "нулевых байтов"))};
}

// The file's text and note: gzip unpacked, stray zero bytes dropped, or the bytes decoded.
Result<ShownText> text_of(const fs::path& path, std::string_view bytes) {
  if (bytes.starts_with("\x1F\x8B")) {
    // When unpacking fails or the content is not text, control falls through and the compressed
    // bytes are judged like those of any other file.
    if (auto unpacked = gunzip_capped(bytes)) {
      if (auto text = decode_text_file(path, *unpacked))
        return ShownText{std::move(*text), "файл сжат gzip — показан распакованный текст; Edit и Write его не меняют"};
    }
  }
  // Only the first 8192 bytes are searched; a file whose first zero comes later goes to
  // decode_text_file.
  if (bytes.substr(0, kZeroProbeBytes).find('\0') != std::string_view::npos)
    return text_without_zero_bytes(path, bytes);
  return ShownText{TRY(decode_text_file(path, bytes)), {}};
}

// A document's extracted text.
Result<ShownText> document_text(const fs::path& path, std::string bytes, std::stop_token stop) {
  // The two levels fail differently: an empty optional gets the message below, while an error
  // inside it is passed on with its own text.
  std::optional<Result<std::string>> text = read_document_text(path, std::move(bytes), std::move(stop));
  if (!text) return fail(fmt::format("{} — не текстовый файл", shown_path(path)));
  return ShownText{TRY(std::move(*text)), {}};
}

nlohmann::ordered_json text_meta(const fs::path& path, std::size_t lines) {
  nlohmann::ordered_json meta;
  meta["path"] = shown_path(path);
  meta["lines"] = lines;
  return meta;
}

ToolOutput numbered_text(const fs::path& path, const ShownText& shown, std::optional<OfficeKind> document,
                         std::optional<std::uint64_t> offset_arg, std::optional<std::uint64_t> limit_arg) {
  // The lines are views into shown.text, which must stay alive and unchanged while they are used.
  std::vector<std::string_view> lines = split_lines(shown.text, CarriageReturn::keep);
  std::uint64_t count = lines.size();
  if (count == 0) {
    ToolOutput output = tool_text_result("(файл пуст)");
    output.meta = text_meta(path, 0);
    return output;
  }
  // Offsets count from 1, and both 0 and a missing offset mean the first line. A limit of 0
  // likewise means the default, not an empty answer.
  std::uint64_t from = std::max<std::uint64_t>(offset_arg.value_or(1), 1);
  std::uint64_t limit = limit_arg.value_or(0) == 0 ? kDefaultLimit : *limit_arg;
  std::string text;
  std::uint64_t to = count;
  if (from > count) {
    std::size_t skip = count > kTailLines ? count - kTailLines : 0;
    text = fmt::format("в файле {} {} — строки {} нет; последние строки файла:\n{}", count,
                       russian_plural(count, "строка", "строки", "строк"), from, collect_capped_lines(shown.text, skip));
    from = skip + 1;
  } else {
    to = from - 1;
    // The limit is compared with number - from because from + limit could overflow when the model
    // sends a huge limit.
    for (std::uint64_t number = from; number <= count && number - from < limit; ++number) {
      std::string line = numbered_line(number, lines[number - 1]);
      // The first line is taken whatever its length, so `to` reaches at least `from` and the
      // offset suggested below always moves forward.
      if (!text.empty() && text.size() + line.size() > kReadResultMaxBytes) break;
      text += line;
      to = number;
    }
    if (to < count)
      text += fmt::format("… показаны строки {}–{} из {}; дальше — Read с offset {}\n", from, to, count, to + 1);
  }
  if (!shown.note.empty()) text += fmt::format("({})\n", shown.note);
  ToolOutput output = tool_text_result(text);
  output.meta = text_meta(path, count);
  output.meta["from"] = from;
  output.meta["to"] = to;
  if (document)
    output.meta["document"] = office_kind_name(*document);
  else
    output.meta["document"] = nullptr;
  return output;
}

std::string text_too_large(const fs::path& path) {
  return fmt::format("{} больше 20 МБ — прочитайте нужную часть командой (head, tail, sed -n)", shown_path(path));
}

std::string picture_too_large(const fs::path& path) {
  return fmt::format(
      "{} больше 20 МБ — уменьшите картинку командой (например: convert файл -resize 2000x2000 копия.jpg)",
      shown_path(path));
}

std::string picture_failure(const fs::path& path) {
  std::string name = shown_path(path.filename());
  return fmt::format(
      "{} — картинка не открылась: Read показывает PNG и JPEG; другой формат переведите командой (например: convert "
      "«{}» копия.png)",
      name, name);
}

struct PictureJob {
  CompressedPicture picture;
  std::uint32_t width = 0;   // the picture's own size
  std::uint32_t height = 0;
};

ToolOutput read_picture(const fs::path& path, const ReadContext& context, std::stop_token stop) {
  FileStatResult stat = await_io(context.files.stat(path), stop);
  if (!stat && is_not_found(stat.error())) return tool_error_result(fmt::format("файла нет: {}", shown_path(path)));
  if (!stat) return tool_error_result(fmt::format("не удалось открыть {}: {}", shown_path(path), error_text(stat.error())));
  if (stat->is_dir)
    return tool_error_result(fmt::format("{} — это папка; список файлов даёт Glob или команда ls", shown_path(path)));
  // Refused on the stat's size, before the content is loaded into memory or fetched from a remote
  // target.
  if (stat->size > kReadMaxBytes) return tool_error_result(picture_too_large(path));
  FileBytesResult bytes = await_io(context.files.read(path), stop);
  if (!bytes)
    return tool_error_result(fmt::format("не удалось прочитать {}: {}", shown_path(path), error_text(bytes.error())));
  if (bytes->size() > kReadMaxBytes) return tool_error_result(picture_too_large(path));  // grew since the stat
  // Decoding takes no stop token, so this is the last point at which a stop can end the call.
  if (stop.stop_requested()) return tool_error_result(picture_failure(path));
  // Decoded on this thread: the call already runs where blocking work may.
  auto job = [&bytes]() -> Result<PictureJob> {
    RgbImage image = TRY(decode_picture(*bytes));
    return PictureJob{TRY(compress_screenshot(image)), image.width, image.height};
  }();
  if (!job) return tool_error_result(picture_failure(path));

  std::string name = shown_path(path.filename());
  nlohmann::ordered_json meta;
  meta["path"] = shown_path(path);
  meta["picture"] = true;
  meta["width"] = job->width;
  meta["height"] = job->height;
  // The picture has been decoded even for a model without image input, because the answer gives
  // its dimensions; nothing is stored in that case.
  if (!context.pictures_to_model) {
    ToolOutput output = tool_text_result(fmt::format(
        "{} — картинка {}×{}. Эта модель не видит изображения: чтобы посмотреть картинку, выберите модель с картинками "
        "на входе.",
        name, job->width, job->height));
    output.meta = std::move(meta);
    return output;
  }
  std::string stem = shown_path(path.stem());
  // The stored name takes .jpg whatever the source was, since the bytes are now JPEG: photo.png is
  // stored as photo.jpg.
  auto stored = store_attachment_checked(context.attachments_dir, fmt::format("{}.jpg", stem.empty() ? "picture" : stem),
                                         "image/jpeg", job->picture.jpeg);
  if (!stored) return tool_error_result(stored.error());
  std::string scaled;
  // Mentioned only when the sizes differ: 3000×1000 reaches the model as 1280×427, while 1000×500
  // is sent at its own size and gets no remark.
  if (job->picture.width != job->width || job->picture.height != job->height)
    scaled = fmt::format(" (модели — уменьшенной до {}×{})", job->picture.width, job->picture.height);
  ToolOutput output =
      tool_text_result(fmt::format("Картинка {} {}×{} приложена ниже{}.", name, job->width, job->height, scaled));
  output.meta = std::move(meta);
  output.image = std::move(*stored);
  return output;
}

ToolOutput read_text(const fs::path& path, const nlohmann::json& input, const ReadContext& context,
                     std::stop_token stop) {
  FileStatResult stat = await_io(context.files.stat(path), stop);
  if (!stat && is_not_found(stat.error())) {
    // The hint is asked for only in a local project; a remote path means nothing on this machine's
    // disk.
    std::string hint = context.files.is_local() ? missing_path_hint(path) : std::string();
    return tool_error_result(fmt::format("файла нет: {}{}", shown_path(path), hint));
  }
  if (!stat) return tool_error_result(fmt::format("не удалось открыть {}: {}", shown_path(path), error_text(stat.error())));
  if (stat->is_dir)
    return tool_error_result(fmt::format("{} — это папка; список файлов даёт Glob или команда ls", shown_path(path)));
  if (stat->size > kReadMaxBytes) return tool_error_result(text_too_large(path));
  FileBytesResult bytes = await_io(context.files.read(path), stop);
  if (!bytes)
    return tool_error_result(fmt::format("не удалось прочитать {}: {}", shown_path(path), error_text(bytes.error())));
  if (bytes->size() > kReadMaxBytes) return tool_error_result(text_too_large(path));  // grew since the stat
  std::optional<OfficeKind> document = office_kind(path);
  // Just one branch runs, so `bytes` and `stop` are moved from only for a document. text_of merely
  // views the bytes and returns text of its own.
  auto shown = document ? document_text(path, std::move(*bytes), std::move(stop)) : text_of(path, *bytes);
  if (!shown) return tool_error_result(shown.error());
  // A presentation or a PDF is never written back from its text: no stamp lets Write or Edit in.
  bool writable = !document || *document == OfficeKind::docx || *document == OfficeKind::xlsx;
  // A note means the model saw something other than the file's own content, so no stamp is
  // recorded and the file does not count as read. The time comes from the stat made before the
  // read: if the file changes in between, the stamp is older than the content shown, never newer.
  // Showing only part of the lines still records it.
  if (shown->note.empty() && writable) remember_file_stamp(context.stamps, path, stat->modified);
  return numbered_text(path, *shown, document, json_get_u64(input, "offset"), json_get_u64(input, "limit"));
}

}  // namespace

ToolOutput read_tool_call(const nlohmann::json& input, const ReadContext& context, std::stop_token stop) {
  auto path = file_tool_path(input, context.files);
  if (!path) return tool_error_result(path.error());
  // The extension alone decides, before the disk is touched, so text named x.png is treated as a
  // picture. "offset" and "limit" have no effect on that branch.
  if (is_picture_path(*path)) return read_picture(*path, context, std::move(stop));
  return read_text(*path, input, context, std::move(stop));
}

}  // namespace velmo::tools
