// The chat store on a temporary data directory: ids, the index against the chat files, get,
// save, delete and list, and the conversion of old single-file chats.
#include "localchats/local_chats.hpp"

#include "credentials/credentials.hpp"
#include "credentials/memory_secret_store.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sys/stat.h>

namespace velmo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velmo::testing::read_file;
using velmo::testing::TempDir;
using velmo::testing::write_file;

// Messages get the ids m0, m1 and so on by position, so two chats made for one id have matching
// message ids; the save tests rely on that to tell which reply is the agent's.
LocalChat make_chat(std::string id, std::int64_t updated = 1, std::vector<std::string> contents = {}) {
  LocalChat chat;
  chat.meta.id = std::move(id);
  chat.meta.title = "Чат " + chat.meta.id;
  chat.meta.createdAt = 1;
  chat.meta.updatedAt = updated;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    LocalMessage message;
    message.id = "m" + std::to_string(i);
    message.role = "user";
    message.content = contents[i];
    message.status = "done";
    chat.messages.push_back(std::move(message));
  }
  return chat;
}

std::vector<std::string> ids(const std::vector<LocalChatMeta>& list) {
  std::vector<std::string> out;
  for (const auto& meta : list) out.push_back(meta.id);
  return out;
}

class ChatStore : public ::testing::Test {
 protected:
  // The data folder lies one level below the temporary one. A test can thus check that nothing was
  // created, and can place files outside the store's folder.
  fs::path chats_dir() const { return m_dir.path() / "data/chats"; }
  fs::path index() const { return chats_dir() / "index.json"; }
  // Writes past the store, as another program would: the index is not told of the file.
  void write_chat_text(const std::string& id, const std::string& text) {
    fs::create_directories(chats_dir());
    write_file(chats_dir() / (id + ".jsonl"), text);
  }
  // A failed list is recorded as a failure and returned as empty, so a test that expects an empty
  // list does not pass on an error.
  std::vector<std::string> listed(const std::optional<std::string>& query = {}) {
    auto list = list_local_chats(*m_chats, query);
    EXPECT_TRUE(list) << list.error();
    return list ? ids(*list) : std::vector<std::string>{};
  }
  // Converts what the chats folder holds and returns what went to standard error.
  std::string start() {
    ::testing::internal::CaptureStderr();
    // The store is replaced by a new one on the same folder, so nothing it held in memory carries
    // over.
    m_chats = init_local_chats(m_dir.path() / "data");
    return ::testing::internal::GetCapturedStderr();
  }

  TempDir m_dir;
  std::shared_ptr<LocalChats> m_chats = init_local_chats(m_dir.path() / "data");
};

TEST_F(ChatStore, ChatIds) {
  // "index" is reserved in any letter case, which matters where the file system ignores case. The
  // length limit is 64: 64 passes and 65 fails.
  for (const std::string& bad : std::vector<std::string>{"index", "INDEX", "Index", "", "a/b", "a.b", std::string(65, 'a')}) {
    EXPECT_EQ(check_chat_id(bad), std::unexpected(std::string("недопустимый id чата"))) << bad;
    EXPECT_EQ(get_local_chat(*m_chats, bad).error(), "недопустимый id чата");
    EXPECT_EQ(delete_local_chat(*m_chats, bad).error(), "недопустимый id чата");
  }
  EXPECT_TRUE(check_chat_id("index2"));
  EXPECT_TRUE(check_chat_id(std::string(64, 'a')));
  // Neither building the store nor a refused id creates the chats folder.
  EXPECT_FALSE(fs::exists(chats_dir()));
}

