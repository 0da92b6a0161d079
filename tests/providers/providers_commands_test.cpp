// providers_list, provider_save and provider_delete through the dispatcher, over a store in a
// temporary folder and the credentials record in memory.
#include "providers/providers_commands.hpp"

#include "credentials/credentials.hpp"
#include "credentials/memory_secret_store.hpp"
#include "providers/providers.hpp"
#include "support/command_app.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace velmo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velmo::testing::CommandApp;
using velmo::testing::read_file;
using velmo::testing::TempDir;
using velmo::testing::write_file;

// Runs the three provider commands through the dispatcher and compares their answers with
// providers.json on disk and with the keys in the secret store. Each test gets its own temporary
// folder, in-memory secret store and command app; the app works on the same store that the fixture
// reads, fills or makes fail. save returns the answer as it is, for tests that expect a refusal,
// while saved and list also require success. Records and keys are stored apart, so a test has to
// look at both places to see what a command did.
json provider(std::string id, std::string name = "P", std::string base = "https://p.example/v1") {
  return json{{"id", std::move(id)}, {"name", std::move(name)}, {"format", "openai"}, {"baseUrl", std::move(base)}};
}

// Repeats a whole string, because a Cyrillic letter takes two bytes in UTF-8 and the fill
// constructor of std::string repeats only single bytes.
std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

class ProvidersCommands : public ::testing::Test {
 protected:
  // The order of the members matters: the credentials need the folder and the secret store, and
  // the app's set-up needs the folder and the credentials, so each is declared after what it uses.
  TempDir m_dir;
  std::shared_ptr<MemorySecretStore> m_secrets = std::make_shared<MemorySecretStore>();
  std::shared_ptr<Credentials> m_credentials = std::make_shared<Credentials>(m_dir.path(), m_secrets);
  CommandApp m_app{providers_commands(), [this](desktop::Builder& builder) {
                     builder.manage<Providers>(JsonFile{m_dir / "providers.json", false}, m_credentials);
                   }};

  fs::path file() const { return m_dir / "providers.json"; }

  // Reads the stored item directly and not through a command, so the tests see what was really
  // written. No item, or one that cannot be parsed, gives an empty map.
  std::map<std::string, std::string> keys() const {
    auto item = m_secrets->item();
    if (!item) return {};
    return secrets_from_json(*item).value_or(Secrets{}).providers;
  }
  // Replaces the whole item behind the commands' back, which lets a test have keys that no
  // provider in the file belongs to.
  void set_keys(std::map<std::string, std::string> keys) {
    m_secrets->set_item(secrets_to_json(Secrets{std::nullopt, std::move(keys), std::nullopt}));
  }

  // The key has three forms: nullopt leaves apiKey out of the call, a JSON null sends it as null,
  // and a string is sent as it stands, blank or not.
  desktop::Answer save(json provider, std::optional<json> key = std::nullopt) {
    json args{{"provider", std::move(provider)}};
    if (key) args["apiKey"] = *key;
    return m_app.call("provider_save", args);
  }
  // A refusal is recorded as a failure but does not stop the test; the value returned is then the
  // error text.
  json saved(json provider, std::optional<json> key = std::nullopt) {
    auto answer = save(std::move(provider), std::move(key));
    EXPECT_TRUE(answer.ok) << answer.value;
    return answer.value;
  }
  json list() {
    auto answer = m_app.call("providers_list");
    EXPECT_TRUE(answer.ok) << answer.value;
    return answer.value;
  }
};

