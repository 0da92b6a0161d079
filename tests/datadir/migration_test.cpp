// The start-up migration from a fixture of the older layout.
#include "datadir/migration.hpp"

#include "credentials/credentials.hpp"
#include "credentials/memory_secret_store.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <fmt/format.h>

namespace velmo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using velmo::testing::read_file;
using velmo::testing::ScopedEnv;
using velmo::testing::TempDir;
using velmo::testing::write_file;

// Long enough to be taken over; the 19-byte one further down is turned away.
constexpr const char* kToken = "tok-0123456789abcdefgh";  // 22 bytes

// Both layouts sit inside one temporary folder, and their paths are built from it, so m_dir must
// stay the first member. The credentials record works on the new data folder over an in-memory
// store, which the tests use to refuse writes and count them.
class Migration : public ::testing::Test {
 protected:
  Migration() {
    fs::create_directories(m_home.data_dir);
    fs::create_directories(m_older.data_dir);
  }

  // Runs the migration and returns what it wrote to standard error.
  std::string migrate(const LegacyChatImportFactory& chats = {}) {
    ::testing::internal::CaptureStderr();
    // Only one capture of standard error can be open at a time, so a test must not start its own
    // around this call.
    migrate_data_dir(m_home, m_older, m_credentials, chats);
    return ::testing::internal::GetCapturedStderr();
  }

  fs::path old(const std::string& name) const { return m_older.data_dir / name; }
  fs::path data(const std::string& name) const { return m_home.data_dir / name; }

  // Holds what must move along with what must not: an unknown session member, an empty key, a
  // subfolder and a link.
  void write_full_layout() {
    write_file(old("settings.json"), R"({"zoom": 1.2})");
    ::chmod(old("settings.json").c_str(), 0640);
    write_file(old("providers.json"), "[]");
    write_file(old("session.json"), fmt::format(R"({{"user": {{"name": "Ann"}}, "token": "{}", "extra": 1}})", kToken));
    write_file(old("provider-keys.json"), R"({"openai": "sk-1", "empty": ""})");
    fs::create_directories(old("attachments/sub"));
    write_file(old("attachments/a.png"), "png");
    fs::create_symlink(old("attachments/a.png"), old("attachments/link.png"));
  }

  TempDir m_dir;
  VelmoHome m_home{m_dir / "home/.velmo", m_dir / "home", false};
  // The data and configuration folders are one and the same, as older_layout gives them.
  OlderLayout m_older{m_dir / "xdg/app.velmo.desktop", m_dir / "xdg/app.velmo.desktop"};
  std::shared_ptr<MemorySecretStore> m_store = std::make_shared<MemorySecretStore>();
  Credentials m_credentials{m_home.data_dir, m_store};
};

TEST_F(Migration, MovesEveryItemOnceAndSaysSo) {
  write_full_layout();
  // The secrets are listed like the rest, although their files are deleted instead of renamed.
  EXPECT_EQ(migrate(), "перенесено в " + m_home.data_dir.string() +
                           ": settings.json, providers.json, session.json, provider-keys.json, attachments\n");

  EXPECT_EQ(read_file(data("settings.json")), R"({"zoom": 1.2})");
  struct stat st {};
  ASSERT_EQ(::stat(data("settings.json").c_str(), &st), 0);
  // The file's own mode, set when the layout was written, has to come along.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(fs::exists(old("settings.json.moved")));
  EXPECT_TRUE(fs::exists(old("providers.json.moved")));

  EXPECT_FALSE(fs::exists(old("session.json")));
  // Once in the store, the secrets leave no plain copy behind, not even a .moved one.
  EXPECT_FALSE(fs::exists(old("session.json.moved")));
  auto login = credentials_login(m_credentials);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->token, kToken);
  EXPECT_EQ(login->user, json::parse(R"({"name": "Ann"})"));
  EXPECT_FALSE(fs::exists(old("provider-keys.json")));
  EXPECT_EQ(*credentials_provider_keys(m_credentials), (std::map<std::string, std::string>{{"openai", "sk-1"}}));

  EXPECT_EQ(read_file(data("attachments/a.png")), "png");
  EXPECT_FALSE(fs::exists(data("attachments/sub")));
  // The link's target has just been renamed away with its folder, so a plain exists would say
  // false even for a copied link; symlink_status looks at the link itself.
  EXPECT_FALSE(fs::exists(fs::symlink_status(data("attachments/link.png"))));
  EXPECT_TRUE(fs::exists(old("attachments.moved/a.png")));

  // A second run finds nothing left to move and stays silent.
  EXPECT_EQ(migrate(), "");
}