TEST_F(ChatStore, ListBuildsTheIndexFromHandMadeFilesInOrder) {
  EXPECT_EQ(listed(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(index()));  // no chat files, no index

  write_chat_text("b", R"({"type":"meta","id":"b","updatedAt":5,"createdAt":1})" "\n");
  // The file's name beats the id in its meta: this chat is listed as "a", not "zzz".
  write_chat_text("a", R"({"type":"meta","id":"zzz","updatedAt":5,"createdAt":2})" "\n");
  write_chat_text("c", R"({"type":"meta","id":"c","updatedAt":1,"pinned":true})" "\n");
  write_chat_text("d", R"({"type":"meta","id":"d","updatedAt":5,"createdAt":1})" "\n");
  write_chat_text("index", R"({"type":"meta","id":"index"})" "\n");
  // Pinned chats come first, so c leads despite its updatedAt of 1. The others tie at 5; the later
  // createdAt puts a ahead, and b and d, equal in both, go by id. index.jsonl is passed over
  // because its id is reserved.
  EXPECT_EQ(listed(), (std::vector<std::string>{"c", "a", "b", "d"}));
  auto entries = parse_chats_index(read_file(index()));
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 4u);
  // The index is not kept in the list's order: there c comes first.
  EXPECT_EQ((*entries)[0].meta.id, "a");
  EXPECT_EQ((*entries)[0].stamp, file_stamp(chats_dir() / "a.jsonl"));
  struct stat st {};
  ASSERT_EQ(::stat(index().c_str(), &st), 0);
  // The index holds chat titles and so is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A file removed outside the program loses its entry; the last one leaves "[]".
  for (const char* id : {"a", "b", "c"}) fs::remove(chats_dir() / (std::string(id) + ".jsonl"));
  EXPECT_EQ(listed(), std::vector<std::string>{"d"});
  fs::remove(chats_dir() / "d.jsonl");
  EXPECT_EQ(listed(), std::vector<std::string>{});
  EXPECT_EQ(read_file(index()), "[]");
}

TEST_F(ChatStore, OnlyChangedFilesAreParsedAgain) {
  ASSERT_TRUE(save_local_chat(*m_chats, make_chat("a")));
  ASSERT_TRUE(save_local_chat(*m_chats, make_chat("b")));
  // An entry whose stamp still matches is trusted: a title that only the index holds survives.
  std::string text = read_file(index());
  std::string marked = text;
  // Changes the index and leaves a's file alone, so the stamp still matches and the entry is taken
  // without reading the file. b's new text has another size, so its stamp differs and the file is
  // parsed.
  marked.replace(marked.find("Чат a"), std::string("Чат a").size(), "from index");
  write_file(index(), marked);
  write_chat_text("b", R"({"type":"meta","id":"b","title":"edited outside"})" "\n");
  auto list = list_local_chats(*m_chats, {});
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  std::map<std::string, std::string> titles;
  for (const auto& meta : *list) titles[meta.id] = meta.title;
  EXPECT_EQ(titles["a"], "from index");
  EXPECT_EQ(titles["b"], "edited outside");

  // An index that does not parse is no error: it is rebuilt from the chat files and written again
  // as valid JSON.
  write_file(index(), "not json");
  EXPECT_EQ(listed().size(), 2u);
  EXPECT_TRUE(parse_chats_index(read_file(index())));
}

TEST_F(ChatStore, ABrokenChatFileIsNeitherReadNorOverwrittenButCanBeDeleted) {
  write_chat_text("x", "\n  \n\n");
  const std::string broken = "файл чата повреждён";
  EXPECT_EQ(get_local_chat(*m_chats, "x").error(), broken);
  // A save reads the stored chat first to merge with it. A file without one readable record gives
  // nothing to merge, so the save is refused and the bytes stay.
  EXPECT_EQ(save_local_chat(*m_chats, make_chat("x")).error(), broken);
  EXPECT_EQ(read_file(chats_dir() / "x.jsonl"), "\n  \n\n");
  EXPECT_EQ(listed(), std::vector<std::string>{});
  ASSERT_TRUE(delete_local_chat(*m_chats, "x"));
  EXPECT_FALSE(fs::exists(chats_dir() / "x.jsonl"));
  EXPECT_EQ(get_local_chat(*m_chats, "x").error(), "чат не найден — возможно, его удалили");
  EXPECT_TRUE(delete_local_chat(*m_chats, "never"));
}

TEST_F(ChatStore, ACutLastLineKeepsTheCompleteRecordsAndTheNextSaveRewritesTheFile) {
  LocalChat chat = make_chat("a", 1, {"one", "two"});
  ASSERT_TRUE(save_local_chat(*m_chats, chat));
  std::string text = read_file(chats_dir() / "a.jsonl");
  // The ten bytes taken off are the final feed and the end of the second message's record, so the
  // meta and the first message stay complete. One readable record is enough for the file to count
  // as a chat, and a save may then replace it.
  write_file(chats_dir() / "a.jsonl", text.substr(0, text.size() - 10));
  auto read = get_local_chat(*m_chats, "a");
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->messages.size(), 1u);
  EXPECT_EQ(read->messages[0].content, "one");
  ASSERT_TRUE(save_local_chat(*m_chats, chat));
  EXPECT_EQ(read_file(chats_dir() / "a.jsonl"), text);
}

