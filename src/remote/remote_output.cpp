// The rules that tell a client's failure from the command's result, and the messages for them.
#include "remote/remote_output.hpp"

#include "common/unicode.hpp"
#include "common/utf8.hpp"

#include <fmt/format.h>

#include <initializer_list>

namespace velmo {
namespace {

// The search is case-sensitive. Callers pass text that is already lowered, so each needle must be
// written in lower case or it can never match.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view needle : needles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

// A docker client passes on the command's own exit code, so the code alone cannot tell the two
// apart and the error text decides. A code of 1 with "No such container: web" is a failure of the
// client, while a code of 1 from grep with no error text is the command's result.
bool is_docker_failure(const RemoteOutput& output) {
  if (output.code == 0) return false;
  std::string lower = unicode_lower(output.err);
  if (contains_any(lower, {"error response from daemon", "cannot connect to the docker daemon", "no such container",
                           "is not running"})) {
    return true;
  }
  // This text counts only with 126 or 127, the codes docker exec uses when it cannot start the
  // program. A script that prints the same words and ends with 1 keeps its own result.
  return (output.code == 126 || output.code == 127) && contains_any(lower, {"executable file not found"});
}

// `lower` is used for matching and `err` for quoting, so the user sees the client's words in their
// own case. The rules run from top to bottom and the first match wins, so text with both
// "permission denied" and "timed out" gets the advice about keys.
std::string classify_ssh(const std::string& name, std::string_view err, std::string_view lower) {
  if (contains_any(lower, {"permission denied"})) {
    return fmt::format(
        "сервер {0} не пустил по ключу: настройте вход по ключу (ssh-copy-id {0}) — пароли приложение не спрашивает",
        name);
  }
  if (contains_any(lower, {"could not resolve", "name or service not known", "nodename nor servname"})) {
    return fmt::format("сервер {} не найден — проверьте имя", name);
  }
  if (contains_any(lower, {"host key verification failed", "remote host identification has changed"})) {
    return fmt::format("ключ сервера {} не совпадает с известным (~/.ssh/known_hosts) — проверьте, тот ли это сервер",
                       name);
  }
  if (contains_any(lower, {"connection refused", "timed out", "no route", "network is unreachable"})) {
    return fmt::format("нет связи с сервером {}: {}", name, clip_text(err, 160));
  }
  // Unknown text is quoted, cut to 200 characters. With blank text there is nothing to quote and
  // the general message below is used.
  if (!is_blank_text(err)) return fmt::format("сервер {}: {}", name, clip_text(err, 200));
  return fmt::format("нет связи с сервером {}", name);
}

std::string classify_docker(const std::string& name, std::string_view err, std::string_view lower) {
  if (contains_any(lower, {"cannot connect to the docker daemon", "is the docker daemon running"})) {
    return "Docker не запущен — откройте Docker Desktop (или OrbStack) и повторите";
  }
  if (contains_any(lower, {"no such container"})) return fmt::format("контейнера {} нет — проверьте имя (docker ps)", name);
  if (contains_any(lower, {"is not running"})) {
    return fmt::format("контейнер {0} остановлен — запустите его (docker start {0})", name);
  }
  if (contains_any(lower, {"executable file not found"})) {
    return fmt::format("в контейнере {} нет оболочки sh — с таким контейнером работать нельзя", name);
  }
  // The last resort quotes whatever the client wrote.
  return fmt::format("контейнер {}: {}", name, clip_text(err, 200));
}

std::string classify_wsl(const std::string& name, std::string_view err, std::string_view lower) {
  // The client's messages follow the system's language, so the needles cover English and Russian
  // wording.
  if (contains_any(lower, {"wsl_e_distro_not_found", "no distribution", "нет дистрибутива", "не найден"})) {
    return fmt::format("дистрибутива WSL «{}» нет — посмотрите список командой wsl -l -v", name);
  }
  if (contains_any(lower, {"optional_component", "not installed", "не установлен", "virtual machine platform"})) {
    return "WSL не установлен — установите его командой wsl --install и перезагрузите компьютер";
  }
  if (!is_blank_text(err)) return fmt::format("WSL «{}»: {}", name, clip_text(err, 200));
  return fmt::format("WSL «{}» не ответил", name);
}

// Without a byte-order mark the guess rests on each pair's second byte, which is the high byte in
// UTF-16LE. It is 0 for Latin letters and 4 for Cyrillic ones, while in plain UTF-8 text it is a
// printable character or a line end, 10 or more. An odd length cannot be whole UTF-16 units.
bool looks_like_utf16le(std::string_view bytes) {
  if (bytes.size() < 2 || bytes.size() % 2 != 0) return false;
  if (bytes.starts_with("\xFF\xFE")) return true;
  std::size_t small_high_bytes = 0;
  for (std::size_t at = 1; at < bytes.size(); at += 2) {
    if (static_cast<unsigned char>(bytes[at]) < 5) ++small_high_bytes;
  }
  // At least 60% of the units must have a small high byte, reckoned in whole numbers. "Ubuntu\r\n"
  // in UTF-16LE has 8 units, all with high byte 0: 80 >= 48 holds.
  return 10 * small_high_bytes >= 6 * (bytes.size() / 2);
}

std::string decode_utf16le(std::string_view bytes) {
  constexpr char32_t kReplacement = 0xFFFD;
  auto unit_at = [&](std::size_t at) {
    // The casts to unsigned char keep bytes from 0x80 up from being sign-extended into the other
    // half. The bytes 3D 04 give 0x043D.
    return static_cast<char16_t>(static_cast<unsigned char>(bytes[at]) |
                                 (static_cast<unsigned char>(bytes[at + 1]) << 8));
  };
  std::string text;
  text.reserve(bytes.size());
  bool leading = true;
  for (std::size_t at = 0; at + 1 < bytes.size(); at += 2) {
    char32_t c = unit_at(at);
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A high surrogate at the very end has no partner. The 0 used then lies outside the low
      // range, so it takes the replacement path.
      char16_t low = at + 3 < bytes.size() ? unit_at(at + 2) : 0;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Joins the pair into one code point: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
        // 0x1F600. The extra step of 2 skips the low half, which would otherwise be read again as
        // a lone surrogate.
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        at += 2;
      } else {
        // `at` does not move on here, so the unit after a lone high surrogate is still decoded by
        // itself.
        c = kReplacement;
      }
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      c = kReplacement;
    }
    // Byte-order marks at the start are dropped, however many there are.
    if (leading && c == 0xFEFF) continue;
    leading = false;
    append_code_point(text, c);
  }
  return text;
}

}  // namespace