// A link among the older items, or in the data directory's place for one, is not followed: a
// linked attachments folder would copy whatever it leads to (a key folder, say) into the files
// the window may show.
TEST_F(Migration, LinksAreNotFollowedOnEitherSide) {
  fs::create_directories(m_dir / "keys");
  write_file(m_dir / "keys/id_ed25519", "secret");
  fs::create_directory_symlink(m_dir / "keys", old("attachments"));
  write_file(m_dir / "settings-elsewhere.json", R"({"zoom": 1.5})");
  fs::create_symlink(m_dir / "settings-elsewhere.json", old("settings.json"));
  write_file(m_dir / "session-elsewhere.json", fmt::format(R"({{"token": "{}"}})", kToken));
  fs::create_symlink(m_dir / "session-elsewhere.json", old("session.json"));
  fs::create_symlink(m_dir / "keys/id_ed25519", old("provider-keys.json"));
  write_file(old("providers.json"), "[]");
  // A dangling link still counts as a taken target; writing through it would create the file
  // "nowhere", which is checked below.
  fs::create_symlink(m_dir / "nowhere", data("providers.json"));

  EXPECT_EQ(migrate(), "");
  EXPECT_FALSE(fs::exists(data("attachments")));
  EXPECT_FALSE(fs::exists(data("settings.json")));
  EXPECT_FALSE(fs::exists(m_dir / "nowhere")) << "nothing is written through a link in the data directory";
  for (const char* name : {"attachments", "settings.json", "session.json", "provider-keys.json"})
    EXPECT_TRUE(fs::is_symlink(old(name))) << name;
  EXPECT_EQ(credentials_login(m_credentials), std::nullopt);
  EXPECT_EQ(m_store->write_count(), 0);

  // The data directory's attachments folder as a link to a folder the window does not show.
  fs::remove(old("attachments"));
  fs::create_directories(old("attachments"));
  write_file(old("attachments/a.png"), "png");
  fs::create_directories(m_dir / "elsewhere");
  fs::create_directory_symlink(m_dir / "elsewhere", data("attachments"));
  // Unlike the links in the older layout, which are passed over silently, this one is reported.
  EXPECT_EQ(migrate(), "перенос вложений: " + data("attachments").string() + ": это символьная ссылка, а не папка\n");
  EXPECT_TRUE(fs::is_empty(m_dir / "elsewhere"));
  EXPECT_TRUE(fs::exists(old("attachments/a.png")));
}

TEST_F(Migration, VelmoHomeLeavesTheOlderLayoutUntouched) {
  write_full_layout();
  // The layout is the one the first test moves in full, so this flag alone holds the migration
  // back.
  m_home.from_velmo_home = true;
  EXPECT_EQ(migrate(), "");
  for (const char* name :
       {"settings.json", "providers.json", "session.json", "provider-keys.json", "attachments/a.png"})
    EXPECT_TRUE(fs::exists(old(name))) << name;
  EXPECT_FALSE(fs::exists(data("settings.json")));
  EXPECT_EQ(m_store->write_count(), 0);
}

TEST_F(Migration, ItemsWhoseTargetIsTakenStayWhereTheyAre) {
  write_file(old("settings.json"), "old");
  write_file(data("settings.json"), "new");
  fs::create_directories(old("attachments"));
  write_file(old("attachments/a.png"), "png");
  fs::create_directories(data("attachments"));
  // One empty hidden file is enough to make the folder count as taken.
  write_file(data("attachments/.hidden"), "");
  write_file(old("session.json"), fmt::format(R"({{"token": "{}"}})", kToken));
  // A login already stored wins over the older session, whose file then stays.
  ASSERT_TRUE(credentials_set_login(m_credentials, VelmoLogin{"stored-token-0123456789", std::nullopt}));

  EXPECT_EQ(migrate(), "");
  EXPECT_EQ(read_file(data("settings.json")), "new");
  EXPECT_EQ(read_file(old("settings.json")), "old");
  EXPECT_TRUE(fs::exists(old("attachments/a.png")));
  EXPECT_FALSE(fs::exists(data("attachments/a.png")));
  EXPECT_TRUE(fs::exists(old("session.json")));
  EXPECT_EQ(credentials_login(m_credentials)->token, "stored-token-0123456789");
}