// A linked chat file is not followed, and a chat with lines that cannot be read keeps the rest:
// each is reported once with the chat's id, however often the chats are listed, searched or read.
TEST_F(ChatStore, ProblemsWithAChatFileAreReportedOnceWithItsId) {
  LocalChat chat = make_chat("cut", 1, {"one", "two"});
  ASSERT_TRUE(save_local_chat(*m_chats, chat));
  std::string text = read_file(chats_dir() / "cut.jsonl");
  write_file(chats_dir() / "cut.jsonl", text.substr(0, text.size() - 10));
  write_file(m_dir.path() / "elsewhere.jsonl", text);
  // The link leads to a well-formed chat, so what stops it is being a link and not its contents.
  fs::create_symlink(m_dir.path() / "elsewhere.jsonl", chats_dir() / "linked.jsonl");

  ::testing::internal::CaptureStderr();
  // Nine calls run into these problems, yet the output below has to hold one line for each
  // problem.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(listed(), std::vector<std::string>{"cut"});
    EXPECT_EQ(listed("one"), std::vector<std::string>{"cut"});
    EXPECT_EQ(get_local_chat(*m_chats, "linked").error(),
              "не удалось прочитать чат: символическая ссылка вместо файла");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "чат cut: пропущено повреждённых строк: 1\n"
            "чат linked: файл не читается, пропущен: символическая ссылка вместо файла\n");

  // Changed and still bad, it is reported again.
  write_file(chats_dir() / "cut.jsonl", text + "{\"type\":\n");
  ::testing::internal::CaptureStderr();
  // The first list reports the changed file; the second finds it unchanged since and keeps quiet.
  listed();
  listed();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "чат cut: пропущено повреждённых строк: 1\n");
}

TEST_F(ChatStore, SaveKeepsWhatTheAgentOwns) {
  LocalChat stored = make_chat("a", 1, {"question", "agent's reply"});
  stored.meta.todos = json::array({{{"content", "step"}}});
  stored.meta.allow = {"Bash(ls)"};
  ASSERT_TRUE(save_local_chat(*m_chats, stored));

  LocalChat given = make_chat("a", 2, {"question edited", "stale reply"});
  given.meta.allow = {"Bash(rm)"};
  ASSERT_TRUE(save_local_chat(*m_chats, given));
  auto read = get_local_chat(*m_chats, "a");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->meta.todos, stored.meta.todos);
  EXPECT_EQ(read->meta.allow, given.meta.allow);
  EXPECT_EQ(read->messages[1].content, "stale reply");

  ASSERT_TRUE(save_local_chat(*m_chats, stored));
  given.meta.todos.reset();
  // The third argument names the agent's message. For "m1" the stored text wins over the stale
  // one, and the stored allow list wins over the given one, while the edit to m0 still goes
  // through.
  ASSERT_TRUE(save_local_chat(*m_chats, given, "m1"));
  read = get_local_chat(*m_chats, "a");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->meta.allow, stored.meta.allow);
  EXPECT_EQ(read->messages[0].content, "question edited");
  EXPECT_EQ(read->messages[1].content, "agent's reply");
  EXPECT_EQ(read->meta.todos, stored.meta.todos);

  // The reply is appended when the given chat does not hold it yet.
  LocalChat shorter = make_chat("a", 3, {"question"});
  // `shorter` ends at m0, so the stored m1 is put after it and two messages remain.
  ASSERT_TRUE(save_local_chat(*m_chats, shorter, "m1"));
  read = get_local_chat(*m_chats, "a");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->messages.size(), 2u);
  EXPECT_EQ(read->messages[1].content, "agent's reply");
}

