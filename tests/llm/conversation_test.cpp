// The conversation of a model request: the interface's messages and options read, attached files
// and stored blocks turned into provider messages, the compaction cut, the repaired tool calls,
// and the system texts joined.
#include "llm/conversation.hpp"

#include "common/base64.hpp"
#include "llm/message_builders.hpp"
#include "localchats/attachments.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace velmo {
namespace block {

// Readable failures: the texts of the blocks that tests compare.
void PrintTo(const Text& text, std::ostream* out) { *out << "Text " << ::testing::PrintToString(text.text); }
// These overloads stand in the namespace of the block types because googletest looks them up
// through the argument's type.
void PrintTo(const ToolResult& result, std::ostream* out) {
  *out << "ToolResult " << result.tool_use_id << ' ' << ::testing::PrintToString(result.content)
       << (result.is_error ? " error" : "");
}
// Prints the length of the base64 data and not the data itself, which would flood the output.
void PrintTo(const Image& image, std::ostream* out) {
  *out << "Image " << image.media_type << ' ' << image.data.size();
}

}  // namespace block

namespace {

using testing::assistant;
using testing::user;

namespace fs = std::filesystem;
using nlohmann::json;
using velmo::testing::TempDir;
using velmo::testing::write_file;
using Blocks = std::vector<ContentBlock>;

// The eight-byte PNG signature and some text: enough to be recognised as a picture, though no
// decoder would accept it.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "picture";
// The text of a result filled in for a tool call that never got one ("Not done: the answer was
// stopped earlier.").
const std::string kStopped = "Не выполнено: ответ остановили раньше.";

// What a file or snapshot holding `kPng` must become: its bytes in base64, with the type found
// from them.
block::Image png_image() { return block::Image{base64_encode(kPng), "image/png"}; }

ChatOptions with_system(std::string system) {
  ChatOptions options;
  options.system = std::move(system);
  return options;
}


// Gives each test a temporary folder with an `attachments` folder inside it. Files beside that
// folder count as outside and must be refused.
class Conversation : public ::testing::Test {
 protected:
  TempDir m_dir;
  // Built from `m_dir`, so it has to be declared after it.
  fs::path m_attachments = m_dir / "attachments";

  void SetUp() override { fs::create_directories(m_attachments); }

  // Writes the file and returns the record the interface would send for it. The default type is
  // text/plain even for pictures, so tests that attach `kPng` without a type also show that the
  // bytes decide.
  Attachment attach(const std::string& name, const std::string& bytes, std::string mime = "text/plain") {
    write_file(m_attachments / name, bytes);
    return Attachment{(m_attachments / name).string(), name, std::move(mime), bytes.size()};
  }

  // A stored tool result whose snapshot is the attachment `image`.
  static json tool_result(const std::string& id, const json& image) {
    return json{{"type", "tool_result"}, {"tool_use_id", id}, {"content", "ok"}, {"image", image}};
  }

