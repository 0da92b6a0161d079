/*
 * Checks how the bot's settings are parsed from JSON, saved to a file and loaded at start, and how
 * the Telegram address and HTTP client are chosen. Parsing is tried on bare text, while saving and
 * loading go through a JsonFile in a temporary folder, so that the bytes, the mode and the
 * folder's contents can be compared. Where the parser refuses a text, loading falls back to
 * default settings and keeps the refused file under another name.
 */
#include "telegram/bot_config.hpp"
#include "telegram/telegram.hpp"

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace velmo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(BotConfig, ReadingRules) {
  BotConfig linked;
  linked.enabled = true;
  linked.ownerId = -42;
  // The largest signed 64-bit value, which must be read without rounding; one more, tried on
  // ownerId below, is refused.
  linked.ownerChat = 9223372036854775807;
  linked.ownerName = "Аня";
  linked.model = "p:m";

  struct Case {
    std::string name;
    std::string text;
    std::optional<BotConfig> expected;  // none: refused
  };
  BotConfig only_enabled;
  only_enabled.enabled = true;
  BotConfig array_form;
  array_form.enabled = true;
  array_form.ownerId = 7;
  // Known members are read strictly: 42.0 and 4e2 are refused although both are whole numbers, and
  // so is a repeated "enabled". Unknown members are skipped unread, so the repeated "a" inside
  // "extra" does no harm. The array form goes by position: [true,7] sets enabled and ownerId and
  // leaves the rest at their defaults. The eleven-value array has right types in its first ten
  // places, so the extra value alone gets it refused.
  std::vector<Case> cases{
      {"members in any order, white space around",
       " \n{\"model\":\"p:m\",\"ownerName\":\"Аня\",\"ownerChat\":9223372036854775807,\"ownerId\":-42,"
       "\"enabled\":true,\"bot\":null}\t",
       linked},
      {"only enabled", R"({"enabled":true})", only_enabled},
      {"unknown member skipped", R"({"enabled":true,"extra":{"a":1,"a":2},"more":[null]})", only_enabled},
      {"array form, missing members at the end", R"([true,7])", array_form},
      {"empty object", "{}", BotConfig{}},
      {"ownerId as a quoted number", R"({"ownerId":"42"})", std::nullopt},
      {"ownerId with a fraction", R"({"ownerId":42.0})", std::nullopt},
      {"ownerId with an exponent", R"({"ownerId":4e2})", std::nullopt},
      {"ownerId beyond 64 bits", R"({"ownerId":9223372036854775808})", std::nullopt},
      {"member given twice", R"({"enabled":true,"enabled":true})", std::nullopt},
      {"model null", R"({"model":null})", std::nullopt},
      {"enabled as text", R"({"enabled":"true"})", std::nullopt},
      {"array with eleven values", R"([false,null,null,null,null,null,"","","","",1])", std::nullopt},
      {"array with a wrong type", R"([1])", std::nullopt},
      {"not JSON", "{enabled:true}", std::nullopt},
      {"object followed by text", R"({} {})", std::nullopt},
      {"a number", "5", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = parse_bot_config(c.text);
    // Ends the test at a mismatch, so the comparison below never dereferences an empty `expected`.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.name;
    if (parsed) {
      EXPECT_EQ(*parsed, *c.expected) << c.name;
    }
  }
}

TEST(BotConfig, WrittenWithAllTenMembersInOrderAndMode0600) {
  TempDir dir;
  JsonFile file{dir / "telegram.json", true};
  BotConfig config;
  config.ownerId = 1;
  config.cwd = "/w";
  config.detail = "steps";
  ASSERT_TRUE(save_telegram_settings(config, file));
  // Compared as exact text: unset ids and names are written as null and unset strings as "", none
  // left out. The order matters beyond looks, as the array form fills the members by position.
  EXPECT_EQ(read_file(file.path), R"({
  "enabled": false,
  "ownerId": 1,
  "ownerChat": null,
  "ownerName": null,
  "bot": null,
  "chat": null,
  "model": "",
  "cwd": "/w",
  "mode": "",
  "detail": "steps"
}
)");
  struct stat st {};
  ASSERT_EQ(::stat(file.path.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries: 0100600 for a regular file
  // becomes 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(load_bot_config(file), config);
}

// Bare file names, in whatever order the system lists them; the callers expect at most one entry.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) found.push_back(entry.path().filename());
  return found;
}

TEST(BotConfig, LoadingAtStart) {
  struct Case {
    std::string name;
    std::optional<std::string> content;
    // True when the content must be refused, and the file renamed instead of being left in place.
    bool set_aside;
  };
  std::vector<Case> cases{
      {"missing", std::nullopt, false},
      {"usable", R"({"enabled":true,"ownerId":5})", false},
      {"unknown member", R"({"enabled":true,"ownerId":5,"future":1})", false},
      {"wrong types", R"({"enabled":true,"ownerId":"5"})", true},
      {"not JSON", R"({"enabled":true,"ownerId":5)", true},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so that the entry count below sees nothing from the case before.
    TempDir dir;
    JsonFile file{dir / "telegram.json", true};
    if (c.content) write_file(file.path, *c.content);
    BotConfig loaded = load_bot_config(file);
    auto names = entries(dir.path());
    if (!c.content) {
      EXPECT_EQ(loaded, BotConfig{}) << c.name;
      EXPECT_TRUE(names.empty()) << c.name << ": nothing is created";
    } else if (c.set_aside) {
      EXPECT_EQ(loaded, BotConfig{}) << c.name;
      // One entry means the file was moved, not copied; it also guards names[0] below.
      ASSERT_EQ(names.size(), 1u) << c.name;
      EXPECT_TRUE(names[0].string().starts_with("telegram.json.broken-")) << names[0];
      EXPECT_EQ(read_file(dir / names[0].string()), *c.content) << c.name << ": the owner link survives";
    } else {
      EXPECT_TRUE(loaded.enabled) << c.name;
      EXPECT_EQ(loaded.ownerId, 5) << c.name;
      // Loading does not rewrite a usable file, so the unknown "future" member is still there
      // afterwards.
      EXPECT_EQ(read_file(file.path), *c.content) << c.name;
    }
  }
}

TEST(TelegramApi, BaseAddressFromTheEnvironmentWhenSet) {
  {
    testing::ScopedEnv env(telegram_api_variable, "http://127.0.0.1:9");
    EXPECT_EQ(telegram_api_base(), "http://127.0.0.1:9");
  }
  // An empty value counts as not set and gives the built-in address.
  testing::ScopedEnv env(telegram_api_variable, "");
  EXPECT_EQ(telegram_api_base(), VELMO_TELEGRAM_API_DEFAULT_FOR_TESTS);
}

TEST(TelegramApi, ClientLimitsEachWholeRequestTo65Seconds) {
  auto client = telegram_http_client("1.2.3");
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ(client->settings().request_limit, std::chrono::seconds(65));
  EXPECT_EQ(client->settings().user_agent, "Velmo-Desktop/1.2.3 (Linux)");
}

}  // namespace
}  // namespace velmo