TEST_F(ChatStore, DeleteRemovesOnlyAttachmentsNoOtherChatNames) {
  fs::create_directories(m_chats->attachments_dir);
  auto attach = [&](LocalChat& chat, const std::string& file) {
    write_file(m_chats->attachments_dir / file, "bytes");
    chat.messages[0].attachments.push_back({(m_chats->attachments_dir / file).string(), file, "", 5});
  };
  LocalChat a = make_chat("a", 1, {"x"}), b = make_chat("b", 1, {"y"});
  attach(a, "id1-own.txt");
  attach(a, "id2-shared.txt");
  attach(b, "id2-shared.txt");
  ASSERT_TRUE(save_local_chat(*m_chats, a));
  ASSERT_TRUE(save_local_chat(*m_chats, b));
  ASSERT_TRUE(delete_local_chat(*m_chats, "a"));
  EXPECT_FALSE(fs::exists(m_chats->attachments_dir / "id1-own.txt"));
  EXPECT_TRUE(fs::exists(m_chats->attachments_dir / "id2-shared.txt"));
  EXPECT_EQ(listed(), std::vector<std::string>{"b"});

  // Another chat that cannot be read: the chat goes, every attachment stays.
  LocalChat c = make_chat("c", 1, {"z"});
  attach(c, "id3-own.txt");
  ASSERT_TRUE(save_local_chat(*m_chats, c));
  // b's file turns into something that cannot be read while its index entry still matches it.
  fs::remove(chats_dir() / "b.jsonl");
  // A folder under the file's name cannot be read as a chat, so what b names is unknown and c's
  // own attachment has to stay.
  fs::create_directory(chats_dir() / "b.jsonl");
  auto entries = parse_chats_index(read_file(index()));
  ASSERT_TRUE(entries);
  for (auto& entry : *entries)
    if (entry.meta.id == "b") entry.stamp = file_stamp(chats_dir() / "b.jsonl");
  ASSERT_TRUE(save_chats_index({index(), true}, *entries));
  ASSERT_TRUE(delete_local_chat(*m_chats, "c"));
  EXPECT_FALSE(fs::exists(chats_dir() / "c.jsonl"));
  EXPECT_TRUE(fs::exists(m_chats->attachments_dir / "id3-own.txt"));
}

// The old contents of files that the agent's tools changed in the chat's turns go with the chat.
TEST_F(ChatStore, DeleteTakesTheChatsRecordOfTheAgentsChanges) {
  ASSERT_TRUE(save_local_chat(*m_chats, make_chat("a", 1, {"x"})));
  const fs::path record = chat_changes_path(m_dir.path() / "data", "a");
  const fs::path other = chat_changes_path(m_dir.path() / "data", "b");
  EXPECT_EQ(record, m_dir.path() / "data/agent-changes/a.jsonl");
  fs::create_directories(record.parent_path());
  write_file(record, "{\"before\":\"secret\"}\n");
  // The record of another chat must outlive the delete, even though no chat b was saved.
  write_file(other, "{}\n");
  ASSERT_TRUE(delete_local_chat(*m_chats, "a"));
  EXPECT_FALSE(fs::exists(record));
  EXPECT_TRUE(fs::exists(other));
}

TEST(ChatStoreDelete, AChatFileThatCannotBeReadKeepsTheAttachmentsItNames) {
  struct Case {
    const char* name;
    const char* file;  // the other chat's file in the chats folder
    std::string text;  // with {path} for the shared attachment's path
  };
  // The line breaks off after the path, so it does not parse as JSON although the path can still
  // be found in its bytes.
  const std::string cut_line =
      R"({"type":"message","id":"m0","role":"user","content":"","status":"done","attachments":[{"path":"{path}")";
  const std::string meta = R"({"type":"meta","id":"b","title":"b"})";
  const Case cases[] = {
      {"no line can be read", "b.jsonl", cut_line},
      {"the meta line reads, the line naming the file does not", "b.jsonl", meta + "\n" + cut_line + "\n"},
      {"an old-format chat that could not be converted", "b.json",
       R"({"id":"b","messages":[{"attachments":[{"path":"{path}")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto chats = init_local_chats(dir.path() / "data");
    fs::create_directories(chats->attachments_dir);
    const fs::path shared = chats->attachments_dir / "k3f9-shared.txt";
    const fs::path own = chats->attachments_dir / "k3fa-own.txt";
    write_file(shared, "bytes");
    write_file(own, "bytes");
    LocalChat a = make_chat("a", 1, {"x"});
    a.messages[0].attachments = {{shared.string(), "shared.txt", "", 5}, {own.string(), "own.txt", "", 5}};
    ASSERT_TRUE(save_local_chat(*chats, a));
    std::string text = c.text;
    // 6 is the length of "{path}"; each case's text has to contain it, or find() would return npos
    // and replace() would throw.
    text.replace(text.find("{path}"), 6, shared.string());
    write_file(chats->chats_dir / c.file, text);

    // Unlike the folder in the place of b.jsonl above, these files can be read as bytes. An
    // attachment whose path occurs there stays, and one that does not occur, `own`, is deleted.
    ASSERT_TRUE(delete_local_chat(*chats, "a"));
    EXPECT_TRUE(fs::exists(shared));
    EXPECT_FALSE(fs::exists(own));
  }
}

TEST_F(ChatStore, ALineOverTheCapIsLeftOutWithTheOtherLinesKept) {
  LocalChat chat = make_chat("a", 1, {"one", "two"});
  ASSERT_TRUE(save_local_chat(*m_chats, chat));
  std::string text = read_file(chats_dir() / "a.jsonl");
  std::size_t second = text.find('\n', text.find('\n') + 1) + 1;
  {
    // A message line one byte over 96 MiB, written in pieces.
    const std::string head = R"({"type":"message","id":"huge","role":"user","content":")";
    const std::string tail = R"(","status":"done"})";
    const std::string piece(std::size_t{1} << 20, 'x');
    std::ofstream out(chats_dir() / "a.jsonl", std::ios::binary | std::ios::trunc);
    out << text.substr(0, second) << head;
    // The filler is what head and tail leave of 96 * 1'048'576 + 1 = 100'663'297 bytes; the last
    // piece is the remainder.
    for (std::size_t left = (std::size_t{96} << 20) + 1 - head.size() - tail.size(); left > 0;) {
      std::size_t size = std::min(left, piece.size());
      out.write(piece.data(), static_cast<std::streamsize>(size));
      left -= size;
    }
    out << tail << '\n' << text.substr(second);
  }

  ::testing::internal::CaptureStderr();
  auto read = get_local_chat(*m_chats, "a");
  std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->meta, chat.meta);
  ASSERT_EQ(read->messages.size(), 2u);
  EXPECT_EQ(read->messages[0].content, "one");
  EXPECT_EQ(read->messages[1].content, "two");
  EXPECT_EQ(said, "чат a: строка 3 длиннее 96 МБ — пропущена\n");

  // Written back, the file would lose the line: a save is refused and the file stays as it is.
  const auto size = fs::file_size(chats_dir() / "a.jsonl");
  ::testing::internal::CaptureStderr();
  // A damaged line does not stop a save, as the cut-line test shows, but a line over the cap does:
  // it may be a whole record that was merely too long to read.
  EXPECT_EQ(save_local_chat(*m_chats, *read).error(),
            "не удалось сохранить чат: строка 3 его файла длиннее 96 МБ и не читается — файл оставлен как есть");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(fs::file_size(chats_dir() / "a.jsonl"), size);
}

