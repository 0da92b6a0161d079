// A provider saved through the program's own set-up (velmo-call) keeps its key in a real Secret
// Service, a private gnome-keyring in its own D-Bus session, and never in providers.json; saves
// after a set-aside file leave the other providers' keys there.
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

struct KeyringRun {
  std::string out;
  std::map<std::string, json> answers;  // by call id
};

// Runs the steps of keyring_providers.sh: each a list of calls (JSON lines) or "break".
KeyringRun run_steps(const testing::TempDir& tmp, const fs::path& data_dir, const std::vector<std::string>& steps) {
  std::vector<std::string> argv = {"dbus-run-session", "--", "sh",
                                   (testing::source_dir() / "tests/providers/keyring_providers.sh").string(),
                                   (testing::build_dir() / "tools/velmo-call/velmo-call").string(), data_dir.string()};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i] == "break") {
      argv.push_back("break");
      continue;
    }
    const fs::path calls = tmp / ("calls-" + std::to_string(i));
    testing::write_file(calls, steps[i]);
    argv.push_back(calls.string());
  }
  rt::ProcessOptions options = testing::private_session(tmp, std::move(argv));
  options.env_remove.push_back("VELMO_HOME");
  auto run = rt::run_collect(options, {}, {.time_limit = std::chrono::seconds(90)});
  KeyringRun result;
  EXPECT_TRUE(run) << run.error();
  if (!run) return result;
  EXPECT_TRUE(run->status.success()) << run->out << run->err;
  result.out = run->out;
  for (const std::string& line : section(run->out, "calls")) {
    json message = json::parse(line, nullptr, false);
    if (message.value("kind", "") == "answer") result.answers[message.value("id", "")] = message;
  }
  return result;
}

std::string save_call(const std::string& call_id, const std::string& provider, std::optional<std::string> key) {
  json args = {{"provider", {{"id", provider}, {"name", provider}, {"format", "openai"},
                             {"baseUrl", "https://" + provider + ".example/v1"}}}};
  if (key) args["apiKey"] = *key;
  return json{{"cmd", "provider_save"}, {"id", call_id}, {"args", args}}.dump() + "\n";
}

TEST(KeyringProviders, TheKeyLivesInTheKeyringNotInTheFile) {
  testing::TempDir tmp;
  const fs::path data_dir = tmp / "velmo";
  const std::string list = R"({"cmd": "providers_list", "id": "list", "args": {}})";
  KeyringRun run = run_steps(tmp, data_dir, {save_call("save", "kp", "sk-keyring-secret-1") + list});
  auto& answers = run.answers;
  ASSERT_TRUE(answers["save"].value("ok", false)) << run.out;
  EXPECT_EQ(answers["save"]["value"]["hasKey"], true);
  EXPECT_EQ(answers["save"]["value"]["keyHint"], "…et-1");
  ASSERT_TRUE(answers["list"].value("ok", false)) << run.out;
  EXPECT_EQ(answers["list"]["value"].size(), 1u);
  EXPECT_EQ(answers["list"]["value"][0]["keyHint"], "…et-1");

  EXPECT_EQ(section(run.out, "lookup"), std::vector<std::string>{R"({"providers":{"kp":"sk-keyring-secret-1"}})"});
  const std::string stored = testing::read_file(data_dir / "providers.json");
  EXPECT_NE(stored.find("\"kp\""), std::string::npos) << stored;
  EXPECT_EQ(stored.find("sk-keyring"), std::string::npos) << stored;
}

// The file set aside says nothing about the other providers: saving one of them, however often,
// leaves the others' keys where they are.
TEST(KeyringProviders, SavesAfterASetAsideFileKeepTheOtherKeys) {
  testing::TempDir tmp;
  const fs::path data_dir = tmp / "velmo";
  KeyringRun run = run_steps(tmp, data_dir,
                             {save_call("a", "pa", "sk-key-a-1") + save_call("b", "pb", "sk-key-b-2"), "break",
                              save_call("first", "pa", "sk-key-a-3") + save_call("second", "pa", std::nullopt)});
  for (const char* id : {"a", "b", "first", "second"}) EXPECT_TRUE(run.answers[id].value("ok", false)) << id << run.out;
  EXPECT_EQ(section(run.out, "lookup"),
            std::vector<std::string>{R"({"providers":{"pa":"sk-key-a-3","pb":"sk-key-b-2"}})"});
}

}  // namespace
}  // namespace velmo