TEST_F(ProvidersCommands, SaveNormalisesWritesTheFileInOrderAndKeepsTheKeyApart) {
  // Before the first save there is no file, and that lists as empty instead of failing.
  EXPECT_EQ(list(), json::array());
  json answer = saved(json{{"name", " X "},
                           {"format", " OpenAI "},
                           {"baseUrl", " https://h/v1/// "},
                           {"template", std::string(70, 't')},
                           {"keyUrl", "   "}},
                      "  12345678 ");
  // The call gave no id, so the program makes one of 16 characters, and the expected values below
  // have to take it from the answer.
  const std::string id = answer["id"];
  EXPECT_EQ(id.size(), 16u);
  EXPECT_TRUE(is_valid_id(id));
  // The template is cut from 70 characters to 64, the blank keyUrl becomes null, and the outer
  // blanks and trailing slashes of the other members are gone.
  EXPECT_EQ(answer, (json{{"id", id},
                          {"template", std::string(64, 't')},
                          {"name", "X"},
                          {"format", "openai"},
                          {"baseUrl", "https://h/v1"},
                          {"enabled", true},
                          {"models", json::array()},
                          {"keyUrl", nullptr},
                          {"hasKey", true},
                          {"keyHint", "…5678"}}));
  // The exact text is compared, so the order of members, the indentation and the final newline are
  // part of the rule. hasKey and keyHint belong to the answer and must not get into the file.
  EXPECT_EQ(read_file(file()), "[\n  {\n    \"id\": \"" + id + "\",\n    \"template\": \"" + std::string(64, 't') +
                                   "\",\n    \"name\": \"X\",\n    \"format\": \"openai\",\n    \"baseUrl\": "
                                   "\"https://h/v1\",\n    \"enabled\": true,\n    \"models\": [],\n    \"keyUrl\": "
                                   "null\n  }\n]\n");
  EXPECT_EQ(keys(), (std::map<std::string, std::string>{{id, "12345678"}}));
  EXPECT_EQ(list(), json::array({answer}));

  // A key of 7 characters shows only the ellipsis; other providers keep their places.
  saved(provider("second"));
  json changed = provider(id, "Y");
  EXPECT_EQ(saved(changed, "1234567")["keyHint"], "…");
  json stored = list();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]["name"], "Y");
  EXPECT_EQ(stored[1]["id"], "second");
}

TEST_F(ProvidersCommands, SaveRefusesWhatItCannotStoreAndChangesNothing) {
  saved(provider("p"), "old-key-1");
  const std::string before = read_file(file());
  struct Case {
    json provider;
    std::optional<json> key;
    std::string message;
  };
  // The name is measured after trimming, so three spaces are as bad as none. The last row fails
  // because a key comes with it: a provider without a key may use the same address, as a later
  // test shows.
  for (const Case& c : std::initializer_list<Case>{
           {provider("p", std::string(81, 'n')), std::nullopt, "название провайдера — от 1 до 80 символов"},
           {provider("p", "   "), std::nullopt, "название провайдера — от 1 до 80 символов"},
           {provider("p"), "a b", "ключ API — латинские буквы, цифры и знаки, без пробелов и переводов строк"},
           {provider("p"), "a\nb", "ключ API — латинские буквы, цифры и знаки, без пробелов и переводов строк"},
           {provider("bad id"), std::nullopt, "недопустимый id провайдера"},
           {json{{"name", "P"}, {"format", "other"}, {"baseUrl", "https://h"}}, std::nullopt,
            "формат API — openai или anthropic"},
           {provider("p", "P", "ftp://h/"), std::nullopt, "адрес API должен начинаться с https:// или http://"},
           {provider("p", "P", "http://remote.example/v1"), "secret-key",
            "ключ API передаётся только по https:// — по http:// лишь на этот компьютер или в локальную сеть"},
       }) {
    auto answer = save(c.provider, c.key);
    EXPECT_FALSE(answer.ok) << c.provider;
    EXPECT_EQ(answer.value, c.message) << c.provider;
  }
  // Neither place may change after any of the refusals, so all these checks have to come before
  // the first write.
  EXPECT_EQ(read_file(file()), before);
  EXPECT_EQ(keys(), (std::map<std::string, std::string>{{"p", "old-key-1"}}));

  // A provider without a name never reaches the body.
  auto answer = save(json{{"format", "openai"}, {"baseUrl", "https://h"}});
  ASSERT_FALSE(answer.ok);
  // The record reader's own message comes last, after the dispatcher's prefix with the argument
  // and the command.
  EXPECT_EQ(answer.value, "invalid args `provider` for command `provider_save`: missing field `name`");
}

TEST_F(ProvidersCommands, NamesAreCountedInCharactersAndKeylessHttpServersWork) {
  // Eighty of these letters take 160 bytes, so a limit counted in bytes would refuse a name that
  // is allowed.
  EXPECT_EQ(saved(provider("ru", repeat("я", 80)))["name"], repeat("я", 80));
  EXPECT_FALSE(save(provider("ru", repeat("я", 81))).ok);
  EXPECT_EQ(saved(provider("lan", "LAN", "http://192.168.1.5:11434/v1"), "lan-key")["hasKey"], true);
  EXPECT_EQ(saved(provider("remote", "Remote", "http://remote.example/v1"))["hasKey"], false);
}