// Only "does not exist" counts as a missing target; a target that cannot be examined keeps the
// item where it is and says why.
TEST_F(Migration, TargetThatCannotBeExaminedSkipsTheItem) {
  // remove works because the folder is still empty. With a plain file in its place, looking up
  // settings.json under it fails with "Not a directory" rather than "does not exist".
  fs::remove(m_home.data_dir);
  write_file(m_home.data_dir, "a file where the folder should be");
  write_file(old("settings.json"), "old");
  std::string said = migrate();
  EXPECT_EQ(said, "перенос " + old("settings.json").string() + ": Not a directory\n");
  EXPECT_EQ(read_file(old("settings.json")), "old");
}

TEST_F(Migration, SecretsThatCannotBeUsedAreRetiredSilently) {
  struct Case {
    std::string session;
    std::string keys;
  };
  const std::string deep = std::string(20'000, '[') + std::string(20'000, ']');
  // Each pair spoils both files in a different way: a token too short and keys in an array; a
  // token given twice, even with equal values, and a key that is not a string; no token and broken
  // JSON; and good values next to data nested 20,000 deep, which ruins the whole file.
  for (const auto& c : {Case{R"({"token": "tok-0123456789abcde"})", "[1]"},  // 19 bytes; not an object
                        Case{R"({"token": "tok-0123456789abcdefgh", "token": "tok-0123456789abcdefgh"})",  // twice
                             R"({"a": 1})"},
                        Case{R"({"user": {}})", "{"},
                        Case{fmt::format(R"({{"token": "{}", "user": {}}})", kToken, deep),  // nested too deep
                             R"({"a": "k", "b": )" + deep + "}"}}) {
    write_file(old("session.json"), c.session);
    write_file(old("provider-keys.json"), c.keys);
    EXPECT_EQ(migrate(), "перенесено в " + m_home.data_dir.string() + ": session.json, provider-keys.json\n")
        << c.session;
    // Nothing is deleted here, unlike after a successful store: the renamed file keeps the only
    // copy.
    EXPECT_EQ(read_file(old("session.json.moved")), c.session);
    EXPECT_EQ(read_file(old("provider-keys.json.moved")), c.keys);
    EXPECT_EQ(m_store->write_count(), 0);
    // Frees the plain .moved names, which the next round expects again.
    fs::remove(old("session.json.moved"));
    fs::remove(old("provider-keys.json.moved"));
  }
}

TEST_F(Migration, SecretsThatCannotBeStoredStay) {
  write_file(old("session.json"), fmt::format(R"({{"token": "{}"}})", kToken));
  write_file(old("provider-keys.json"), R"({"openai": "sk-1"})");
  // Both secrets are usable, so the store's refusal is the only thing in the way. Each gets its
  // own line, and the final summary is left out when nothing moved.
  m_store->fail_writes("хранилище недоступно");
  std::string said = migrate();
  EXPECT_THAT(said, HasSubstr("перенос сессии: не удалось сохранить"));
  EXPECT_THAT(said, HasSubstr("перенос ключей: не удалось сохранить"));
  EXPECT_THAT(said, ::testing::Not(HasSubstr("перенесено")));
  EXPECT_TRUE(fs::exists(old("session.json")));
  EXPECT_TRUE(fs::exists(old("provider-keys.json")));

  // Keys already stored: the key file is left alone, neither moved nor listed.
  m_store->fail_writes(std::nullopt);
  m_store->set_item(R"({"providers":{"anthropic":"sk-2"}})");
  // Writes are allowed again, so the session would now move and be reported; without it the
  // silence speaks for the key file alone.
  fs::remove(old("session.json"));
  EXPECT_EQ(migrate(), "");
  EXPECT_TRUE(fs::exists(old("provider-keys.json")));
}

TEST(OlderLayout, IsTheApplicationFolderUnderTheXdgDataHome) {
  std::optional<fs::path> home = fs::path("/home/u");
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/data");
    EXPECT_EQ(older_layout("app.id", home)->data_dir, fs::path("/data/app.id"));
    EXPECT_EQ(older_layout("app.id", std::nullopt)->config_dir, fs::path("/data/app.id"));
  }
  for (const char* ignored : {"", "relative/share"}) {
    // An empty or relative value counts as not set.
    ScopedEnv xdg("XDG_DATA_HOME", ignored);
    EXPECT_EQ(older_layout("app.id", home)->config_dir, fs::path("/home/u/.local/share/app.id"));
  }
  ScopedEnv xdg("XDG_DATA_HOME", nullptr);
  EXPECT_EQ(older_layout("app.id", std::nullopt), std::nullopt);
}

