// The credentials record over the in-memory store: its stored form, the write-only-on-change
// rule, the legacy file's move, and that stored data never disappears silently.
#include "credentials/credentials.hpp"

#include "credentials/memory_secret_store.hpp"
#include "storage/storage.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <functional>
#include <thread>

namespace velmo {
namespace {

using testing::TempDir;
using nlohmann::json;

// Each test starts with an empty in-memory store and its own temporary folder. The members are
// built in the order they are declared, and the record takes both the folder's path and the store,
// so it has to come last. The test keeps its own pointer to the store to script failures and to
// look at the stored bytes directly.
class CredentialsTest : public ::testing::Test {
 protected:
  // The name comes back in the expected error texts and as the prefix of the set-aside copies.
  std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>("test-item");
  TempDir dir;
  Credentials credentials{dir.path(), store};
  std::filesystem::path legacy() const { return dir.path() / ".credentials.json"; }
};

VelmoLogin login(std::string token, std::optional<json> user = std::nullopt) { return {std::move(token), std::move(user)}; }

TEST(SecretsJson, WritesCompactJsonInFixedMemberOrder) {
  struct Case {
    Secrets secrets;
    std::string bytes;
  };
  // An absent login or telegram token leaves its member out, while providers is written even when
  // empty. In the last case the keys come out sorted by byte value, so "Beta" (B is 66) stands
  // before "alpha" (a is 97), and id before name although the profile was built the other way
  // round.
  const Case cases[] = {
      {Secrets{}, R"({"providers":{}})"},
      {Secrets{login("tok"), {}, std::nullopt}, R"({"velmo":{"token":"tok","user":null},"providers":{}})"},
      {Secrets{login("tok", json{{"name", "Аня"}, {"id", 7}}), {{"zeta", "z"}, {"Beta", "B"}, {"alpha", "a"}}, "bot:1"},
       R"({"velmo":{"token":"tok","user":{"id":7,"name":"Аня"}},"providers":{"Beta":"B","alpha":"a","zeta":"z"},"telegram":"bot:1"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(secrets_to_json(c.secrets), c.bytes);
    EXPECT_EQ(secrets_from_json(c.bytes), c.secrets) << c.bytes;
  }
}

TEST(SecretsJson, ReadsTolerantlyButRejectsBrokenRecords) {
  struct Case {
    const char* text;
    std::optional<Secrets> expected;
  };
  const Secrets with_token{login("t"), {}, std::nullopt};
  // Null stands for absent in velmo, telegram and user, but not in providers. A repeated key
  // inside providers or the profile takes the last value, while a repeated telegram or token
  // spoils the whole record. Text after the object, a byte order mark and invalid UTF-8 spoil it
  // too.
  const Case cases[] = {
      {" \t\r\n{\"telegram\":\"x\",\"extra\":[1],\"providers\":{\"b\":\"2\",\"a\":\"1\"}}\n",
       Secrets{std::nullopt, {{"a", "1"}, {"b", "2"}}, "x"}},
      {R"({"velmo":null,"telegram":null})", Secrets{}},
      {R"({"velmo":{"user":null,"token":"t","more":1}})", with_token},
      {R"({"velmo":{"token":"t"}})", with_token},
      {R"({"providers":{"a":"1","a":"2"}})", Secrets{std::nullopt, {{"a", "2"}}, std::nullopt}},
      {R"({"velmo":{"token":"t","user":{"n":1,"n":2}}})", Secrets{login("t", json{{"n", 2}}), {}, std::nullopt}},
      {R"({})", Secrets{}},
      {R"({"velmo":{"user":{}}})", std::nullopt},
      {R"({"velmo":{"token":5}})", std::nullopt},
      {R"({"velmo":"t"})", std::nullopt},
      {R"({"providers":null})", std::nullopt},
      {R"({"providers":{"a":1}})", std::nullopt},
      {R"({"providers":[]})", std::nullopt},
      {R"({"telegram":7})", std::nullopt},
      {R"({"telegram":"a","telegram":"b"})", std::nullopt},
      {R"({"velmo":{"token":"a","token":"b"}})", std::nullopt},
      {R"({"providers":{}} x)", std::nullopt},
      {R"({"providers":{}}{})", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
      {"{\"telegram\":\"\xFF\"}", std::nullopt},
      {R"([])", std::nullopt},
      {"", std::nullopt},
      {R"({"providers":{})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(secrets_from_json(c.text), c.expected) << c.text;
  // The 20,000 brackets on each side balance, so the text is well formed and only its nesting
  // depth can be the ground for refusal.
  std::string deep_profile = std::string(20'000, '[') + std::string(20'000, ']');
  EXPECT_EQ(secrets_from_json(R"({"velmo":{"token":"t","user":)" + deep_profile + "}}"), std::nullopt);
}

TEST(SecretsJson, EqualityFollowsTheProfileStructure) {
  EXPECT_EQ(login("t", json::parse(R"({"a":1,"b":[1,2]})")), login("t", json::parse(R"({"b":[1,2],"a":1})")));
  EXPECT_NE(login("t", json::object()), login("t"));
  // A profile that holds null is a value, so it differs from no profile at all; a null read from
  // stored text becomes the latter.
  EXPECT_NE(login("t", json(nullptr)), login("t"));
  EXPECT_NE(login("t"), login("u"));
}

TEST_F(CredentialsTest, NothingStoredReadsEmptyAndCreatesNothing) {
  EXPECT_EQ(credentials_login(credentials), std::nullopt);
  EXPECT_EQ(credentials_provider_keys(credentials), (std::map<std::string, std::string>{}));
  EXPECT_TRUE(credentials_set_login(credentials, std::nullopt));
  EXPECT_TRUE(credentials_set_telegram_token(credentials, std::nullopt));
  EXPECT_EQ(store->item(), std::nullopt);
  EXPECT_EQ(store->write_count(), 0);
  EXPECT_FALSE(std::filesystem::exists(legacy()));
}

TEST_F(CredentialsTest, WritesOnlyWhenTheRecordChanges) {
  ASSERT_TRUE(credentials_set_login(credentials, login("tok", json{{"name", "A"}})));
  ASSERT_TRUE(credentials_set_login(credentials, login("tok", json{{"name", "A"}})));
  EXPECT_EQ(store->write_count(), 1);
  EXPECT_EQ(store->item(), R"({"velmo":{"token":"tok","user":{"name":"A"}},"providers":{}})");

  // Only the profile differs here, and that alone is enough for a second write.
  ASSERT_TRUE(credentials_set_login(credentials, login("tok", json{{"name", "B"}})));
  EXPECT_EQ(store->write_count(), 2);
  ASSERT_TRUE(credentials_set_telegram_token(credentials, "bot"));
  ASSERT_TRUE(credentials_set_telegram_token(credentials, "bot"));
  EXPECT_EQ(store->write_count(), 3);

  ASSERT_TRUE(credentials_set_login(credentials, std::nullopt));
  EXPECT_EQ(store->item(), R"({"providers":{},"telegram":"bot"})");
  EXPECT_EQ(credentials_login(credentials), std::nullopt);
}

TEST_F(CredentialsTest, AbsentProfileIsStoredAsNullAndReadsBackAbsent) {
  ASSERT_TRUE(credentials_set_login(credentials, login("tok")));
  EXPECT_EQ(store->item(), R"({"velmo":{"token":"tok","user":null},"providers":{}})");
  EXPECT_EQ(credentials_login(credentials), login("tok"));
}

TEST_F(CredentialsTest, RewriteSortsProvidersAndDropsUnknownMembers) {
  // Planted straight in the store, with keys out of order and a member the record does not know.
  // The next change rewrites the whole item in the fixed form, so extra is lost for good; no copy
  // is set aside, because such a record still parses.
  store->set_item(R"({"extra":{"k":1},"providers":{"z":"1","a":"2"}})");
  ASSERT_TRUE(credentials_set_telegram_token(credentials, "bot"));
  EXPECT_EQ(store->item(), R"({"providers":{"a":"2","z":"1"},"telegram":"bot"})");
  EXPECT_TRUE(store->aside_items().empty());
}

TEST_F(CredentialsTest, LegacyFileIsMovedIntoTheStoreThenRemoved) {
  testing::write_file(legacy(), "{\n  \"telegram\": null,\n  \"providers\": {\"openai\": \"sk-1\"},\n"
                                "  \"velmo\": {\"token\": \"tok\", \"user\": {\"id\": 1}},\n  \"old\": true\n}\n");
  // A plain read is enough to start the move.
  EXPECT_EQ(credentials_login(credentials), login("tok", json{{"id", 1}}));
  EXPECT_FALSE(std::filesystem::exists(legacy()));
  EXPECT_EQ(store->item(), R"({"velmo":{"token":"tok","user":{"id":1}},"providers":{"openai":"sk-1"}})");
  EXPECT_EQ(credentials_provider_keys(credentials), (std::map<std::string, std::string>{{"openai", "sk-1"}}));
  EXPECT_EQ(store->write_count(), 1);
}

TEST_F(CredentialsTest, LegacyFileStaysWhenTheStoreRefusesTheMove) {
  testing::write_file(legacy(), R"({"telegram":"bot"})");
  store->fail_writes("нет службы");
  // The file holds no provider keys, so the empty map is its true content: a failed move does not
  // make the read fail.
  EXPECT_EQ(credentials_provider_keys(credentials), (std::map<std::string, std::string>{}));
  EXPECT_TRUE(std::filesystem::exists(legacy()));
  EXPECT_EQ(credentials_set_login(credentials, login("tok")), fail("не удалось сохранить test-item: нет службы"));
  EXPECT_TRUE(std::filesystem::exists(legacy()));

  store->fail_writes(std::nullopt);
  // One call now carries over the file's telegram token and adds the login, and the file goes only
  // once the store has accepted the write.
  ASSERT_TRUE(credentials_set_login(credentials, login("tok")));
  EXPECT_FALSE(std::filesystem::exists(legacy()));
  EXPECT_EQ(store->item(), R"({"velmo":{"token":"tok","user":null},"providers":{},"telegram":"bot"})");
}

TEST_F(CredentialsTest, UnparsableLegacyFileIsSetAsideAndReadsEmpty) {
  for (const char* text : {R"({"velmo":{"user":1}})", R"({"providers":null})", "not json"}) {
    testing::write_file(legacy(), text);
    EXPECT_EQ(credentials_login(credentials), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(legacy()));
    int broken = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (entry.path().filename().string().starts_with(".credentials.json.broken-")) ++broken;
    }
    // The folder is shared by all three rounds, so earlier set-aside files may still be there and
    // the count is a lower bound.
    EXPECT_GE(broken, 1) << text;
  }
  EXPECT_EQ(store->item(), std::nullopt);
}

// A folder, or a link that would bring another file's secrets in and then be removed.
TEST_F(CredentialsTest, UnreadableLegacyFileFailsEveryOperationButLogin) {
  const std::filesystem::path elsewhere = dir.path() / "elsewhere.json";
  testing::write_file(elsewhere, R"({"telegram":"bot"})");
  struct Case {
    std::function<void()> plant;
    std::string reason;
  } cases[] = {
      {[&] { std::filesystem::create_directory(legacy()); },
       io_error_text(std::error_code(EISDIR, std::system_category()))},
      {[&] { std::filesystem::create_symlink(elsewhere, legacy()); }, "символическая ссылка вместо файла"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // Clears the previous round's folder or link; remove acts on a link itself, never on its
    // target.
    std::filesystem::remove(legacy());
    c.plant();
    const std::string message = "не удалось прочитать .credentials.json: " + c.reason;
    // The login has no way to carry a reason, so a failed read looks the same as no login.
    EXPECT_EQ(credentials_login(credentials), std::nullopt);
    EXPECT_EQ(credentials_provider_keys(credentials), fail(message));
    EXPECT_EQ(credentials_set_login(credentials, login("tok")), fail(message));
    EXPECT_EQ(credentials_set_telegram_token(credentials, "bot"), fail(message));
    EXPECT_EQ(store->write_count(), 0);
    // symlink_status looks at the link itself, so this proves the planted entry was left in place.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(legacy())));
  }
  EXPECT_EQ(testing::read_file(elsewhere), R"({"telegram":"bot"})");
}

TEST_F(CredentialsTest, StoreReadFailureWritesNothing) {
  // An item worth losing: a change replaces the whole record, so writing without having read it
  // would drop key a.
  store->set_item(R"({"providers":{"a":"1"}})");
  store->fail_reads("шина недоступна");
  EXPECT_EQ(credentials_set_telegram_token(credentials, "bot"), fail("не удалось прочитать test-item: шина недоступна"));
  EXPECT_EQ(credentials_provider_keys(credentials), fail("не удалось прочитать test-item: шина недоступна"));
  EXPECT_EQ(credentials_login(credentials), std::nullopt);
  EXPECT_EQ(store->write_count(), 0);
}

TEST_F(CredentialsTest, UnparsableStoredDataIsCopiedAsideBeforeItIsOverwritten) {
  // Valid JSON, but velmo appears twice, so the record is refused. The token inside serves the
  // later check on the notice, which must not repeat stored secrets.
  const std::string damaged = R"({"velmo":{"token":"secret-token"},"velmo":null})";
  store->set_item(damaged);
  EXPECT_EQ(credentials_provider_keys(credentials), (std::map<std::string, std::string>{}));
  EXPECT_TRUE(credentials_set_login(credentials, std::nullopt)); // no change: nothing is written
  EXPECT_EQ(store->item(), damaged);

  store->fail_writes("отказ");
  // With writes refused, neither the copy nor the new record gets through, and the damaged text
  // has to survive as it was.
  EXPECT_EQ(credentials_set_telegram_token(credentials, "bot"), fail("не удалось сохранить test-item: отказ"));
  EXPECT_EQ(store->item(), damaged);
  EXPECT_TRUE(store->aside_items().empty());

  store->fail_writes(std::nullopt);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(credentials_set_telegram_token(credentials, "bot"));
  std::string notice = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(store->item(), R"({"providers":{},"telegram":"bot"})");
  auto aside = store->aside_items();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(aside.begin()->first.starts_with("test-item.broken-")) << aside.begin()->first;
  EXPECT_EQ(aside.begin()->second, damaged);
  EXPECT_NE(notice.find(aside.begin()->first), std::string::npos) << notice;
  EXPECT_EQ(notice.find("secret-token"), std::string::npos);

  ASSERT_TRUE(credentials_set_telegram_token(credentials, "bot2"));
  EXPECT_EQ(store->aside_items().size(), 1u); // parsable data is simply replaced
}

TEST_F(CredentialsTest, ConcurrentChangesOfDifferentMembersLoseNothing) {
  // Each change reads, alters and writes the whole record. Unless those steps are held together,
  // one thread could write back the other's older member, and the final item could lack tok-49 or
  // bot-49.
  auto worker = [&](int which) {
    for (int i = 0; i < 50; ++i) {
      Status done = which == 0 ? credentials_set_login(credentials, login("tok-" + std::to_string(i)))
                               : credentials_set_telegram_token(credentials, "bot-" + std::to_string(i));
      ASSERT_TRUE(done);
    }
  };
  std::jthread a(worker, 0), b(worker, 1);
  // The joins must come before the check, since the threads' own destructors would wait only at
  // the end of the test.
  a.join();
  b.join();
  EXPECT_EQ(store->item(), R"({"velmo":{"token":"tok-49","user":null},"providers":{},"telegram":"bot-49"})");
}

} // namespace
} // namespace velmo