// The rule differs by kind because each client reports its own trouble differently. A remote
// command that itself ends with 255 over ssh is therefore read as a failed connection.
bool is_remote_transport_failure(RemoteKind kind, const RemoteOutput& output) {
  switch (kind) {
    case RemoteKind::ssh: return output.code == 255;
    case RemoteKind::wsl: return output.code == -1;
    case RemoteKind::docker: return is_docker_failure(output);
  }
  return false;
}

std::string classify_remote_error(const RemoteTarget& target, std::string_view err) {
  const std::string name = remote_target_text(target);
  const std::string lower = unicode_lower(err);
  switch (target.kind) {
    case RemoteKind::ssh: return classify_ssh(name, err, lower);
    case RemoteKind::docker: return classify_docker(name, err, lower);
    case RemoteKind::wsl: return classify_wsl(name, err, lower);
  }
  return {};
}

void fix_wsl_output(RemoteKind kind, RemoteOutput& output) {
  if (kind != RemoteKind::wsl || output.code != -1) return;
  // The two streams are decoded separately because they may differ in encoding. Trimming the
  // joined text removes the line feed when one side is empty, and two empty sides give an empty
  // error, for which classify_wsl has its own message.
  std::string joined = decode_wsl_output(output.out) + "\n" + decode_wsl_output(output.err);
  output.err = std::string(trim_unicode(joined));
}

std::string decode_wsl_output(std::string_view bytes) {
  if (looks_like_utf16le(bytes)) return decode_utf16le(bytes);
  return utf8_lossy(bytes);
}

// Trimming comes first, so blanks at the ends do not use up the `n` characters.
std::string clip_text(std::string_view text, std::size_t n) { return truncate_chars(trim_unicode(text), n); }

}  // namespace velmo