  // Of the options only the system text goes into the conversation.
  Result<LlmConversation> build(std::vector<ChatMessage> messages, ChatOptions options = {}) {
    // Stored files are read through this callback, which binds the attachments folder so that the
    // reader can refuse paths outside it.
    SnapshotRead read = [this](const Attachment& attachment) {
      return read_attachment_for_model(m_attachments, attachment);
    };
    return build_conversation(messages, options.system, read);
  }
};

// Covers the choice between fenced text, picture and placeholder. Oversized or unreadable files
// become a short note in the text, so they don't fail the request.
TEST(AttachedFile, TextFencedPicturesSentPlaceholdersOtherwise) {
  using Sent = std::variant<std::string, block::Image>;
  // Exactly 512 * 1024 bytes, the largest text still sent; the cases with one more "a" are
  // refused.
  const std::string big(524'288, 'a');
  // The fence is one backtick longer than the longest run in the text: `b.md` has a run of five,
  // so it gets six. `c.bin` goes as text although its type is generic, with the name trimmed and
  // the byte order mark and line ends at the end removed. An oversized `.bin` is called
  // unsupported, not too big, and a blank name is replaced by «файл».
  const struct {
    std::string name, mime;
    std::optional<std::string> bytes;
    Sent sent;
  } cases[] = {
      {"a.txt", "text/plain", "x\n", "Файл «a.txt»:\n```\nx\n```"},
      {"b.md", "text/markdown", "a `````b``` c", "Файл «b.md»:\n``````\na `````b``` c\n``````"},
      {" c.bin ", "application/octet-stream", "\xEF\xBB\xBFy\r\n\n", "Файл «c.bin»:\n```\ny\n```"},
      {"big.json", "application/json", big, fmt::format("Файл «big.json»:\n```\n{}\n```", big)},
      {"big.json", "application/json", big + "a", "[файл «big.json» больше 512 КБ — не отправлен]"},
      {"big.yml", "application/x-yaml", big + "a", "[файл «big.yml» больше 512 КБ — не отправлен]"},
      {"big.bin", "application/octet-stream", big + "a", "[файл «big.bin» не поддерживается этим провайдером]"},
      {"z.txt", "text/plain", std::string("a\0b", 3), "[файл «z.txt» не поддерживается этим провайдером]"},
      {"l.txt", "text/plain", "caf\xE9", "[файл «l.txt» не поддерживается этим провайдером]"},
      {"  ", "text/plain", std::nullopt, "[файл «файл» не найден]"},
      {"p", "application/octet-stream", kPng, png_image()},
      {"huge.png", "image/png", kPng + std::string(20'971'520, '\0'),
       "[картинка «huge.png» больше 20 МБ — не отправлена]"},
  };
  // The content comes in as the second argument, where nullopt means that the file was not found.
  for (const auto& c : cases) {
    EXPECT_EQ(attachment_for_model(Attachment{"/x", c.name, c.mime, std::nullopt}, c.bytes), c.sent) << c.name;
  }
}

TEST_F(Conversation, UserMessagesWithFiles) {
  // The role is trimmed before it is compared. A message with just a picture still gets an empty
  // text block in front of it.
  auto built = build({{" user ", "", {attach("p.png", kPng)}, {}}});
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->messages, std::vector{user({block::Text{""}, png_image()})});
  EXPECT_EQ(built->system, std::nullopt);

  // Files first, then the typed text unchanged, pictures last; neighbours of one role merge and a
  // blank message disappears.
  built = build({{"user", "Привет", {attach("p.png", kPng), attach("a.txt", "x\n")}, {}},
                 {"user", " \n", {}, {}},
                 {"assistant", "  ", {}, {}},
                 {"user", " ещё ", {{(m_attachments / "gone.txt").string(), "gone.txt", "text/plain", 3}}, {}}});
  ASSERT_TRUE(built) << built.error();
  // The picture of the first message stays ahead of the text of the last one, since merging
  // appends blocks and does not sort them. A file that is gone becomes a note, and the spaces
  // around the typed text survive.
  EXPECT_EQ(built->messages, std::vector{user({block::Text{"Файл «a.txt»:\n```\nx\n```\n\nПривет"}, png_image(),
                                               block::Text{"[файл «gone.txt» не найден]\n\n ещё "}})});
}

TEST_F(Conversation, RequestFailures) {
  // The file exists, beside the attachments folder, so the refusal comes from its place and not
  // from a failed read.
  write_file(m_dir / "secret.txt", "s");
  // Roles are case-sensitive. In the error an unknown role is trimmed and cut to 20 characters,
  // here `a-role-of-more-than-` and the ellipsis. The check on the folder applies to snapshots in
  // tool results as well as to attachments. System messages alone don't count as something to
  // send.
  const struct {
    std::vector<ChatMessage> messages;
    std::string error;
  } cases[] = {
      {{{"User", "hi", {}, {}}}, "неизвестная роль сообщения «User»"},
      {{{"user", "hi", {}, {}}, {"  a-role-of-more-than-twenty  ", "", {}, {}}},
       "неизвестная роль сообщения «a-role-of-more-than-…»"},
      {{{"user", "hi", {{(m_dir / "secret.txt").string(), "secret.txt", "text/plain", 1}}, {}}},
       "вложение «secret.txt» лежит вне папки вложений приложения"},
      {{{"assistant", "", {}, {tool_result("t1", {{"path", (m_dir / "secret.txt").string()}, {"name", "shot"}})}}},
       "вложение «shot» лежит вне папки вложений приложения"},
      {{{"system", "only system", {}, {}}, {"user", " ", {}, {}}}, "нет сообщений для отправки"},
      {{}, "нет сообщений для отправки"},
  };
  for (const auto& c : cases) {
    auto built = build(c.messages);
    // The error may be asked for only when the build has failed, so a success has to end the test
    // here.
    ASSERT_FALSE(built) << c.error;
    EXPECT_EQ(built.error(), c.error);
  }
}

TEST_F(Conversation, OnlyTheLastThreeSnapshotsAreSent) {
  // The content an older result must get: its own text, then a note that the snapshot was not sent
  // because it is outdated.
  const std::string old = "ok\n[снимок не отправлен — устарел]";
  std::vector<json> first, second;
  // Five snapshots with a limit of three leave t1 and t2 without their pictures. The split into
  // two messages, t1 and t2 in the first and t3 to t5 in the second, shows that the limit does not
  // start afresh with each message.
  for (int i = 1; i <= 5; ++i) {
    Attachment shot = attach(fmt::format("s{}.png", i), kPng, "image/png");
    // The array form for one of them; they count across the assistant messages.
    json image =
        i == 4 ? json{shot.path, shot.name, shot.mime, *shot.size} : json{{"path", shot.path}, {"name", shot.name}};
    (i <= 2 ? first : second).push_back(tool_result(fmt::format("t{}", i), image));
  }
  auto built = build({{"user", "go", {}, {}}, {"assistant", "", {}, first}, {"assistant", "", {}, second}});
  ASSERT_TRUE(built) << built.error();
  // The results are user blocks, so they join the user's message.
  Blocks blocks = {block::Text{"go"}, block::ToolResult{"t1", old, false}, block::ToolResult{"t2", old, false}};
  // A snapshot that is sent takes three blocks: the plain result, a text naming the call it
  // belongs to, and the picture.
  for (int i = 3; i <= 5; ++i) {
    append_message_blocks(blocks, {block::ToolResult{fmt::format("t{}", i), "ok", false},
                                   block::Text{fmt::format("Снимок к результату вызова t{}:", i)}, png_image()});
  }
  EXPECT_EQ(built->messages, std::vector{user(blocks)});
}

TEST_F(Conversation, SnapshotsThatCannotBeSent) {
  // The file can be read but is no picture, so the result says the snapshot is unreadable. For the
  // missing `gone.png` it says that it was not found.
  Attachment text = attach("note.txt", "not a picture");
  std::vector<json> blocks = {
      json{{"type", "tool_result"},
           {"tool_use_id", "a"},
           {"content", ""},
           {"image", {{"path", (m_attachments / "gone.png").string()}}}},
      tool_result("b", {{"path", text.path}}),
      tool_result("c", "not an attachment"),
      tool_result("d", nullptr),
      tool_result("e", json::array()),
  };
  // Malformed members are no snapshots at all: three snapshots, none of them old.
  blocks.push_back(tool_result("p1", {{"path", attach("p.png", kPng).path}}));
  auto built = build({{"assistant", "", {}, blocks}});
  ASSERT_TRUE(built) << built.error();
  // These two size checks must be fatal, because the lines after them index into the lists.
  ASSERT_EQ(built->messages.size(), 1u);
  const Blocks& got = built->messages[0].blocks;
  // Six results plus the caption and the picture of `p1` make eight blocks.
  ASSERT_EQ(got.size(), 8u);
  // An empty result is given the text «(пусто)» ahead of the note about its snapshot.
  EXPECT_EQ(got[0], ContentBlock(block::ToolResult{"a", "(пусто)\n[снимок не найден]", false}));
  EXPECT_EQ(got[1], ContentBlock(block::ToolResult{"b", "ok\n[снимок не читается]", false}));
  // Indexes 2, 3 and 4 stand for the ids c, d and e. A string, null or an empty array as the image
  // leaves the content untouched. If they counted as snapshots, `a` and `b` would be too old and
  // get the other note.
  for (std::size_t i = 2; i < 5; ++i)
    EXPECT_EQ(got[i], ContentBlock(block::ToolResult{std::string(1, char('c' + i - 2)), "ok", false}));
  EXPECT_EQ(got[5], ContentBlock(block::ToolResult{"p1", "ok", false}));
  EXPECT_EQ(got[6], ContentBlock(block::Text{"Снимок к результату вызова p1:"}));
  EXPECT_EQ(got.back(), ContentBlock(png_image()));
}

// One stored assistant message can hold blocks of both sides. Tool results and notes go to the
// user and the rest to the assistant, and a new message begins where the role changes, so this
// list becomes three messages.
TEST(StoredBlocks, EachTypeInItsRole) {
  // Entries that are not objects or have no usable type are dropped. Wrong members are softened
  // instead: an input that is not an object becomes `{}`, a text that is a number becomes empty,
  // and the parts of a result's content are joined to "ab". The unknown `server_tool_use` passes
  // through whole as a raw block.
  const std::vector<json> blocks = json::parse(R"([
    {"type": "thinking", "thinking": "hm", "signature": "sig"},
    {"type": "text", "text": "Ищу."},
    {"type": "tool_use", "id": "t1", "name": "Read", "input": [1]},
    "not an object", {"text": "no type"}, {"type": ""}, {"type": 5},
    {"type": "tool_result", "tool_use_id": "t1", "content": [{"type": "text", "text": "a"}, "b"], "is_error": true},
    {"type": "note", "text": "и ещё"},
    {"type": "server_tool_use", "id": "s1"},
    {"type": "text", "text": 7}
  ])");
  // The reader fails on purpose: if the conversion tried to read a file for these blocks, the test
  // would fail with "no reads".
  SnapshotSource none{[](const Attachment&) -> Result<std::optional<std::string>> { return fail("no reads"); }, 0, 0};
  auto converted = llm_messages_from_chat(blocks, none);
  ASSERT_TRUE(converted) << converted.error();
  EXPECT_EQ(
      *converted,
      (std::vector{
          assistant({block::Thinking{"hm", "sig"}, block::Text{"Ищу."}, block::ToolUse{"t1", "Read", json::object()}}),
          user({block::ToolResult{"t1", "ab", true}, block::Text{"и ещё"}}),
          assistant({block::Raw{{{"type", "server_tool_use"}, {"id", "s1"}}}, block::Text{""}}),
      }));
}