// A reply that grew past the line cap with its tool outputs is stored with the oldest cut, and
// read back whole.
TEST_F(ChatStore, AReplyOverTheLineCapIsStoredWithItsOldestToolResultsCut) {
  LocalChat chat = make_chat("a", 1, {"question"});
  LocalMessage reply;
  reply.id = "reply";
  reply.role = "assistant";
  reply.status = "done";
  // Two results of just over half the cap each.
  constexpr std::size_t kResults = 2;
  // For a cap of C the two results make C + 2 MiB. With the oldest cut, C / 2 + 1 MiB and a little
  // remain, which fits, so the second must stay whole.
  constexpr std::size_t kResultBytes = kChatLineMaxBytes / 2 + (std::size_t{1} << 20);
  for (std::size_t i = 0; i < kResults; ++i) {
    reply.blocks.push_back({{"type", "tool_result"}, {"tool_use_id", fmt::format("t{}", i)},
                            {"content", std::string(kResultBytes, 'x')}});
  }
  reply.blocks.push_back({{"type", "text"}, {"text", "итог"}});
  chat.messages.push_back(std::move(reply));
  ASSERT_TRUE(save_local_chat(*m_chats, chat));

  ::testing::internal::CaptureStderr();
  auto read = get_local_chat(*m_chats, "a");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->messages.size(), 2u);
  const std::vector<json>& blocks = read->messages[1].blocks;
  ASSERT_EQ(blocks.size(), kResults + 1);
  EXPECT_EQ(blocks[0].value("cut", false), true);
  EXPECT_LT(blocks[0]["content"].get<std::string>().size(), std::size_t{10000});
  EXPECT_EQ(blocks[kResults - 1].value("cut", false), false);
  EXPECT_EQ(blocks[kResults - 1]["content"].get<std::string>().size(), kResultBytes);
  EXPECT_EQ(blocks[kResults]["text"], "итог");
}