TEST_F(ProvidersCommands, AKeyIsKeptWithoutApiKeyAndRemovedByABlankOne) {
  saved(provider("p"), "first-key");
  saved(provider("p"));
  // An apiKey of null means the same as leaving it out: the stored key stays.
  saved(provider("p"), nullptr);
  EXPECT_EQ(keys(), (std::map<std::string, std::string>{{"p", "first-key"}}));
  // A blank string is the request to remove the key, not a faulty key, so the save succeeds.
  json answer = saved(provider("p"), "  ");
  EXPECT_EQ(answer["hasKey"], false);
  EXPECT_EQ(answer["keyHint"], nullptr);
  EXPECT_TRUE(keys().empty());
}

TEST_F(ProvidersCommands, ModelsAreTrimmedDeduplicatedAndCappedInTheirOrder) {
  json models = json::array();
  // This entry and the next are to be dropped: one id is blank, the other has 201 characters where
  // 200 is the limit.
  models.push_back({{"id", "  "}});
  models.push_back({{"id", std::string(201, 'm')}});
  models.push_back({{"id", " m0 "}, {"name", "  Model zero  "}, {"vision", true}});
  // After trimming this repeats the id above. The first entry wins as a whole, so its reasoning
  // flag stays false and nothing is merged.
  models.push_back({{"id", "m0"}, {"reasoning", true}});
  models.push_back({{"id", std::string(200, 'm')}, {"name", "   "}});
  // These push the list over the cap of 2000. m0 and the long id hold the first two places, so m1
  // lands at index 2, m1998 at index 1999, and the last two are cut off.
  for (int i = 1; i <= 2000; ++i) models.push_back({{"id", "m" + std::to_string(i)}});
  json p = provider("p");
  p["models"] = models;
  json answer = saved(p)["models"];
  ASSERT_EQ(answer.size(), 2000u);
  EXPECT_EQ(answer[0], (json{{"id", "m0"}, {"name", "Model zero"}, {"vision", true}, {"reasoning", false}}));
  EXPECT_EQ(answer[1],
            (json{{"id", std::string(200, 'm')}, {"name", nullptr}, {"vision", false}, {"reasoning", false}}));
  EXPECT_EQ(answer[2]["id"], "m1");
  EXPECT_EQ(answer[1999]["id"], "m1998");
}

