// Parsing and writing remote targets and paths, and quoting for the shell on a target.
#include "remote/remote_target.hpp"

#include "common/unicode.hpp"
#include "common/utf8.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace velmo {
namespace {

struct KindWords {
  std::string_view scheme;
  std::string_view program;
  std::string_view kind;
};

// The rows stand in the order of the RemoteKind values, because words_of uses the value as the
// index; a new kind needs its row at the same position.
constexpr std::array<KindWords, 3> kKindWords{{
    {"ssh://", "ssh", "сервер"},
    {"docker://", "docker", "контейнер"},
    {"wsl://", "wsl.exe", "WSL"},
}};

constexpr std::array<RemoteKind, 3> kRemoteKinds{RemoteKind::ssh, RemoteKind::docker, RemoteKind::wsl};

const KindWords& words_of(RemoteKind kind) { return kKindWords.at(static_cast<std::size_t>(kind)); }

bool is_remote_name_char(char32_t c, std::string_view extra) {
  // The range check comes before the cast, which would cut a wider code point down to one byte:
  // U+202E would become 0x2E and pass as ".".
  if (c < 0x80 && c != 0 && extra.find(static_cast<char>(c)) != std::string_view::npos) return true;
  return is_unicode_letter(c) || is_unicode_numeric(c);
}

// Whether every character of `text` is a letter, a number or one of `extra` (no other check).
bool has_only_name_chars(std::string_view text, std::string_view extra) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto decoded = utf8_decode(text, at);
    // Bytes that do not decode as UTF-8 refuse the whole text. An empty text passes the loop
    // untouched, so callers check for that themselves.
    if (!decoded || !is_remote_name_char(decoded->code_point, extra)) return false;
    at += decoded->length;
  }
  return true;
}

// Decimal digits with an optional leading "+", 0 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after every digit, so the value is at most 65535 before the next step and cannot
    // overflow however long the text is. Leading zeros are accepted: "+022" gives 22.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// The rule shared by Docker and WSL targets: "[user@]name", the user before the first "@".
std::optional<RemoteTarget> parse_named_target(std::string_view text, RemoteKind kind) {
  text = trim_unicode(text);
  RemoteTarget target{.kind = kind};
  std::string_view name = text;
  // A second "@" ends up in the name, where it is not an allowed character, so "a@b@c" is refused.
  if (std::size_t at = text.find('@'); at != std::string_view::npos) {
    std::string_view user = text.substr(0, at);
    if (!is_valid_remote_name(user, remote_name_chars)) return std::nullopt;
    target.user = std::string(user);
    name = text.substr(at + 1);
  }
  if (!is_valid_remote_name(name, remote_name_chars)) return std::nullopt;
  target.name = std::string(name);
  return target;
}

std::optional<RemoteTarget> parse_target_of(RemoteKind kind, std::string_view text) {
  switch (kind) {
    case RemoteKind::ssh: return parse_ssh_target(text);
    case RemoteKind::docker: return parse_docker_target(text);
    case RemoteKind::wsl: return parse_wsl_target(text);
  }
  // Reached only by a value outside the enumerators.
  return std::nullopt;
}

}  // namespace

std::string_view remote_scheme(RemoteKind kind) { return words_of(kind).scheme; }

std::string_view remote_program_word(RemoteKind kind) { return words_of(kind).program; }

std::string_view remote_kind_word(RemoteKind kind) { return words_of(kind).kind; }

bool is_valid_remote_name(std::string_view name, std::string_view extra) {
  // A leading "-" could make a client program read the name as an option.
  if (name.empty() || name.front() == '-') return false;
  return has_only_name_chars(name, extra);
}

