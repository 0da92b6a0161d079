// Chat records and the text of chat files and the index.
#include "localchats/chat_records.hpp"

#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velmo {
namespace {

using nlohmann::json;
using velmo::testing::read_file;
using velmo::testing::TempDir;

constexpr std::string_view kMeta = R"({"type":"meta","id":"c1","title":"T","providerId":"p","model":"m","pinned":false,"createdAt":5,"updatedAt":6})";

// `id` and `content` go in without escaping, so a caller passes text that is already valid inside
// a JSON string. `extra` follows the last member and must start with its own comma.
std::string message_line(std::string_view id, std::string_view content, std::string_view extra = "") {
  return fmt::format(R"({{"type":"message","id":"{}","role":"user","content":"{}","status":"done"{}}})", id, content,
                     extra);
}

std::vector<std::string> contents(const LocalChat& chat) {
  std::vector<std::string> out;
  for (const auto& m : chat.messages) out.push_back(m.id + ":" + m.content);
  return out;
}

TEST(ChatRecords, MessagesWithNullMembersAndMetaWithoutOptionalOnesAreRewrittenByteForByte) {
  const std::string message =
      R"({"type":"message","id":"m1","role":"assistant","content":"привет","reasoning":"","model":null,"status":"done","error":null,"attachments":[{"path":"/a/b.png","name":"b.png","mime":"image/png","size":3}],"createdAt":7,"usage":null})";
  const std::string text = std::string(kMeta) + "\n" + message + "\n";
  auto chat = interpret_chat_text(text, "c1");
  ASSERT_TRUE(chat) << chat.error();
  // Equal bytes mean that the order of members, the explicit nulls and the empty "reasoning" came
  // through, and that members absent from the meta were not added as null or false.
  EXPECT_EQ(chat_file_text(*chat), text);
  EXPECT_FALSE(chat->meta.cwd || chat->meta.mode || chat->meta.todos || chat->meta.group);
  EXPECT_TRUE(chat->meta.allow.empty());
  EXPECT_FALSE(chat->meta.archived);
}

// The page's answer for an opened chat, made by moving the chat's strings, is the chat's value
// as the file gives it, every member of a message included.
TEST(ChatRecords, TheAnswerOfAnOpenedChatIsTheChatsValue) {
  const std::string full =
      R"({"type":"message","id":"m1","role":"assistant","content":"ответ","reasoning":"r","model":"x","status":"error","error":"e","attachments":[{"path":"/a/b.png","name":"b.png","mime":"image/png","size":3}],"createdAt":7,"usage":{"input":1},"sources":[{"url":"u"}],"blocks":[{"kind":"tool"}]})";
  const std::string text = std::string(kMeta) + "\n" + full + "\n" + message_line("m2", "вопрос") + "\n";
  auto chat = interpret_chat_text(text, "c1");
  ASSERT_TRUE(chat) << chat.error();
  const json expected = json(local_chat_json(*chat));
  EXPECT_EQ(local_chat_answer(LocalChat(*chat)), expected);
  // Checked apart from the comparison, which would still hold if both functions dropped the
  // blocks.
  EXPECT_EQ(expected["messages"][0]["blocks"], json::parse(R"([{"kind":"tool"}])"));
}

TEST(ChatRecords, TimestampsAreNormalisedToSeconds) {
  struct Case {
    json value;
    std::optional<std::int64_t> seconds;
  };
  // From 1e11 on a number is taken as milliseconds: 1e11 becomes 100'000'000, while 99'999'999'999
  // stays as seconds. Fractions are cut off (12.9 gives 12), and values beyond the range end at
  // the limits of int64 instead of overflowing. A string or null is an error.
  const Case cases[] = {
      {1.7e9, 1'700'000'000},  {1.7e12, 1'700'000'000},       {1e11, 100'000'000}, {99'999'999'999, 99'999'999'999},
      {12.9, 12},              {-5, -5},                      {1e300, INT64_MAX},  {-1e300, INT64_MIN},
      {"123", std::nullopt},   {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    auto seconds = normalize_timestamp(c.value);
    if (c.seconds) {
      EXPECT_EQ(seconds, *c.seconds) << c.value;
    } else {
      ASSERT_FALSE(seconds) << c.value;
      EXPECT_TRUE(seconds.error().starts_with("invalid type: ")) << seconds.error();
      EXPECT_TRUE(seconds.error().ends_with("expected f64")) << seconds.error();
    }
  }
}

TEST(ChatRecords, AnUnreadableLineIsSkippedAlone) {
  // The flaws covered are a wrong type, null where none is allowed, a negative size, a missing
  // path, a repeated known member, an unknown or absent record type, text after the object and a
  // line that is no object. Null is refused here for createdAt, content and sources, though the
  // round trip above accepts it for model, error and usage.
  const std::string bad_lines[] = {
      message_line("m2", "x", R"(,"createdAt":"123")"),
      message_line("m2", "x", R"(,"createdAt":null)"),
      R"({"type":"message","id":"m2","role":"user","content":null,"status":"done"})",
      message_line("m2", "x", R"(,"sources":null)"),
      message_line("m2", "x", R"(,"attachments":[{"path":"/p","size":-1}])"),
      message_line("m2", "x", R"(,"attachments":[{"name":"no path"}])"),
      message_line("m2", "x", R"(,"content":"again")"),
      R"({"type":"message","type":"message","id":"m2","role":"user","status":"done"})",
      message_line("m2", "x", R"(,"attachments":[{"path":"/p","path":"/q"}])"),
      R"({"type":"meta","id":"c1","pinned":1})",
      R"({"type":"other","id":"m2"})",
      R"({"id":"m2","role":"user","status":"done"})",
      message_line("m2", "x") + " trailing",
      R"("text")",
  };
  for (const auto& bad : bad_lines) {
    // The bad line sits between two good ones, so the reader has to pick up again after it. The
    // last line has no line feed and still counts.
    std::string text = std::string(kMeta) + "\n" + message_line("m1", "a") + "\n" + bad + "\n" + message_line("m3", "c");
    auto chat = interpret_chat_text(text, "c1");
    ASSERT_TRUE(chat) << bad;
    EXPECT_EQ(contents(*chat), (std::vector<std::string>{"m1:a", "m3:c"})) << bad;
    EXPECT_EQ(chat->meta.title, "T") << bad;
  }
}

TEST(ChatRecords, LinesAreReadTheWayTheFileHoldsThem) {
  // Two metas: the second wins, wherever it stands; a repeated message id keeps the first place
  // with the last content; blank lines, CR and blanks around a line are fine; the meta's own id
  // gives way to the file's.
  std::string text = std::string(kMeta) + "\r\n" + message_line("m1", "one") + "\n\n   \n" +
                     message_line("m2", "two") + "\n" +
                     R"({"type":"meta","id":"other","title":"Second","createdAt":1.7e12})" + "\n  " +
                     message_line("m1", "five") + "  \n" + message_line("m3", "three", R"(,"unknown":{"a":1})");
  auto chat = interpret_chat_text(text, "c1");
  ASSERT_TRUE(chat) << chat.error();
  EXPECT_EQ(chat->meta.id, "c1");
  EXPECT_EQ(chat->meta.title, "Second");
  EXPECT_EQ(chat->meta.createdAt, 1'700'000'000);
  EXPECT_EQ(contents(*chat), (std::vector<std::string>{"m1:five", "m2:two", "m3:three"}));
  // Members the records do not know are dropped on reading, so writing the chat back loses them.
  EXPECT_EQ(chat_file_text(*chat).find("unknown"), std::string::npos);
}

TEST(ChatRecords, MessagesWithoutMetaGetAMadeUpOneAndNoRecordIsNoChat) {
  auto chat = interpret_chat_text(message_line("m1", "a", R"(,"createdAt":10)") + "\n" +
                                      message_line("m2", "b", R"(,"createdAt":20)"),
                                  "c9");
  ASSERT_TRUE(chat) << chat.error();
  EXPECT_EQ(chat->meta.id, "c9");
  EXPECT_EQ(chat->meta.title, "Без названия");
  // The made-up times come from the messages, 10 from the first and 20 from the last. With two
  // messages in time order this does not tell first and last from smallest and largest.
  EXPECT_EQ(chat->meta.createdAt, 10);
  EXPECT_EQ(chat->meta.updatedAt, 20);

  // A meta without an id is no record either, so the third text fails as the blank ones do. The
  // caller gets an error and not an empty chat.
  for (std::string_view text : {"", "\n\n  \n", "not json\n{\"type\":\"meta\"}\n", "\xff\xfe"})
    EXPECT_EQ(interpret_chat_text(text, "c9"), std::unexpected(std::string("файл чата повреждён"))) << text;
}

TEST(ChatRecords, LegacyChatsAndTheirMessagesName) {
  // An old chat is one JSON object, so the errors below fail the chat as a whole, where a .jsonl
  // file would lose just the line.
  EXPECT_EQ(parse_local_chat(R"({"title":"x"})").error(), "missing field `id`");
  EXPECT_EQ(parse_local_chat(R"({"id":"a","id":"b"})").error(), "duplicate field `id`");
  EXPECT_EQ(parse_local_chat(R"({"id":"a","messages":[{"id":"m","role":"user","status":"s","role":"x"}]})").error(),
            "duplicate field `role`");
  EXPECT_EQ(parse_local_chat(R"({"id":"a","pinned":1})").error(), "invalid type: integer `1`, expected a boolean");
  // Repeated keys inside a value kept as given are that value's business.
  auto chat = parse_local_chat(R"({"id":"a","todos":{"k":1,"k":2},"unknown":1,"unknown":2,"messages":[]})");
  ASSERT_TRUE(chat) << chat.error();
  EXPECT_EQ(chat->meta.todos, json({{"k", 2}}));
}

// A reply of three tool calls, each result with a long text and a longer output kept for the
// interface, then a closing text.
LocalChat chat_with_results() {
  LocalMessage reply;
  reply.id = "a1";
  reply.role = "assistant";
  reply.status = "done";
  // The digit serves as id suffix and as filler of the text, so a cut text still shows which
  // result it belongs to. The blocks alternate: call t1 at 0, its result at 1, and so on up to the
  // closing text at 6.
  for (char i = '1'; i <= '3'; ++i) {
    const std::string id = std::string("t") + i;
    reply.blocks.push_back({{"type", "tool_use"}, {"id", id}, {"name", "Bash"}, {"input", {{"command", "ls"}}}});
    reply.blocks.push_back({{"type", "tool_result"},
                            {"tool_use_id", id},
                            {"content", std::string(10000, i)},
                            {"meta", {{"output", std::string(20000, 'x')}, {"path", std::string(2000, 'p')}}}});
  }
  reply.blocks.push_back({{"type", "text"}, {"text", "итог"}});
  LocalChat chat;
  chat.meta.id = "c1";
  chat.messages = {reply};
  return chat;
}

// Per result, oldest first: "m" its output cut, "c" its text cut too, "-" neither.
std::string cuts_of(const LocalMessage& message) {
  std::string cuts;
  for (const json& block : message.blocks) {
    if (block.value("type", "") != "tool_result") continue;
    const bool output_cut = block["meta"]["output"].get<std::string>().size() < 20000;
    const bool text_cut = block["content"].get<std::string>().size() < 10000;
    EXPECT_EQ(block.value("cut", false), output_cut || text_cut) << block.dump().substr(0, 200);
    EXPECT_EQ(block["meta"]["path"], std::string(2000, 'p'));
    // A cut text is tested first because it comes after the output has gone, so "c" stands for
    // both.
    cuts += text_cut ? "c" : output_cut ? "m" : "-";
  }
  return cuts;
}

// A message line over the cap is written with the oldest results' outputs cut first, then their
// texts (start and end kept); the file stays valid and every line within the cap.
TEST(ChatRecords, ALineOverTheCapLosesTheOldestToolOutputsFirst) {
  const LocalChat chat = chat_with_results();
  const std::string whole = chat_file_text(chat);
  // Both lines end in a feed. With a meta of 100 bytes and a message of 50 the whole is 152, the
  // first feed is at 100, and 152 - 100 - 2 gives 50.
  const std::size_t full = whole.size() - whole.find('\n') - 2;  // the message line, its feed not counted
  struct Case {
    std::size_t cap;
    std::string cuts;
  };
  // Cutting an output frees somewhat under 20,000 bytes. One byte over the cap takes one cut,
  // 38,000 take two, and 62,000 are more than the three outputs can give, so the oldest text goes
  // as well. A line of exactly the cap is left alone.
  for (const Case& c : {Case{full, "---"}, Case{full - 1, "m--"}, Case{full - 38000, "mm-"},
                        Case{full - 62000, "cmm"}}) {
    SCOPED_TRACE(c.cap);
    auto text = chat_file_text_within(chat, c.cap);
    ASSERT_TRUE(text) << text.error();
    for (std::size_t start = 0, end; (end = text->find('\n', start)) != std::string::npos; start = end + 1)
      EXPECT_LE(end - start, c.cap);
    auto read = interpret_chat_text(*text, "c1");
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->messages.size(), 1u);
    EXPECT_EQ(read->messages[0].blocks.size(), chat.messages[0].blocks.size());
    EXPECT_EQ(cuts_of(read->messages[0]), c.cuts);
    EXPECT_EQ(read->messages[0].blocks.back(), chat.messages[0].blocks.back());
    if (c.cuts == "---") {
      EXPECT_EQ(*text, whole);
    }
    if (c.cuts.starts_with("c")) {
      const std::string cut = read->messages[0].blocks[1]["content"];
      EXPECT_TRUE(cut.starts_with(std::string(1000, '1')) && cut.ends_with(std::string(1000, '1'))) << cut.size();
    }
  }
  // The three paths alone take 6,000 bytes and are not cut, so no cutting gets the line down to
  // 2,000 and the caller gets an error in place of a text.
  EXPECT_EQ(chat_file_text_within(chat, 2000).error(),
            "не удалось сохранить чат: сообщение слишком большое даже с сокращёнными выводами инструментов");

  // A fetched page keeps its shape, its text cut.
  LocalChat fetched = chat_with_results();
  const json page = {{"type", "web_fetch_result"},
                     {"url", "https://example.com/"},
                     {"content", {{"type", "document"}, {"source", {{"type", "text"}, {"data", std::string(50000, 'd')}}}}}};
  // The text lies deeper than in a tool_result, at content.content.source.data, and has to be
  // found there.
  fetched.messages[0].blocks = {{{"type", "web_fetch_tool_result"}, {"tool_use_id", "w1"}, {"content", page}}};
  auto text = chat_file_text_within(fetched, 10000);
  ASSERT_TRUE(text) << text.error();
  auto read = interpret_chat_text(*text, "c1");
  ASSERT_TRUE(read) << read.error();
  const json& block = read->messages[0].blocks.at(0);
  EXPECT_EQ(block.value("cut", false), true);
  EXPECT_EQ(block["content"]["url"], "https://example.com/");
  EXPECT_LT(block["content"]["content"]["source"]["data"].get<std::string>().size(), std::size_t{1000});
}

TEST(ChatRecords, TheIndexKeepsStampsAndIsWrittenCompact) {
  // A missing stamp reads as the zero stamp and unknown members are ignored. A stamp that is there
  // but incomplete, null or of another type makes the whole index unreadable.
  auto entries = parse_chats_index(R"([{"id":"a","stamp":{"size":3,"modified":4}},{"id":"b","extra":true}])");
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].stamp, (Stamp{3, 4}));
  EXPECT_EQ((*entries)[1].stamp, Stamp{});
  for (std::string_view bad : {R"([{"id":"a","stamp":{"size":3}}])", R"([{"id":"a","stamp":null}])",
                               R"([{"id":"a","stamp":"x"}])", R"({"id":"a"})", "[] x"})
    EXPECT_FALSE(parse_chats_index(bad)) << bad;