TEST_F(ChatStore, SearchTrimsAndIgnoresCase) {
  ASSERT_TRUE(save_local_chat(*m_chats, make_chat("title", 3)));
  LocalChat by_title = make_chat("t2", 2);
  by_title.meta.title = "Привет, мир";
  ASSERT_TRUE(save_local_chat(*m_chats, by_title));
  ASSERT_TRUE(save_local_chat(*m_chats, make_chat("msg", 1, {"скажи ПрИвЕт"})));
  // One chat matches by its title and the other by its message; the newer stands first.
  EXPECT_EQ(listed("  ПРИВЕТ "), (std::vector<std::string>{"t2", "msg"}));
  // A query of blanks alone counts as no query and lists the chats.
  EXPECT_EQ(listed("  \t"), (std::vector<std::string>{"title", "t2", "msg"}));
  EXPECT_EQ(listed("нет такого"), std::vector<std::string>{});
}

// The search reads the chat files' bytes before it parses any: what a message holds is found
// however the file spells it, and what only the file's syntax holds is not.
TEST_F(ChatStore, SearchFindsTheTextOfMessagesHoweverTheFileSpellsIt) {
  // The quotes, the line feed and the backslash are stored as JSON escapes, so the bytes in the
  // file differ from the text searched for.
  ASSERT_TRUE(save_local_chat(*m_chats, make_chat("quoted", 1, {"say \"Hi\"\nthen\\go"})));
  ASSERT_TRUE(save_local_chat(*m_chats, make_chat("mixed", 2, {"Ёлка и ОДΟΣ; Straße"})));
  // Written by another program: escapes this program never writes, bytes that are not UTF-8.
  write_chat_text("escaped", R"({"type":"meta","id":"escaped","title":"t","updatedAt":3})" "\n"
                             R"({"type":"message","id":"m","role":"user","status":"done","content":"\u041f\u0440\u0438\u0432\u0435\u0442 a\/b"})" "\n");
  write_chat_text("bytes", R"({"type":"meta","id":"bytes","title":"t","updatedAt":4})" "\n"
                           "{\"type\":\"message\",\"id\":\"m\",\"role\":\"user\",\"status\":\"done\",\"content\":\"x\xFFy\"}\n");
  // Case is folded letter by letter: a small sigma finds the capital one, but ß does not become
  // "ss", so STRASSE finds nothing. A byte that is not UTF-8 is searched as U+FFFD.
  struct Case {
    std::string query;
    std::vector<std::string> found;
  } cases[] = {
      {"\"hi\"\nTHEN\\", {"quoted"}},
      {"ёЛКА", {"mixed"}},
      {"одοσ", {"mixed"}},  // a final sigma is found by any sigma
      {"STRASSE", {}},
      {"ПРИВЕТ", {"escaped"}},
      {"a/B", {"escaped"}},
      {"x\uFFFDy", {"bytes"}},
      // Member names, roles and ids are the file's, not the chat's text.
      {"content", {}},
      {"\"role\":\"user\"", {}},
      {"escaped", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(listed(c.query), c.found) << c.query;
}

// Another program changes, adds and removes chat files: the next list and search go by the
// files, not by what the index remembered.
TEST_F(ChatStore, AChatChangedOnDiskIsFoundByTheNextListAndSearch) {
  ASSERT_TRUE(save_local_chat(*m_chats, make_chat("a", 1, {"первый вариант"})));
  ASSERT_TRUE(save_local_chat(*m_chats, make_chat("b", 2, {"останется"})));
  // Searches once before the files change, so that anything the store remembers of the old texts
  // would show as a wrong hit later.
  EXPECT_EQ(listed("первый"), std::vector<std::string>{"a"});

  LocalChat changed = make_chat("a", 3, {"Второй вариант, длиннее первого"});
  changed.meta.title = "Изменён снаружи";
  write_chat_text("a", chat_file_text(changed));
  write_chat_text("c", chat_file_text(make_chat("c", 4, {"новый чат"})));
  fs::remove(chats_dir() / "b.jsonl");

  auto list = list_local_chats(*m_chats, {});
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(ids(*list), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ((*list)[1].title, "Изменён снаружи");
  EXPECT_EQ(listed("первый вариант"), std::vector<std::string>{});
  EXPECT_EQ(listed("ВТОРОЙ"), std::vector<std::string>{"a"});
  EXPECT_EQ(listed("новый"), std::vector<std::string>{"c"});
  EXPECT_EQ(listed("останется"), std::vector<std::string>{});
}

// What a crash leaves: the writes of two saves (an edit and a new chat) ended after each of their
// steps in turn. Each time the next list, on a fresh start of the store, agrees with the chat
// files, each chat is one whole version, the index then matches the files, and search finds each
// version's text exactly where its file holds it.
TEST(ChatStoreCrash, ASaveInterruptedAtEveryStepLeavesTheIndexTrue) {
  struct Interrupted {};
  // Static, so that the hook, a lambda without captures, can reach it.
  static int steps_left = 0;
  set_atomic_write_step_hook([](std::string_view) {
    // Counts down and throws on reaching 0: with 3 the third step throws. Starting from 0 the
    // count goes to -1 and on down, so 0 switches the hook off.
    if (--steps_left == 0) throw Interrupted{};
  });
  LocalChat old_a = make_chat("a", 1, {"старый текст"});
  LocalChat new_a = make_chat("a", 5, {"новый ТЕКСТ", "ещё строка"});
  new_a.meta.title = "Правка";
  LocalChat new_c = make_chat("c", 6, {"третий чат"});
  bool finished = false;
  // Each round stops the saves one step later, until a round in which both run to their end. The
  // limit of 100 keeps the loop from going on for good.
  for (int stop_at = 1; !finished && stop_at < 100; ++stop_at) {
    SCOPED_TRACE(stop_at);
    TempDir dir;
    auto chats = init_local_chats(dir.path());
    steps_left = 0;
    ASSERT_TRUE(save_local_chat(*chats, old_a));
    ASSERT_TRUE(save_local_chat(*chats, make_chat("b", 2, {"второй"})));
    ASSERT_TRUE(list_local_chats(*chats));

    steps_left = stop_at;
    try {
      ASSERT_TRUE(save_local_chat(*chats, new_a));
      ASSERT_TRUE(save_local_chat(*chats, new_c));
      finished = true;
    } catch (const Interrupted&) {
    }
    // Off again before the store is reopened: in the last round a rest of the count is left, and
    // the list's own write of the index could then throw.
    steps_left = 0;

    auto restarted = init_local_chats(dir.path());
    auto list = list_local_chats(*restarted);
    ASSERT_TRUE(list) << list.error();
    std::vector<std::string> on_disk;
    for (const auto& entry : fs::directory_iterator(restarted->chats_dir))
      if (entry.path().extension() == ".jsonl") on_disk.push_back(entry.path().stem().string());
    std::ranges::sort(on_disk);
    std::vector<std::string> listed_ids = ids(*list);
    std::ranges::sort(listed_ids);
    EXPECT_EQ(listed_ids, on_disk);
    for (const auto& meta : *list) {
      auto stored = get_local_chat(*restarted, meta.id);
      ASSERT_TRUE(stored) << stored.error();
      EXPECT_EQ(stored->meta, meta);
      // A save replaces the file as a whole, so a is the old chat or the new one and never a
      // mixture.
      if (meta.id == "a") {
        EXPECT_TRUE(*stored == old_a || *stored == new_a);
      }
    }
    // Read after the list, which brings the index in line with the files; straight after the crash
    // it may still hold the old stamps.
    auto index = parse_chats_index(read_file(restarted->chats_dir / "index.json"));
    ASSERT_TRUE(index) << index.error();
    for (const auto& entry : *index)
      EXPECT_EQ(entry.stamp, file_stamp(chat_file_path(restarted->chats_dir, entry.meta.id))) << entry.meta.id;

    // What the crash left decides the answers: the search must find the text that is on disk and
    // not that of the other state.
    bool a_is_new = get_local_chat(*restarted, "a")->meta.title == "Правка";
    auto found = [&](const std::string& query) {
      auto hits = list_local_chats(*restarted, query);
      // A failed search gives an id no chat here has, so it cannot pass for an empty result.
      return hits ? ids(*hits) : std::vector<std::string>{"failed"};
    };
    EXPECT_EQ(found("новый текст"), a_is_new ? std::vector<std::string>{"a"} : std::vector<std::string>{});
    EXPECT_EQ(found("старый текст"), a_is_new ? std::vector<std::string>{} : std::vector<std::string>{"a"});
    bool has_c = std::ranges::find(on_disk, "c") != on_disk.end();
    EXPECT_EQ(found("третий"), has_c ? std::vector<std::string>{"c"} : std::vector<std::string>{});
  }
  // The hook outlives this test unless it is taken off, and it would count the writes of the tests
  // after it.
  set_atomic_write_step_hook(nullptr);
  // Without this the test would also pass when the rounds ran out before the last step was
  // reached.
  EXPECT_TRUE(finished) << "the saves never ran to their end";
}

TEST_F(ChatStore, AnIndexThatIsAFolderFailsListSaveAndDelete) {
  // Text that does not parse leads to a rebuild, but an index that cannot be read at all is an
  // error, and the three operations pass it on.
  fs::create_directories(index());
  const std::string prefix = "не удалось прочитать index.json: ";
  auto list = list_local_chats(*m_chats, {});
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().starts_with(prefix)) << list.error();
  auto saved = save_local_chat(*m_chats, make_chat("a"));
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with(prefix)) << saved.error();
  auto deleted = delete_local_chat(*m_chats, "a");
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().starts_with(prefix)) << deleted.error();
}