TEST(StoredBlocks, NotesWrittenWhileTheModelAnswered) {
  // Ends without a full stop, since either "." or the words in `wrote` finish the sentence.
  const std::string head = "Дополнение, которое я отправил, пока ты отвечал:\nстоп\n\nУчти его и продолжи";
  const std::string reasoning =
      "\n\nТвои рассуждения до дополнения (продолжай их, не начинай заново):\n<рассуждения>\nдумал\n</рассуждения>";
  const std::string wrote = " ответ с того места, где остановился: начало ответа выше, не повторяй его.";
  // A note is wrapped in the instructions if `wrote` is a boolean or the reasoning is not blank.
  // With `wrote` set to "yes" and no reasoning it stays the bare text, as it does with blank
  // reasoning. The reasoning itself is trimmed before it is quoted.
  const std::pair<const char*, std::string> cases[] = {
      {R"({"type": "note", "text": "стоп", "reasoning": "  "})", "стоп"},
      {R"({"type": "note", "text": "стоп", "wrote": true})", head + wrote},
      {R"({"type": "note", "text": "стоп", "wrote": false, "reasoning": " думал\n"})", head + "." + reasoning},
      {R"({"type": "note", "text": "стоп", "wrote": true, "reasoning": "думал"})", head + wrote + reasoning},
      {R"({"type": "note", "text": "стоп", "wrote": "yes"})", "стоп"},
  };
  for (const auto& [stored, text] : cases) {
    SnapshotSource none{};
    auto converted = llm_messages_from_chat({json::parse(stored)}, none);
    ASSERT_TRUE(converted) << stored;
    EXPECT_EQ(*converted, std::vector{user({block::Text{text}})}) << stored;
  }
}