  TempDir dir;
  JsonFile file{dir.path() / "chats/index.json", true};
  // The chats folder does not exist yet; saving the index creates it.
  ASSERT_TRUE(save_chats_index(file, {}));
  EXPECT_EQ(read_file(file.path), "[]");
  (*entries)[1].meta.archived = true;
  (*entries)[1].meta.allow = {"Bash(ls)"};
  ASSERT_TRUE(save_chats_index(file, *entries));
  // "allow" and "archived" are written when set, as for b, and left out otherwise, as for a. The
  // stamp is written even when it is zero.
  EXPECT_EQ(read_file(file.path),
            R"x([{"id":"a","title":"","providerId":"","model":"","pinned":false,"createdAt":0,"updatedAt":0,"stamp":{"size":3,"modified":4}},)x"
            R"x({"id":"b","title":"","providerId":"","model":"","pinned":false,"createdAt":0,"updatedAt":0,"allow":["Bash(ls)"],"archived":true,"stamp":{"size":0,"modified":0}}])x");

  std::filesystem::create_directories(dir.path() / "blocked/index.json");
  auto failed = save_chats_index({dir.path() / "blocked/index.json", true}, {});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("не удалось сохранить index.json: ")) << failed.error();
}

TEST(ChatRecords, FileStampsFollowTheFile) {
  TempDir dir;
  // A missing file is no error: it gives the same zero stamp as an index entry without one.
  EXPECT_EQ(file_stamp(dir.path() / "missing"), Stamp{});
  velmo::testing::write_file(dir.path() / "f", "12345");
  Stamp stamp = file_stamp(dir.path() / "f");
  EXPECT_EQ(stamp.size, 5u);
  // The stamp counts nanoseconds: 1.6e9 seconds times 1e9. A time kept in seconds or milliseconds
  // would fall far below the bound.
  EXPECT_GT(stamp.modified, 1'600'000'000ull * 1'000'000'000ull);
}

}  // namespace
}  // namespace velmo
