/*
 * Checks how a finished client's raw output becomes readable text and an error message, and how
 * the command line for each client is put together. No client is started: outputs, exit codes and
 * targets are made by hand, and commands are only built and their arguments compared. The failure
 * tests cover three separate steps: bringing WSL's UTF-16 text into the error output, deciding
 * whether the client or the command failed, and choosing the message. Most tests are tables whose
 * rows are independent of each other.
 */
#include "remote/remote_output.hpp"
#include "remote/remote_run.hpp"

#include <gtest/gtest.h>

namespace velmo {
namespace {

// Writes the low byte first whatever the machine's own order. A character beyond U+FFFF is already
// two units in the input and so becomes four bytes.
std::string utf16le(std::u16string_view text) {
  std::string bytes;
  for (char16_t unit : text) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

TEST(DecodeWslOutput, Utf16OrUtf8) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // Even-length text counts as UTF-16 with or without a byte order mark, and repeated marks are
  // dropped. Literals holding zero bytes carry an explicit length, or they would end at the first
  // zero: "\x00\xD8" is the unit 0xD800. The odd "Ubuntu" row has 6 × 2 + 1 = 13 bytes and keeps
  // its zeros. In UTF-8, FF and FE are invalid, so each becomes U+FFFD.
  const std::vector<Case> cases{
      {utf16le(u"Ubuntu\r\n"), "Ubuntu\r\n"},
      {"\xFF\xFE" + utf16le(u"Ubuntu"), "Ubuntu"},
      {"\xFF\xFE\xFF\xFE" + utf16le(u"x"), "x"},
      {utf16le(u"Дистрибутив"), "Дистрибутив"},  // high bytes of 4: still "small"
      {utf16le(u"ab\U0001F600cd"), "ab\U0001F600cd"},
      {utf16le(u"a") + std::string("\x00\xD8", 2) + utf16le(u"b"), "a\uFFFDb"},  // a lone high surrogate
      {utf16le(u"ab") + std::string("\x00\xDC", 2), "ab\uFFFD"},                // a lone low surrogate
      // An odd byte count is UTF-8 whatever it looks like.
      {utf16le(u"Ubuntu") + "!", std::string("U\0b\0u\0n\0t\0u\0!", 13)},
      {"\xFF\xFE\x41", "\uFFFD\uFFFDA"},
      {"plain text", "plain text"},
      {"caf\xC3\xA9 \xFF", "café \uFFFD"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_wsl_output(c.bytes), c.text) << ::testing::PrintToString(c.bytes);
}

TEST(ClipText, TrimsAndCutsByCharacters) {
  EXPECT_EQ(clip_text(std::string(201, 'x'), 200), std::string(200, 'x') + "…");
  EXPECT_EQ(clip_text(std::string(200, 'x'), 200), std::string(200, 'x'));
  std::string cyrillic;
  for (int i = 0; i < 201; ++i) cyrillic += "ж";
  // Blanks are trimmed before counting, and the limit counts characters: "ж" takes two bytes, so
  // 200 of them are the first 400 bytes. A cut by bytes would keep only 100.
  EXPECT_EQ(clip_text("\n " + cyrillic + " \n", 200), cyrillic.substr(0, 400) + "…");
  EXPECT_EQ(clip_text("  a b  ", 200), "a b");
}

TEST(RemoteTransportFailure, WhichEndsAreTheClients) {
  struct Case {
    RemoteKind kind;
    int code;
    std::string err;
    bool failure;
  };
  // Each kind has its own rule. For ssh, code 255 is enough, even without a word; for WSL, only -1
  // counts, whatever the text. Docker needs a non-zero code and a known phrase in any letter case,
  // and "executable file not found" counts only with 126 or 127, so a command that exits with 1
  // and prints it keeps its own result.
  const std::vector<Case> cases{
      {RemoteKind::ssh, 255, "", true},
      {RemoteKind::ssh, 1, "Permission denied", false},
      {RemoteKind::ssh, -1, "", false},
      {RemoteKind::wsl, -1, "", true},
      {RemoteKind::wsl, 255, "no distribution", false},
      {RemoteKind::docker, 1, "Error response from daemon: No such container: web", true},
      {RemoteKind::docker, 1, "ERROR RESPONSE FROM DAEMON", true},
      {RemoteKind::docker, 0, "Error response from daemon", false},
      {RemoteKind::docker, 1, "Container web is not running", true},
      {RemoteKind::docker, 127, "exec: \"sh\": executable file not found in $PATH", true},
      {RemoteKind::docker, 126, "executable file not found", true},
      {RemoteKind::docker, 1, "executable file not found", false},
      {RemoteKind::docker, 127, "sh: 1: foo: not found", false},
      {RemoteKind::docker, 2, "grep: x: No such file or directory", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_remote_transport_failure(c.kind, {.err = c.err, .code = c.code}), c.failure)
        << remote_scheme(c.kind) << " " << c.code << " " << c.err;
  }
}

TEST(ClassifyRemoteError, RowsInOrderOverUnicodeLowerCase) {
  // The name contains colons, so messages put it in brackets to set it apart from the port:
  // u@[::1]:22.
  RemoteTarget host{.name = "::1", .user = "u", .port = 22};
  RemoteTarget distro{.name = "Ubuntu", .kind = RemoteKind::wsl};
  RemoteTarget container{.name = "web", .kind = RemoteKind::docker};
  struct Case {
    RemoteTarget target;
    std::string err;
    std::string message;
  };
  // The quoted detail is trimmed and cut at 160 characters: the sentence has 56, so 104 of the 200
  // dots remain before the "…". Blank text drops the detail and its colon for ssh, while Docker's
  // message keeps the colon. The upper-case Russian rows match only if lower-casing goes beyond
  // ASCII.
  const std::vector<Case> cases{
      // The first row that matches wins: a refused key mentioned beside a time-out.
      {host, "Connection timed out\nPERMISSION DENIED (publickey)",
       "сервер u@[::1]:22 не пустил по ключу: настройте вход по ключу (ssh-copy-id u@[::1]:22) — пароли приложение не "
       "спрашивает"},
      {host, "  kex_exchange_identification: read: Connection reset by peer\n",
       "сервер u@[::1]:22: kex_exchange_identification: read: Connection reset by peer"},
      {host, "ssh: connect to host ::1 port 22: Network is unreachable" + std::string(200, '.'),
       "нет связи с сервером u@[::1]:22: ssh: connect to host ::1 port 22: Network is unreachable" +
           std::string(160 - 56, '.') + "…"},
      {host, " \n\t", "нет связи с сервером u@[::1]:22"},
      {distro, "Дистрибутив НЕ НАЙДЕН", "дистрибутива WSL «Ubuntu» нет — посмотрите список командой wsl -l -v"},
      {distro, "Компонент WSL НЕ УСТАНОВЛЕН",
       "WSL не установлен — установите его командой wsl --install и перезагрузите компьютер"},
      {container, "", "контейнер web: "},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_remote_error(c.target, c.err), c.message) << c.err;
}

TEST(FixWslOutput, OnlyAWslClientKilledBySignal) {
  // A killed WSL client may have left its message in the output as UTF-16. It is decoded, loses
  // its byte order mark and is put before the error text on a line of its own; the old error text
  // loses its trailing blank but keeps the leading one. The output itself stays as it was.
  RemoteOutput killed{.out = utf16le(u"\uFEFFWSL_E_DISTRO_NOT_FOUND\r\n"), .err = " extra ", .code = -1};
  fix_wsl_output(RemoteKind::wsl, killed);
  EXPECT_EQ(killed.err, "WSL_E_DISTRO_NOT_FOUND\r\n\n extra");
  EXPECT_EQ(killed.out, utf16le(u"\uFEFFWSL_E_DISTRO_NOT_FOUND\r\n"));

  // Each pair meets one of the two conditions, the kind or the code, which must not be enough.
  for (auto [kind, code] : {std::pair{RemoteKind::wsl, 1}, std::pair{RemoteKind::ssh, -1}}) {
    RemoteOutput kept{.out = utf16le(u"x"), .err = "e", .code = code};
    fix_wsl_output(kind, kept);
    EXPECT_EQ(kept.err, "e");
  }
}

TEST(BuildRemoteCommand, ArgumentsOfEachClient) {
  // ssh expands percent signs in ControlPath, so the one in the folder's name has to be doubled,
  // while the %C added after it stays single.
  Ssh ssh{.ssh_program = "/x/ssh", .docker_program = "/x/docker", .wsl_program = "wsl", .control_dir = "/d/50%/ssh"};
  // A user name starting with a dash goes in as the value of -l, so ssh does not read it as an
  // option.
  RemoteTarget host{.name = "::1", .user = "-me", .port = 2222};
  // An interactive run has no BatchMode, so ssh may still ask questions, and tty gives -tt. Each
  // quote inside the command closes the quoted text, adds an escaped quote and opens it again: 'a'
  // becomes '\''a'\''.
  auto options = build_remote_command(ssh, host, "echo 'a'", {.tty = true, .interactive = true});
  EXPECT_EQ(options.argv, (std::vector<std::string>{
                              "/x/ssh", "-o", "ConnectTimeout=10", "-o", "ServerAliveInterval=15", "-o",
                              "ServerAliveCountMax=3", "-o", "StrictHostKeyChecking=accept-new", "-o", "LogLevel=ERROR",
                              "-o", "ControlMaster=auto", "-o", "ControlPersist=120", "-o",
                              "ControlPath=/d/50%%/ssh/%C", "-p", "2222", "-l", "-me", "-tt", "::1",
                              "sh -c 'echo '\\''a'\\'''"}));
  // Killing a whole run, as at a time limit, relies on the client leading its own group.
  EXPECT_TRUE(options.new_process_group);

  // The counterpart of the interactive case: BatchMode=yes makes ssh fail instead of prompting, -T
  // asks for no terminal, and without a control folder no Control option appears.
  auto batch = remote_std_command({.control_dir = std::nullopt}, {.name = "h"}, "true");
  EXPECT_EQ(batch.argv, (std::vector<std::string>{"ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o",
                                                  "ServerAliveInterval=15", "-o", "ServerAliveCountMax=3", "-o",
                                                  "StrictHostKeyChecking=accept-new", "-o", "LogLevel=ERROR", "-T", "h",
                                                  "sh -c 'true'"}));
  EXPECT_EQ(batch.stdin_mode, rt::Stdio::null);

  RemoteTarget container{.name = "web", .user = "root", .kind = RemoteKind::docker};
  // Docker and WSL take the command as a separate argument after "sh -c", so it needs no extra
  // layer of quoting as it does for ssh. -i is there with and without a terminal.
  EXPECT_EQ(build_remote_command(ssh, container, "ls 'a b'", {.tty = true}).argv,
            (std::vector<std::string>{"/x/docker", "exec", "-i", "-t", "-u", "root", "web", "sh", "-c", "ls 'a b'"}));
  EXPECT_EQ(remote_async_command(ssh, {.name = "web", .kind = RemoteKind::docker}, "ls").argv,
            (std::vector<std::string>{"/x/docker", "exec", "-i", "web", "sh", "-c", "ls"}));

  RemoteTarget distro{.name = "Ubuntu", .user = "me", .kind = RemoteKind::wsl};
  EXPECT_EQ(remote_async_command(ssh, distro, "pwd").argv,
            (std::vector<std::string>{"wsl", "-d", "Ubuntu", "-u", "me", "--exec", "sh", "-c", "pwd"}));
}

}  // namespace
}  // namespace velmo