// Everything said before the compaction point is replaced by its summary, while system messages
// from before it are kept.
TEST_F(Conversation, CompactionCutsTheHistory) {
  const json compaction = {{"type", "compaction"}, {"summary", "S"}};
  // The point lies in the middle of a message: "old", "before" and "u1" must go, while "after" and
  // the later messages stay.
  const std::vector<ChatMessage> messages = {
      {"system", "A", {}, {}},
      {"user", "u1", {}, {}},
      {"assistant",
       "old",
       {},
       {{{"type", "text"}, {"text", "before"}}, compaction, {{"type", "text"}, {"text", "after"}}}},
      {"system", "B", {}, {}},
      {"user", "u4", {}, {}},
  };
  // The summary goes in as a user message, placed where the history was cut.
  const std::string summary = "Резюме предыдущей части разговора (контекст сжат):\n\nS";
  EXPECT_EQ(apply_compaction(messages),
            (std::vector<ChatMessage>{{"system", "A", {}, {}},
                                      {"user", summary, {}, {}},
                                      {"assistant", "", {}, {{{"type", "text"}, {"text", "after"}}}},
                                      {"system", "B", {}, {}},
                                      {"user", "u4", {}, {}}}));

  auto built = build(messages, with_system(" base "));
  ASSERT_TRUE(built) << built.error();
  // The trimmed system text of the options comes first, then the system messages in their order,
  // with blank lines between. They no longer appear among the messages.
  EXPECT_EQ(built->system, "base\n\nA\n\nB");
  EXPECT_EQ(built->messages,
            (std::vector{user({block::Text{summary}}), assistant({block::Text{"after"}}), user({block::Text{"u4"}})}));

  // The last point counts; a point that ends its message leaves nothing of that message.
  const std::vector<ChatMessage> twice = {
      {"assistant", "", {}, {compaction}},
      {"user", "u", {}, {}},
      {"assistant", "", {}, {{{"type", "compaction"}}}},
  };
  // The last point has no summary, so just the heading remains. The summary "S" of the earlier
  // point goes with the rest of the history.
  EXPECT_EQ(apply_compaction(twice),
            (std::vector<ChatMessage>{{"user", "Резюме предыдущей части разговора (контекст сжат):\n\n", {}, {}}}));
  // These two messages have no compaction point and must come back unchanged.
  EXPECT_EQ(apply_compaction(std::vector(messages.begin(), messages.begin() + 2)),
            std::vector(messages.begin(), messages.begin() + 2));
}