TEST(RelocatedAttachment, OnlyPathsDirectlyInTheOlderFolderMove) {
  fs::path from = "/x/app/attachments";
  fs::path to = "/h/.velmo/attachments";
  EXPECT_EQ(relocated_attachment("/x/app/attachments/a.png", from, to), fs::path("/h/.velmo/attachments/a.png"));
  // The path is compared in normal form, so // and /./ do not matter.
  EXPECT_EQ(relocated_attachment("/x/app//attachments/./a.png", from, to), fs::path("/h/.velmo/attachments/a.png"));
  // Subfolders are not copied by the migration, so a path into one has no new place.
  EXPECT_EQ(relocated_attachment("/x/app/attachments/sub/a.png", from, to), std::nullopt);
  // Textually inside the folder, but it names /x/app.
  EXPECT_EQ(relocated_attachment("/x/app/attachments/..", from, to), std::nullopt);
  EXPECT_EQ(relocated_attachment("/elsewhere/a.png", from, to), std::nullopt);
}

// Records what the chat store was asked to do.
struct ImportLog {
  std::vector<std::string> opened;
  std::vector<std::string> imported;
  std::vector<std::optional<fs::path>> relocated;
  bool dropped = false;
};

class FakeImport : public LegacyChatImport {
 public:
  explicit FakeImport(ImportLog& log) : m_log(log) {}
  ~FakeImport() override { m_log.dropped = true; }
  Result<Outcome> import(const fs::path& file, const Relocate& relocate) override {
    std::string name = file.filename().string();
    m_log.imported.push_back(name);
    // Two steps up from chats/c1.json is the older data folder, so this asks where an attachment
    // there now lives. No such picture needs to exist.
    m_log.relocated.push_back(relocate(file.parent_path().parent_path() / "attachments" / "pic.png"));
    // The file name picks the outcome, one for each way an import can end here: unreadable,
    // failed, saved.
    if (name == "bad.json") return Outcome::unreadable;
    if (name == "full.json") return fail("диск заполнен");
    return Outcome::saved;
  }

 private:
  ImportLog& m_log;
};

TEST_F(Migration, ChatsAreHandedToTheChatStoreThenRetired) {
  fs::create_directories(old("chats"));
  for (const char* name : {"c1.json", "bad.json", "full.json", "index.json", "c2.jsonl", "notes.txt"})
    write_file(old("chats") / name, "{}");
  // Its target does not exist. The link is reported as unreadable but never handed to the
  // importer.
  fs::create_symlink(m_dir / "elsewhere.json", old("chats/linked.json"));
  ImportLog log;
  auto factory = [&](const fs::path& data_dir) {
    log.opened.push_back(data_dir.string());
    return std::make_unique<FakeImport>(log);
  };

  EXPECT_EQ(migrate(factory),
            "перенос чата bad.json: файл не читается — остаётся в прежней папке\n"
            "перенос чата full.json: диск заполнен\n"
            "перенос чата linked.json: файл не читается — остаётся в прежней папке\n"
            "перенесено в " +
                m_home.data_dir.string() + ": chats\n");
  EXPECT_EQ(log.opened, std::vector<std::string>{m_home.data_dir.string()});
  // index.json, c2.jsonl and notes.txt are left out, and the rest come sorted by name.
  EXPECT_EQ(log.imported, (std::vector<std::string>{"bad.json", "c1.json", "full.json"}));
  EXPECT_EQ(log.relocated.front(), data("attachments/pic.png"));
  EXPECT_TRUE(log.dropped);
  // The whole folder is renamed even though two imports failed, so their files stay under
  // chats.moved.
  EXPECT_TRUE(fs::exists(old("chats.moved/bad.json")));
}

TEST_F(Migration, ChatsStayWhenTheDataDirectoryHoldsChatsOrNoStoreIsGiven) {
  fs::create_directories(old("chats"));
  write_file(old("chats/c1.json"), "{}");
  EXPECT_EQ(migrate(), "");
  EXPECT_TRUE(fs::exists(old("chats/c1.json")));

  fs::create_directories(data("chats"));
  write_file(data("chats/index.json"), "{}");  // not a chat
  ImportLog log;
  auto factory = [&](const fs::path& data_dir) {
    log.opened.push_back(data_dir.string());
    return std::make_unique<FakeImport>(log);
  };
  // An empty .jsonl is already a chat, and the factory is then not even called.
  write_file(data("chats/Ab_1.jsonl"), "");
  EXPECT_EQ(migrate(factory), "");
  EXPECT_TRUE(log.opened.empty());
  EXPECT_TRUE(fs::exists(old("chats/c1.json")));
}

}  // namespace
}  // namespace velmo
