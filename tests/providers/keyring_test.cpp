// A provider saved through the program's own set-up (velmo-call) keeps its key in a real Secret
// Service, a private gnome-keyring in its own D-Bus session, and never in providers.json.
#include "support/private_session.hpp"
#include "support/test_paths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

namespace velmo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The lines between "== name" and the next "== " line.
std::vector<std::string> section(const std::string& output, const std::string& name) {
  std::istringstream in(output);
  std::vector<std::string> lines;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("== ")) {
      inside = line == "== " + name;
      continue;
    }
    if (inside && !line.empty()) lines.push_back(line);
  }
  return lines;
}

TEST(KeyringProviders, TheKeyLivesInTheKeyringNotInTheFile) {
  testing::TempDir tmp;
  const fs::path data_dir = tmp / "velmo";
  rt::ProcessOptions options = testing::private_session(
      tmp, {"dbus-run-session", "--", "sh", (testing::source_dir() / "tests/providers/keyring_providers.sh").string(),
            (testing::build_dir() / "tools/velmo-call/velmo-call").string(), data_dir.string()});
  options.env_remove.push_back("VELMO_HOME");
  auto run = rt::run_collect(options, {}, {.time_limit = std::chrono::seconds(90)});
  ASSERT_TRUE(run) << run.error();
  ASSERT_TRUE(run->status.success()) << run->out << run->err;

  std::map<std::string, json> answers;
  for (const std::string& line : section(run->out, "calls")) {
    json message = json::parse(line, nullptr, false);
    if (message.value("kind", "") == "answer") answers[message.value("id", "")] = message;
  }
  ASSERT_TRUE(answers["save"].value("ok", false)) << run->out;
  EXPECT_EQ(answers["save"]["value"]["hasKey"], true);
  EXPECT_EQ(answers["save"]["value"]["keyHint"], "…et-1");
  ASSERT_TRUE(answers["list"].value("ok", false)) << run->out;
  EXPECT_EQ(answers["list"]["value"].size(), 1u);
  EXPECT_EQ(answers["list"]["value"][0]["keyHint"], "…et-1");

  EXPECT_EQ(section(run->out, "lookup"), std::vector<std::string>{R"({"providers":{"kp":"sk-keyring-secret-1"}})"});
  const std::string stored = testing::read_file(data_dir / "providers.json");
  EXPECT_NE(stored.find("\"kp\""), std::string::npos) << stored;
  EXPECT_EQ(stored.find("sk-keyring"), std::string::npos) << stored;
}

}  // namespace
}  // namespace velmo