// After the repair each tool call has its result in the user message directly behind it.
TEST(MissingToolResults, EveryCallGetsAResult) {
  const auto call = [](const char* id) { return block::ToolUse{id, "Read", json::object()}; };
  // With no message behind the call, a new user message is added. With some results already there,
  // the missing one goes in front of them, so t2 comes before t1. Between two assistant messages a
  // user message is inserted.
  const struct {
    std::vector<LlmMessage> messages, repaired;
  } cases[] = {
      {{user({block::Text{"go"}}), assistant({block::Text{"x"}, call("t1")})},
       {user({block::Text{"go"}}), assistant({block::Text{"x"}, call("t1")}),
        user({block::ToolResult{"t1", kStopped, true}})}},
      {{assistant({call("t1"), call("t2")}), user({block::ToolResult{"t1", "r", false}, block::Text{"next"}})},
       {assistant({call("t1"), call("t2")}),
        user({block::ToolResult{"t2", kStopped, true}, block::ToolResult{"t1", "r", false}, block::Text{"next"}})}},
      {{assistant({call("t1")}), assistant({call("t2")}), user({block::ToolResult{"t2", "r", false}})},
       {assistant({call("t1")}), user({block::ToolResult{"t1", kStopped, true}}), assistant({call("t2")}),
        user({block::ToolResult{"t2", "r", false}})}},
  };
  for (const auto& c : cases) {
    // The repair changes the list in place, and the cases are const, so it works on a copy.
    std::vector<LlmMessage> messages = c.messages;
    fill_missing_tool_results(messages);
    EXPECT_EQ(messages, c.repaired);
  }
}

// Shows that building a conversation includes the repair, so a history that breaks off at a tool
// call can still be sent. The call's own input stays as stored.
TEST_F(Conversation, ToolCallLeftLastGetsAResult) {
  auto built =
      build({{"user", "go", {}, {}},
             {"assistant", "", {}, {{{"type", "tool_use"}, {"id", "t1"}, {"name", "Read"}, {"input", {{"p", 1}}}}}}});
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->messages,
            (std::vector{user({block::Text{"go"}}), assistant({block::ToolUse{"t1", "Read", {{"p", 1}}}}),
                         user({block::ToolResult{"t1", kStopped, true}})}));
}