TEST_F(ChatStore, OldChatsAreConvertedAtStart) {
  fs::create_directories(chats_dir());
  // The id inside differs from the file's name; the conversion goes by the name.
  write_file(chats_dir() / "old.json",
             R"({"id":"named-otherwise","title":"Старый","messages":[{"id":"m","role":"user","status":"done","content":"hi"}]})");
  // A chat by this name exists in the new format already, so the old file is set aside with its
  // bytes unchanged.
  write_file(chats_dir() / "both.json", "{}");
  write_chat_text("both", R"({"type":"meta","id":"both"})" "\n");
  write_file(chats_dir() / "bad.json", "{not json");
  // Ends in .json as old chats do, but must not be taken for one.
  write_file(chats_dir() / "index.json", "[]");

  EXPECT_EQ(start(), "чат bad.json прежнего формата не читается — оставлен как есть\n");
  EXPECT_TRUE(fs::exists(chats_dir() / "old.json.moved"));
  EXPECT_TRUE(fs::exists(chats_dir() / "both.json.moved"));
  EXPECT_EQ(read_file(chats_dir() / "both.json.moved"), "{}");
  EXPECT_TRUE(fs::exists(chats_dir() / "bad.json"));
  EXPECT_EQ(read_file(chats_dir() / "index.json"), "[]");
  auto chat = get_local_chat(*m_chats, "old");
  ASSERT_TRUE(chat) << chat.error();
  EXPECT_EQ(chat->meta.id, "old");
  EXPECT_EQ(chat->meta.title, "Старый");
  ASSERT_EQ(chat->messages.size(), 1u);

  // The converted files now end in .moved and are not looked at again. bad.json is still in place,
  // so a new start reports it again.
  EXPECT_EQ(start(), "чат bad.json прежнего формата не читается — оставлен как есть\n");
}