std::optional<RemoteTarget> parse_ssh_target(std::string_view text) {
  text = trim_unicode(text);
  RemoteTarget target{.kind = RemoteKind::ssh};
  std::string_view rest = text;
  // The user may begin with "-": it reaches ssh as the value of its login option.
  if (std::size_t at = text.rfind('@'); at != std::string_view::npos) {
    std::string_view user = text.substr(0, at);
    // An empty user is refused, so "@host" gives no target instead of one without a login. The
    // split is at the last "@", so an earlier one falls into the user and fails this check.
    if (user.empty() || !has_only_name_chars(user, remote_name_chars)) return std::nullopt;
    target.user = std::string(user);
    rest = text.substr(at + 1);
  }

  std::string_view host = rest;
  std::optional<std::string_view> port_text;
  // Brackets separate the address's colons from the port's: in "[::1]:22" the closing bracket is
  // at 4, the host is the 3 characters "::1" and the port text is "22". Anything but ":" after the
  // bracket is refused.
  if (rest.starts_with('[')) {
    std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
    }
  } else if (std::ranges::count(rest, ':') == 1) {
    // Two or more colons are a bare IPv6 address, which has no port.
    std::size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    port_text = rest.substr(colon + 1);
  }

  // A colon with nothing after it still sets the port text, so "host:" fails in parse_port and is
  // not taken as a host without a port.
  if (port_text) {
    target.port = parse_port(*port_text);
    if (!target.port) return std::nullopt;
  }
  // Brackets around a plain name pass too: "[host]:22" gives the name "host", which
  // remote_target_text writes back as "host:22".
  if (!is_valid_remote_name(host, ssh_host_chars)) return std::nullopt;
  target.name = std::string(host);
  return target;
}

std::optional<RemoteTarget> parse_docker_target(std::string_view text) {
  return parse_named_target(text, RemoteKind::docker);
}

std::optional<RemoteTarget> parse_wsl_target(std::string_view text) {
  return parse_named_target(text, RemoteKind::wsl);
}

std::string remote_target_text(const RemoteTarget& target) {
  std::string text;
  if (target.user) text += *target.user + "@";
  // Without brackets the address "::1" with port 22 would become "::1:22", which parse_ssh_target
  // reads as a bare address with no port.
  if (target.name.find(':') != std::string::npos) {
    text += "[" + target.name + "]";
  } else {
    text += target.name;
  }
  if (target.port) text += ":" + std::to_string(*target.port);
  return text;
}

std::optional<RemotePlace> parse_remote_path(std::string_view text) {
  if (text.size() <= 5) return std::nullopt;
  auto kind = std::ranges::find_if(kRemoteKinds, [&](RemoteKind k) { return text.starts_with(remote_scheme(k)); });
  if (kind == kRemoteKinds.end()) return std::nullopt;
  std::string_view rest = text.substr(remote_scheme(*kind).size());
  std::size_t slash = rest.find('/');
  std::string_view target_text = rest.substr(0, slash);
  std::string_view path_text = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  auto target = parse_target_of(*kind, target_text);
  if (!target) return std::nullopt;
  return RemotePlace{std::move(*target), normalize_remote_path(path_text)};
}

std::string format_remote_path(const RemoteTarget& target, std::string_view path) {
  return std::string(remote_scheme(target.kind)) + remote_target_text(target) + normalize_remote_path(path);
}

std::string format_remote_target(const RemotePlace& place) {
  // The place's path is already in normal form, so it is appended as it is, unlike in
  // format_remote_path.
  return std::string(remote_scheme(place.target.kind)) + remote_target_text(place.target) + place.path;
}

// Keeps the segments as a stack of views into the text, which ".." pops. "/a/./b/../c/" pushes "a"
// and "b", drops "b", pushes "c" and gives "/a/c".
std::string normalize_remote_path(std::string_view text) {
  std::vector<std::string_view> taken;
  while (true) {
    std::size_t slash = text.find('/');
    std::string_view segment = text.substr(0, slash);
    if (segment == "..") {
      if (!taken.empty()) taken.pop_back();
    } else if (!segment.empty() && segment != ".") {
      taken.push_back(segment);
    }
    // Tested only after the segment is handled, so the last one, which has no slash behind it, is
    // not lost.
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  if (taken.empty()) return "/";
  std::string path;
  for (std::string_view segment : taken) {
    path += '/';
    path += segment;
  }
  return path;
}

std::string quote_remote_dir(std::string_view text) {
  // The double quotes let the target's shell expand the variable yet keep a home folder with
  // blanks as one word. A quoted "~" would not be expanded, hence the variable.
  constexpr std::string_view home = "\"$HOME\"";
  text = trim_unicode(text);
  if (text.empty() || text == "~") return std::string(home);
  // Only the part after "~/" is quoted, and it joins the expanded home folder in one shell word. A
  // form such as "~bob" matches neither case and is quoted literally.
  if (text.starts_with("~/")) return std::string(home) + "/" + shell_quote(text.substr(2));
  return shell_quote(text);
}

}  // namespace velmo