TEST(ChatRequestRecords, MessagesReadAsObjectsOrArrays) {
  const Attachment file{"/a/p.png", "p.png", "image/png", 3};
  // `read` holds either the expected message or the expected error. Just the role is required, and
  // unknown fields are ignored. In the array form the fields go by position: trailing ones may be
  // left out, but zero or five elements are refused. A null content is an error, not an empty
  // text. Blocks are kept as they come, even the number 1.
  const struct {
    const char* value;
    Result<ChatMessage> read;
  } cases[] = {
      {R"({"role": "user"})", ChatMessage{"user", "", {}, {}}},
      {R"({"role": "assistant", "content": "hi", "blocks": [1, {"type": "text"}], "extra": 1})",
       ChatMessage{"assistant", "hi", {}, {1, {{"type", "text"}}}}},
      {R"({"role": "user", "attachments": [{"path": "/a/p.png", "name": "p.png", "mime": "image/png", "size": 3},
                                           ["/a/p.png", "p.png", "image/png", 3]]})",
       ChatMessage{"user", "", {file, file}, {}}},
      {R"(["user", "hi", [], [{"type": "text"}]])", ChatMessage{"user", "hi", {}, {{{"type", "text"}}}}},
      {R"(["user"])", ChatMessage{"user", "", {}, {}}},
      {R"({"content": "hi"})", fail("missing field `role`")},
      {R"({"role": 5})", fail("invalid type: integer `5`, expected a string")},
      {R"({"role": "user", "content": null})", fail("invalid type: null, expected a string")},
      {R"({"role": "user", "attachments": {}})", fail("invalid type: map, expected a sequence")},
      {R"({"role": "user", "blocks": "x"})", fail("invalid type: string \"x\", expected a sequence")},
      {R"({"role": "user", "attachments": [{"name": "p"}]})", fail("missing field `path`")},
      {R"("user")", fail("invalid type: string \"user\", expected struct ChatMessage")},
      {R"([])", fail("invalid length 0, expected struct ChatMessage with 4 elements")},
      {R"(["user", "", [], [], 1])", fail("invalid length 5, expected struct ChatMessage with 4 elements")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_record(json::parse(c.value), std::type_identity<ChatMessage>{}), c.read) << c.value;
}

// In the options null means the same as a missing field, unlike the content of a message, and
// there is no array form.
TEST(ChatRequestRecords, OptionsFromTheInterface) {
  const struct {
    const char* value;
    Result<ChatOptions> read;
  } cases[] = {
      {R"({})", ChatOptions{}},
      {R"({"system": null, "maxTokens": null, "temperature": null, "reasoning": null, "webSearch": null})",
       ChatOptions{}},
      {R"({"system": "S", "maxTokens": 4294967295, "temperature": 0.7, "reasoning": true, "webSearch": false,
           "tools": [{"name": "x"}], "serverTools": [{}], "toolChoiceNone": true})",
       [] {
         // The largest value that fits 32 unsigned bits. The cases below refuse one more, a
         // negative number and a fraction.
         ChatOptions all = with_system("S");
         all.maxTokens = 4294967295u;
         // The field is a float, so the value read as a double has to be narrowed to compare equal
         // to 0.7f.
         all.temperature = 0.7f;
         all.reasoning = true;
         all.webSearch = false;
         return all;
       }()},
      {R"({"temperature": 1})",
       [] {
         ChatOptions one;
         // A whole number is accepted for the temperature, while a string is not.
         one.temperature = 1.0f;
         return one;
       }()},
      {R"({"maxTokens": 4294967296})", fail("invalid value: integer `4294967296`, expected u32")},
      {R"({"maxTokens": -1})", fail("invalid value: integer `-1`, expected u32")},
      {R"({"maxTokens": 1.5})", fail("invalid type: floating point `1.5`, expected u32")},
      {R"({"temperature": "hot"})", fail("invalid type: string \"hot\", expected f64")},
      {R"({"reasoning": 1})", fail("invalid type: integer `1`, expected a boolean")},
      {R"({"system": []})", fail("invalid type: sequence, expected a string")},
      {R"([])", fail("invalid type: sequence, expected struct ChatOptions")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_record(json::parse(c.value), std::type_identity<ChatOptions>{}), c.read) << c.value;
}

}  // namespace
}  // namespace velmo
