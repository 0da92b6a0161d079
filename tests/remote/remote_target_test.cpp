/*
 * Pins the text forms of remote targets and paths, and the quoting that carries them into a shell.
 * Targets and places are parsed, written back and parsed again, so the parsers and the formatters
 * must agree with each other as well as with the tables. The tables also fix what is refused,
 * which shows as an empty optional. The quoting tests compare the exact quoted word first and then
 * let a local sh expand it, so both the spelling and its meaning are held.
 */
#include "remote/remote_target.hpp"

#include "runtime/process.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace velmo {
namespace {

using Port = std::optional<std::uint16_t>;
using User = std::optional<std::string>;

// One row of the target table. Refused rows leave display out, since it is compared only after a
// successful parse.
struct TargetCase {
  RemoteKind kind;
  std::string text;
  // None: refused.
  std::optional<RemoteTarget> target;
  // What remote_target_text gives for the parsed target.
  std::string display = {};
};

// The port is optional so that 0 stays apart from no port: "host:0" must give a port that is
// present and zero. A {} passed for the user means no user.
RemoteTarget ssh(std::string name, User user = std::nullopt, Port port = std::nullopt) {
  return {.name = std::move(name), .user = std::move(user), .port = port, .kind = RemoteKind::ssh};
}

RemoteTarget named(RemoteKind kind, std::string name, User user = std::nullopt) {
  return {.name = std::move(name), .user = std::move(user), .kind = kind};
}

// The switch has no default, so a compiler that warns about unhandled enum values can point out a
// new kind. The return after it serves values outside the enum.
std::optional<RemoteTarget> parse_target(RemoteKind kind, std::string_view text) {
  switch (kind) {
    case RemoteKind::ssh: return parse_ssh_target(text);
    case RemoteKind::docker: return parse_docker_target(text);
    case RemoteKind::wsl: return parse_wsl_target(text);
  }
  return std::nullopt;
}

TEST(RemoteTarget, ParsesAndWritesTargets) {
  constexpr auto kSsh = RemoteKind::ssh;
  constexpr auto kDocker = RemoteKind::docker;
  constexpr auto kWsl = RemoteKind::wsl;
  // A bare address such as fe80::1%en0 has several colons and is read as a host without a port; it
  // is written back in brackets. "host:+22" is accepted but written as host:22, and 65536 is one
  // more than a 16-bit port can hold. Trimming covers Unicode blanks too, here the no-break and
  // the ideographic space. A leading dash is refused in a host, yet an ssh user may have one and a
  // docker user may not.
  const std::vector<TargetCase> cases{
      {kSsh, "user@host:2222", ssh("host", "user", 2222), "user@host:2222"},
      {kSsh, "[::1]:22", ssh("::1", {}, 22), "[::1]:22"},
      {kSsh, "fe80::1%en0", ssh("fe80::1%en0"), "[fe80::1%en0]"},
      {kSsh, "[fe80::1%en0]", ssh("fe80::1%en0"), "[fe80::1%en0]"},
      {kSsh, "host:+22", ssh("host", {}, 22), "host:22"},
      {kSsh, "host:0", ssh("host", {}, 0), "host:0"},
      {kSsh, "host:65535", ssh("host", {}, 65535), "host:65535"},
      {kSsh, " \t user@host:22 \n", ssh("host", "user", 22), "user@host:22"},
      {kSsh, "\u00a0host\u3000", ssh("host"), "host"},
      {kSsh, "-bob@host", ssh("host", "-bob"), "-bob@host"},
      {kSsh, "Üser@hÜst٣", ssh("hÜst٣", "Üser"), "Üser@hÜst٣"},
      {kSsh, "host:", std::nullopt},
      {kSsh, "host:abc", std::nullopt},
      {kSsh, "host:65536", std::nullopt},
      {kSsh, "host:99999999999999999999", std::nullopt},
      {kSsh, "host:-1", std::nullopt},
      {kSsh, "host:+", std::nullopt},
      {kSsh, "host:2 2", std::nullopt},
      {kSsh, "[::1]", ssh("::1"), "[::1]"},
      {kSsh, "[::1]:", std::nullopt},
      {kSsh, "[::1]x", std::nullopt},
      {kSsh, "[::1", std::nullopt},
      {kSsh, "[]:22", std::nullopt},
      {kSsh, "@host", std::nullopt},
      {kSsh, "a@b@host", std::nullopt},
      {kSsh, "-host", std::nullopt},
      {kSsh, "user@-host", std::nullopt},
      {kSsh, "", std::nullopt},
      {kSsh, "   ", std::nullopt},
      {kSsh, "ho st", std::nullopt},
      {kSsh, "host/x", std::nullopt},
      {kSsh, "ho'st", std::nullopt},
      {kSsh, "ho\xffst", std::nullopt},
      {kSsh, "us er@host", std::nullopt},
      {kDocker, "web", named(kDocker, "web"), "web"},
      {kDocker, "root@web", named(kDocker, "web", "root"), "root@web"},
      {kDocker, "my_app.1", named(kDocker, "my_app.1"), "my_app.1"},
      {kDocker, "  web\t", named(kDocker, "web"), "web"},
      {kDocker, "Ü@web٣", named(kDocker, "web٣", "Ü"), "Ü@web٣"},
      {kDocker, "-web", std::nullopt},
      {kDocker, "web app", std::nullopt},
      {kDocker, "root@", std::nullopt},
      {kDocker, "@web", std::nullopt},
      {kDocker, "-root@web", std::nullopt},
      {kDocker, "web:8080", std::nullopt},
      {kDocker, "a@b@web", std::nullopt},
      {kDocker, "we%b", std::nullopt},
      {kWsl, "Ubuntu", named(kWsl, "Ubuntu"), "Ubuntu"},
      {kWsl, "root@web", named(kWsl, "web", "root"), "root@web"},
      {kWsl, "my_app.1", named(kWsl, "my_app.1"), "my_app.1"},
      {kWsl, " Ubuntu-22.04 ", named(kWsl, "Ubuntu-22.04"), "Ubuntu-22.04"},
      {kWsl, "-web", std::nullopt},
      {kWsl, "web app", std::nullopt},
      {kWsl, "root@", std::nullopt},
      {kWsl, "@web", std::nullopt},
      {kWsl, "web:8080", std::nullopt},
  };
  for (const TargetCase& c : cases) {
    // The scheme is part of the trace because texts such as root@web occur under more than one
    // kind.
    SCOPED_TRACE(std::string(remote_scheme(c.kind)) + c.text);
    auto parsed = parse_target(c.kind, c.text);
    // Comparing the optionals covers the refused rows too; what follows needs a parsed target.
    EXPECT_EQ(parsed, c.target);
    if (!parsed) continue;
    EXPECT_EQ(remote_target_text(*parsed), c.display);
    // The text form reads back as the same target.
    EXPECT_EQ(parse_target(c.kind, remote_target_text(*parsed)), parsed);
  }
}

TEST(RemoteTarget, NamesTakeLettersAndNumbersOfAnyScript) {
  // Numbers here go beyond decimal digits: the Roman numeral and the fraction count as well.
  for (std::string_view name : {"Ü", "٣", "Ⅻ", "½", "имя", "名前", "a.b_c-d"})
    EXPECT_TRUE(is_valid_remote_name(name, remote_name_chars)) << name;
  // The dash in "a–b" and the quotes in "a«b»" are not ASCII, so letting through whatever lies
  // outside ASCII would fail here.
  for (std::string_view name : {"", "-a", "a b", "a@b", "a/b", "a\"b", "a\tb", "a\x01", "a–b", "a«b»", "a:b"})
    EXPECT_FALSE(is_valid_remote_name(name, remote_name_chars)) << name;
  // The colon refused above is allowed with the character rule for ssh hosts, as is the percent
  // sign before a zone.
  EXPECT_TRUE(is_valid_remote_name("fe80::1%en0", ssh_host_chars));
}

TEST(RemoteTarget, KindWords) {
  EXPECT_EQ(remote_scheme(RemoteKind::docker), "docker://");
  EXPECT_EQ(remote_program_word(RemoteKind::wsl), "wsl.exe");
  EXPECT_EQ(remote_kind_word(RemoteKind::ssh), "сервер");
  // Pins the number itself, so reordering the enum fails here.
  EXPECT_EQ(static_cast<int>(RemoteKind::wsl), 2);
}

TEST(RemotePath, ParsesFormatsAndNormalises) {
  struct Case {
    std::string text;
    std::optional<RemotePlace> place;
  };
  // A target without a path means the root folder. In /a/./b/../c/ the dot goes, ".." cancels b
  // and the last slash is cut, giving /a/c; ".." at the root stays at the root. Nothing is decoded
  // as in a URL: %20, ? and # remain plain characters of the path. Schemes are matched in lower
  // case only.
  const std::vector<Case> cases{
      {"docker://web", RemotePlace{named(RemoteKind::docker, "web"), "/"}},
      {"ssh://host", RemotePlace{ssh("host"), "/"}},
      {"ssh://host/", RemotePlace{ssh("host"), "/"}},
      {"ssh://host/a/./b/../c/", RemotePlace{ssh("host"), "/a/c"}},
      {"ssh://u@[::1]:2222/srv//app", RemotePlace{ssh("::1", "u", 2222), "/srv/app"}},
      {"wsl://root@Ubuntu/home/x", RemotePlace{named(RemoteKind::wsl, "Ubuntu", "root"), "/home/x"}},
      {"ssh://h/a%20b?c#d\\e", RemotePlace{ssh("h"), "/a%20b?c#d\\e"}},
      {"ssh://h/../../etc", RemotePlace{ssh("h"), "/etc"}},
      {"ssh://", std::nullopt},
      {"ssh:/", std::nullopt},
      {"wsl://", std::nullopt},
      {"wsl:///x", std::nullopt},
      {"http://x/y", std::nullopt},
      {"SSH://host/a", std::nullopt},
      {"/home/ssh://host", std::nullopt},
      {"ssh://-host/a", std::nullopt},
      {"ssh://host:99999/a", std::nullopt},
      {"docker://web:8080/a", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto place = parse_remote_path(c.text);
    EXPECT_EQ(place, c.place);
    if (!place) continue;
    // Formatting and parsing again gives the same place.
    EXPECT_EQ(parse_remote_path(format_remote_target(*place)), place);
    EXPECT_EQ(format_remote_path(place->target, place->path), format_remote_target(*place));
  }
  // The brackets must come back, because without them the colon before 22 would look like one more
  // colon of the address.
  EXPECT_EQ(format_remote_target(*parse_remote_path("ssh://u@[fe80::1%en0]:22/a/")), "ssh://u@[fe80::1%en0]:22/a");
  // The path is normalised while formatting, and a relative one gets its leading slash: x/./y/../z
  // becomes /x/z.
  EXPECT_EQ(format_remote_path(ssh("h", {}, 22), "x/./y/../z"), "ssh://h:22/x/z");

  // A backslash is no separator, and "..." is an ordinary name.
  for (auto [text, normal] : std::vector<std::pair<std::string, std::string>>{
           {"/../..", "/"}, {"a//b", "/a/b"}, {"", "/"}, {"/", "/"}, {"./a/.", "/a"}, {"/a/b/..", "/a"}, {"a\\b/", "/a\\b"},
           {"/a/.../b", "/a/.../b"}}) {
    EXPECT_EQ(normalize_remote_path(text), normal) << text;
  }
}

// What a local POSIX shell makes of `word` (with HOME set to `home`).
std::string echoed_by_sh(const std::string& word, const std::string& home = "/home/me") {
  // The word is pasted in unquoted, so sh expands it as it would in a real command. printf repeats
  // %s for each argument and adds nothing between them, so a word split in two shows: "/home/with
  // space" would come out as /home/withspace.
  auto run = rt::run_collect({.argv = {"sh", "-c", "printf %s " + word}, .env = {{"HOME", home}}}, {},
                             {.time_limit = std::chrono::seconds(60)});
  EXPECT_TRUE(run && run->status.success()) << word;
  return run ? run->out : std::string();
}

TEST(ShellQuote, ReachesAShellUnchanged) {
  EXPECT_EQ(shell_quote(""), "''");
  // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped quote
  // added and the quoting opened again.
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  for (std::string text : {"", "it's", "'", "''", "a b", "$HOME `id` $(id) \\ \" * ~ ;&|<>", "line\nbreak", "~/x"})
    EXPECT_EQ(echoed_by_sh(shell_quote(text)), text) << text;

  struct DirCase {
    std::string text;
    std::string quoted;
    std::string in_shell;
  };
  // $HOME stays in double quotes for the shell to expand, and the rest is single-quoted. Blanks
  // around the text are trimmed, and empty text means the home folder. Only a "~" alone or before
  // a slash is special, so ~bob/x stays literal.
  const std::vector<DirCase> cases{
      {"~/my dir", "\"$HOME\"/'my dir'", "/home/me/my dir"},
      {"", "\"$HOME\"", "/home/me"},
      {"~", "\"$HOME\"", "/home/me"},
      {" ~ ", "\"$HOME\"", "/home/me"},
      {"~/", "\"$HOME\"/''", "/home/me/"},
      {"~bob/x", "'~bob/x'", "~bob/x"},
      {" /srv/it's ", "'/srv/it'\\''s'", "/srv/it's"},
  };
  for (const DirCase& c : cases) {
    EXPECT_EQ(quote_remote_dir(c.text), c.quoted) << c.text;
    EXPECT_EQ(echoed_by_sh(quote_remote_dir(c.text)), c.in_shell) << c.text;
  }
  // A home folder with blanks stays one word.
  EXPECT_EQ(echoed_by_sh(quote_remote_dir("~/a"), "/home/with space"), "/home/with space/a");
}

}  // namespace
}  // namespace velmo