TEST(ChatMigration, AnOlderLayoutsChatsAreSavedWithTheirAttachmentsMoved) {
  TempDir dir;
  VelmoHome home{dir.path() / "home/.velmo", dir.path() / "home", false};
  OlderLayout older{dir.path() / "xdg/app", dir.path() / "xdg/app"};
  fs::create_directories(home.data_dir);
  fs::create_directories(older.data_dir / "chats");
  fs::create_directories(older.data_dir / "attachments");
  write_file(older.data_dir / "attachments/id-pic.png", "png");
  // One attachment lies in the older data folder and one elsewhere. The first has to move and have
  // its path rewritten; the second stays as named.
  json chat = {{"id", "c1"},
               {"title", "С картинкой"},
               {"messages",
                {{{"id", "m"},
                  {"role", "user"},
                  {"status", "done"},
                  {"attachments",
                   {{{"path", (older.data_dir / "attachments/id-pic.png").string()}, {"name", "pic.png"}},
                    {{"path", "/elsewhere/x.png"}, {"name", "x.png"}}}}}}}};
  // Here the id inside the chat wins over the file's name, the reverse of the conversion at start.
  write_file(older.data_dir / "chats/file-name.json", chat.dump());
  Credentials credentials{home.data_dir, std::make_shared<MemorySecretStore>()};

  ::testing::internal::CaptureStderr();
  migrate_data_dir(home, older, credentials, make_legacy_chat_import);
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "перенесено в " + home.data_dir.string() + ": attachments, chats\n");

  auto chats = init_local_chats(home.data_dir);
  auto saved = get_local_chat(*chats, "c1");  // under the id the chat names
  ASSERT_TRUE(saved) << saved.error();
  const auto& attachments = saved->messages.at(0).attachments;
  EXPECT_EQ(attachments.at(0).path, (home.data_dir / "attachments/id-pic.png").string());
  EXPECT_EQ(attachments.at(1).path, "/elsewhere/x.png");
  EXPECT_TRUE(fs::exists(home.data_dir / "attachments/id-pic.png"));
  auto list = list_local_chats(*chats, {});
  ASSERT_TRUE(list);
  EXPECT_EQ(ids(*list), std::vector<std::string>{"c1"});
}

}  // namespace
}  // namespace velmo