TEST_F(ProvidersCommands, ACorruptFileIsSetAsideWithoutLosingOtherKeys) {
  set_keys({{"a", "key-a"}, {"b", "key-b"}});
  // The first record is good, but the second lacks required members, and that is enough for the
  // whole file to be set aside.
  write_file(file(), R"([{"id": "a", "name": "A", "format": "openai", "baseUrl": "https://a"}, {"id": "b"}])");
  saved(provider("c"), "key-c");
  EXPECT_EQ(keys(), (std::map<std::string, std::string>{{"a", "key-a"}, {"b", "key-b"}, {"c", "key-c"}}));
  // Only the provider just saved is in the new file; a and b are gone from the list although their
  // keys remain.
  EXPECT_EQ(list().size(), 1u);
  // The next saves read a good file again, which still says nothing about the others.
  saved(provider("c"));
  saved(provider("c", "C"));
  EXPECT_EQ(keys(), (std::map<std::string, std::string>{{"a", "key-a"}, {"b", "key-b"}, {"c", "key-c"}}));
  int set_aside = 0;
  for (const auto& entry : fs::directory_iterator(m_dir.path()))
    set_aside += entry.path().filename().string().starts_with("providers.json.broken-");
  // The later saves found a readable file, so just the first one may have set anything aside.
  EXPECT_EQ(set_aside, 1);

  // The same for a delete: only the deleted id's key goes.
  write_file(file(), "not json");
  ASSERT_TRUE(m_app.call("provider_delete", json{{"id", "b"}}).ok);
  EXPECT_EQ(keys(), (std::map<std::string, std::string>{{"a", "key-a"}, {"c", "key-c"}}));
}

TEST_F(ProvidersCommands, DeleteRemovesTheProviderAndItsKeyOnly) {
  saved(provider("a"), "key-a");
  saved(provider("b"), "key-b");
  auto answer = m_app.call("provider_delete", json{{"id", "a"}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, nullptr);
  EXPECT_EQ(keys(), (std::map<std::string, std::string>{{"b", "key-b"}}));

  // An unknown id: the file stays as it was, the keys of other ids too; a key without a provider
  // goes when its own id is deleted.
  set_keys({{"b", "key-b"}, {"orphan", "key-o"}});
  const std::string before = read_file(file());
  // The time is compared as well, because equal contents alone would not show that the file was
  // left unwritten.
  const auto written = fs::last_write_time(file());
  answer = m_app.call("provider_delete", json{{"id", "nobody"}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, nullptr);
  EXPECT_EQ(read_file(file()), before);
  EXPECT_EQ(fs::last_write_time(file()), written);
  EXPECT_EQ(keys(), (std::map<std::string, std::string>{{"b", "key-b"}, {"orphan", "key-o"}}));
  ASSERT_TRUE(m_app.call("provider_delete", json{{"id", "orphan"}}).ok);
  EXPECT_EQ(keys(), (std::map<std::string, std::string>{{"b", "key-b"}}));
}

TEST_F(ProvidersCommands, AKeptKeyStaysWithItsSchemeHostAndPort) {
  const std::string needed = "Ключ нужно ввести заново для нового адреса";
  struct Case {
    std::string base;
    std::optional<json> key;
    std::optional<std::string> error;  // none: saved
    std::map<std::string, std::string> keys;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"https://other.example/v1", std::nullopt, needed, {{"p", "old-key-1"}}},
           {"https://p.example:8443/v1", std::nullopt, needed, {{"p", "old-key-1"}}},
           {"http://127.0.0.1:8080/v1", nullptr, needed, {{"p", "old-key-1"}}},
           {"https://other.example/v1", "new-key-2", std::nullopt, {{"p", "new-key-2"}}},
           {"https://other.example/v1", "  ", std::nullopt, {}},
           {"https://P.example:443/v2/", std::nullopt, std::nullopt, {{"p", "old-key-1"}}},
       }) {
    // Puts the provider back before each row. Giving the key again is what allows the return to
    // p.example after a row that moved the address.
    saved(provider("p"), "old-key-1");
    const std::string before = read_file(file());
    auto answer = save(provider("p", "P", c.base), c.key);
    if (c.error) {
      EXPECT_FALSE(answer.ok) << c.base;
      EXPECT_EQ(answer.value, *c.error) << c.base;
      EXPECT_EQ(read_file(file()), before) << c.base;
    } else {
      EXPECT_TRUE(answer.ok) << c.base << answer.value;
    }
    EXPECT_EQ(keys(), c.keys) << c.base;
  }

  // A key kept for a provider the file does not hold has no address to stay with.
  fs::remove(file());
  set_keys({{"p", "old-key-1"}});
  auto answer = save(provider("p"));
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, needed);
  // q has no kept key, so there is nothing to enter again and the save goes through.
  EXPECT_EQ(saved(provider("q"))["hasKey"], false);
}

TEST_F(ProvidersCommands, CredentialFailuresAreReportedNotHidden) {
  // The provider is written before its key, so a failed key write leaves the provider in the file,
  // and the message has to report both halves.
  m_secrets->fail_writes("нет связки ключей");
  auto answer = save(provider("p"), "new-key-1");
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "провайдер сохранён, а ключ — нет: не удалось сохранить velmo-test: нет связки ключей");
  m_secrets->fail_writes(std::nullopt);
  EXPECT_EQ(list()[0]["id"], "p");

  // Unreadable keys make the list fail; it must not come back with the providers shown as having
  // no key.
  m_secrets->fail_reads("заперто");
  answer = m_app.call("providers_list");
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "не удалось прочитать velmo-test: заперто");
  answer = m_app.call("provider_delete", json{{"id", "p"}});
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "не удалось прочитать velmo-test: заперто");
  m_secrets->fail_reads(std::nullopt);
  // The delete reported an error about the keys, yet the provider itself has already left the
  // file.
  EXPECT_EQ(list(), json::array());

  // A store that cannot be read is an error too, and nothing is saved over it.
  fs::remove(file());
  // A folder with the file's name gives a read error that is different from a missing file, which
  // would just list as empty.
  fs::create_directory(file());
  answer = m_app.call("providers_list");
  ASSERT_FALSE(answer.ok);
  // rfind from position 0 matches only at the start, so the system's own reason after the prefix
  // may vary.
  EXPECT_EQ(answer.value.get<std::string>().rfind("не удалось прочитать providers.json: ", 0), 0u) << answer.value;
  EXPECT_FALSE(save(provider("q")).ok);
}

}  // namespace
}  // namespace velmo
