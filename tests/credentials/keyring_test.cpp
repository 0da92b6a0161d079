// The credentials record in a real Secret Service: a private gnome-keyring in its own D-Bus
// session, with the stored items checked through secret-tool.
#include "runtime/process.hpp"
#include "storage/storage.hpp"
#include "support/private_session.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace velmo {
namespace {

std::string keyring_session_script() {
  return (velmo::testing::source_dir() / "tests/credentials/keyring_session.sh").string();
}
std::string keyring_probe() { return (velmo::testing::build_dir() / "tests/credentials/credentials_keyring_probe").string(); }

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::private_session;

// The text between the line "== name" and the next "== " line.
std::string section(const std::string& output, const std::string& name) {
  std::string head = "== " + name + "\n";
  auto start = output.find(head);
  // A marker no expected value equals, so a lost section shows up by name in the failed check.
  if (start == std::string::npos) return "<missing " + name + ">";
  start += head.size();
  // Starts one character back, on the newline that ends the head, so that an empty section is
  // seen. In "== a\n== b\n" the text starts at 5 and the search from 4 finds the next head at 4,
  // giving length 4 + 1 - 5 = 0; from 5 it would run on past b.
  auto end = output.find("\n== ", start - 1);
  std::string text = output.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(KeyringCredentials, RecordLivesInThePrivateKeyring) {
  testing::TempDir tmp;
  // One folder per story: a starts empty, b holds a legacy file, c gets an unparsable item.
  const fs::path a = tmp / "a", b = tmp / "b", c = tmp / "c";
  for (const fs::path& dir : {a, b, c}) fs::create_directories(dir);
  testing::write_file(b / ".credentials.json", "{\"providers\": {\"z\": \"2\", \"a\": \"1\"}, \"old\": 1}\n");

  auto run = rt::run_collect(private_session(tmp, {"dbus-run-session", "--", "sh", keyring_session_script(),
                                                   keyring_probe(), a.string(), b.string(), c.string()}),
                             {}, {.time_limit = 90s});
  ASSERT_TRUE(run) << run.error();
  const std::string& out = run->out;
  ASSERT_TRUE(run->status.success()) << out << run->err;

  EXPECT_EQ(section(out, "set-login"), "ok");
  EXPECT_EQ(section(out, "lookup-a"),
            R"({"velmo":{"token":"tok-1","user":{"id":7,"name":"Аня"}},"providers":{},"telegram":"bot:1"})");

  EXPECT_EQ(section(out, "keys-b"), R"({"a":"1","z":"2"})");
  EXPECT_EQ(section(out, "lookup-b"), R"({"providers":{"a":"1","z":"2"}})");
  EXPECT_FALSE(fs::exists(b / ".credentials.json"));

  EXPECT_EQ(section(out, "corrupt-c"), "ok");
  EXPECT_EQ(section(out, "set-token-c"), "ok");
  const std::string search = section(out, "search-c");
  // The item's label carries the data folder, which keeps the three folders' items apart in one
  // keyring.
  const std::string label = "учётные данные Вельмо (" + c.string() + ")";
  EXPECT_NE(search.find("label = " + label + "\n"), std::string::npos) << search;
  // The unparsable text survives under a label of its own, next to the new record.
  EXPECT_NE(search.find("label = " + label + ".broken-"), std::string::npos) << search;
  EXPECT_NE(search.find("secret = garbage{"), std::string::npos) << search;
  EXPECT_NE(search.find(R"(secret = {"providers":{},"telegram":"bot:2"})"), std::string::npos) << search;
}

// Without a secret service nothing falls back to a file: reads and saves fail with the store's
// label and the service's text.
TEST(KeyringCredentials, NoSecretServiceFailsAndWritesNoFile) {
  testing::TempDir tmp;
  const fs::path data = tmp / "data";
  fs::create_directories(data);
  const std::string label = "учётные данные Вельмо (" + data.string() + "): ";
  // save goes straight to the write, while set-token has to read the record first, so each stops
  // at a different step and names it.
  for (auto [command, message] : {std::pair{"save", "не удалось сохранить " + label},
                                  std::pair{"set-token", "не удалось прочитать " + label}}) {
    rt::ProcessOptions options = private_session(tmp, {keyring_probe(), command, data.string()});
    // Nothing listens at this path in the fresh folder, so reaching the bus fails.
    options.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (tmp / "no-bus").string();
    auto run = rt::run_collect(std::move(options), {}, {.time_limit = 60s});
    ASSERT_TRUE(run) << run.error();
    // Rules out a crash or the time limit; 1 is the probe's code for a failed operation, 2 would
    // be a wrong call.
    EXPECT_EQ(run->status.kind, rt::ExitKind::exited);
    EXPECT_EQ(run->status.code, 1);
    EXPECT_TRUE(run->out.starts_with(message)) << run->out;
    // Both commands try to store a token that starts with this, and it must not leak into the
    // message.
    EXPECT_EQ(run->out.find("bot:"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(data));
  }
}

} // namespace
} // namespace velmo
