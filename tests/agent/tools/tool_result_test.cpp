/*
 * Checks the pure helpers around tool calls: turning a ToolOutput into a tool_result block,
 * growing and reading lists of reply blocks, and small text, task and date helpers. Two
 * parameterized suites run one body over tables of named cases, while the other tests spell out
 * their inputs. The block cases compare serialized text, so member order counts there; the reply
 * cases compare json values, where it doesn't. No test touches files or the network.
 */
#include "agent/tools/executor_helpers.hpp"
#include "agent/tools/reply_content.hpp"
#include "agent/tools/tool_result.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using namespace velmo::tools;
using nlohmann::json;
using nlohmann::ordered_json;

struct BlockCase {
  const char* name;
  ToolOutput output;
  std::string block;  // compact, members in the order written
};

// GoogleTest finds this overload by argument-dependent lookup and shows the case name in its
// messages instead of the raw bytes of the struct.
void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

class ToolResultBlockTest : public ::testing::TestWithParam<BlockCase> {};

TEST_P(ToolResultBlockTest, WritesOnlyTheMembersTheOutputHas) {
  // dump() puts everything on one line, so a member that should have been left out, or one in the
  // wrong place, fails as plainly as a wrong value.
  EXPECT_EQ(tool_result_block(GetParam().output, "call_1").dump(), GetParam().block);
}

// The keys are deliberately out of alphabetical order: path, lines, denied. A plain json object
// would sort them to denied, lines, path, so this meta shows whether tool_result_block keeps an
// ordered_json as it was written.
ordered_json meta_in_tool_order() {
  ordered_json meta = ordered_json::object();
  meta["path"] = "/p/f.txt";
  meta["lines"] = 0;
  meta["denied"] = true;
  return meta;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolResultBlockTest,
    ::testing::Values(
        BlockCase{"PlainResultHasThreeMembers", tool_text_result("ok"),
                  R"({"type":"tool_result","tool_use_id":"call_1","content":"ok"})"},
        BlockCase{"ErrorResult", tool_error_result("файла нет: /p/x"),
                  R"({"type":"tool_result","tool_use_id":"call_1","content":"файла нет: /p/x","is_error":true})"},
        BlockCase{"MetaKeepsItsOrder", ToolOutput{"(файл пуст)", false, meta_in_tool_order(), std::nullopt},
                  R"j({"type":"tool_result","tool_use_id":"call_1","content":"(файл пуст)",)j"
                  R"j("meta":{"path":"/p/f.txt","lines":0,"denied":true}})j"},
        BlockCase{
            "ImageWithoutSize",
            ToolOutput{"", false, nullptr, velmo::Attachment{"/a/shot.png", "shot.png", "image/png", std::nullopt}},
            R"({"type":"tool_result","tool_use_id":"call_1","content":"",)"
            R"("image":{"path":"/a/shot.png","name":"shot.png","mime":"image/png"}})"},
        BlockCase{"ImageWithSize",
                  ToolOutput{"x", true, nullptr, velmo::Attachment{"/a/s.jpg", "s.jpg", "image/jpeg", 12}},
                  R"({"type":"tool_result","tool_use_id":"call_1","content":"x","is_error":true,)"
                  R"("image":{"path":"/a/s.jpg","name":"s.jpg","mime":"image/jpeg","size":12}})"},
        // A file's bytes that are not UTF-8 would make the block unwritable.
        BlockCase{"BytesThatAreNotUtf8", tool_text_result("a\xFF\xC3z"),
                  "{\"type\":\"tool_result\",\"tool_use_id\":\"call_1\",\"content\":\"a\xEF\xBF\xBD\xEF\xBF\xBDz\"}"}));

// An absent meta is json null and an absent image is an empty optional; tool_result_block relies
// on both to leave those members out.
TEST(ToolResults, ConstructorsCopyTheTextAndCarryNothingElse) {
  const ToolOutput error = tool_error_result("нет");
  EXPECT_EQ(error.text, "нет");
  EXPECT_TRUE(error.is_error);
  EXPECT_TRUE(error.meta.is_null());
  EXPECT_FALSE(error.image);
  EXPECT_FALSE(tool_text_result("да").is_error);
}

struct AppendCase {
  const char* name;
  // Holds a json array; the test body converts it to a vector of blocks and back, so the expected
  // list can be written as one json value.
  json before;  // the block list
  std::vector<std::string> texts;
  json after;
};

void PrintTo(const AppendCase& c, std::ostream* os) { *os << c.name; }

class AppendTextBlockTest : public ::testing::TestWithParam<AppendCase> {};

// Runs the texts one after another over the same list, so a later text sees the block an earlier
// one made: "x" opens a text block, then "y" extends it to "xy".
TEST_P(AppendTextBlockTest, ExtendsOnlyATrailingTextBlock) {
  std::vector<json> blocks = GetParam().before;
  for (const std::string& text : GetParam().texts) append_text_block(blocks, text);
  EXPECT_EQ(json(blocks), GetParam().after);
}

const json kText = {{"type", "text"}, {"text", "a"}};
const json kToolUse = {{"type", "tool_use"}, {"id", "t"}, {"name", "Read"}, {"input", json::object()}};

// A new block is added unless the last one is an object whose type is exactly "text". When that
// block's text is not a string, as with 5, it is replaced instead of extended: appending "b"
// leaves "b" and no second block. Other members, such as citations, stay as they are.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppendTextBlockTest,
    ::testing::Values(
        AppendCase{"EmptyListEmptyText", json::array(), {""}, json::array({{{"type", "text"}, {"text", ""}}})},
        AppendCase{"XThenYMakeOneBlock", json::array(), {"x", "y"}, json::array({{{"type", "text"}, {"text", "xy"}}})},
        AppendCase{"AfterTextKeepsOtherMembers",
                   json::array({{{"type", "text"}, {"text", "a"}, {"citations", 1}}}),
                   {"b"},
                   json::array({{{"type", "text"}, {"text", "ab"}, {"citations", 1}}})},
        AppendCase{
            "AfterToolUse", json::array({kToolUse}), {"b"}, json::array({kToolUse, {{"type", "text"}, {"text", "b"}}})},
        AppendCase{"AfterThinking",
                   json::array({{{"type", "thinking"}, {"thinking", "t"}}}),
                   {"b"},
                   json::array({{{"type", "thinking"}, {"thinking", "t"}}, {{"type", "text"}, {"text", "b"}}})},
        AppendCase{"TextMissingOrNotAString",
                   json::array({kToolUse, {{"type", "text"}, {"text", 5}}}),
                   {"b"},
                   json::array({kToolUse, {{"type", "text"}, {"text", "b"}}})},
        AppendCase{"TypeMustBeExactlyText",
                   json::array({{{"type", "Text"}, {"text", "a"}}}),
                   {"b"},
                   json::array({{{"type", "Text"}, {"text", "a"}}, {{"type", "text"}, {"text", "b"}}})},
        AppendCase{"LastBlockNotAnObject",
                   json::array({"text"}),
                   {"b"},
                   json::array({"text", {{"type", "text"}, {"text", "b"}}})}));

// Server-side result types such as "web_fetch_tool_result" count too. Blocks that are not objects,
// lack a type or have a numeric one must give false rather than throw.
TEST(IsToolResultBlock, OnlyObjectsOfAToolResultType) {
  EXPECT_TRUE(is_tool_result_block({{"type", "tool_result"}, {"tool_use_id", "t"}, {"content", "x"}}));
  EXPECT_TRUE(is_tool_result_block({{"type", "web_fetch_tool_result"}, {"content", json::object()}}));
  for (const json& other : {kText, kToolUse, json("tool_result"), json{{"type", 1}}, json::object()})
    EXPECT_FALSE(is_tool_result_block(other)) << other;
}

// Takes any json as content, so a test can also pass something that is not a list.
json search_result(json items) { return json{{"type", "web_search_tool_result"}, {"content", std::move(items)}}; }

TEST(ReplySources, EachUrlOnceWithTheFirstTitleInOrderOfAppearance) {
  const std::vector<json> blocks = {
      search_result(json::array({{{"title", "A"}, {"url", "https://a"}},
                                 {{"url", "https://b"}},
                                 {{"title", "number url"}, {"url", 7}},
                                 "not an object",
                                 {{"title", 3}, {"url", ""}}})),
      kText,
      {{"type", "server_tool_use"}, {"content", json::array({{{"url", "https://c"}}})}},
      search_result("not a list"),
      search_result(
          json::array({{{"title", "A again"}, {"url", "https://a"}}, {{"title", "D"}, {"url", "https://d"}}})),
  };
  EXPECT_EQ(json(collect_reply_sources(blocks)), json::parse(R"([
    {"title": "A", "url": "https://a"}, {"title": "https://b", "url": "https://b"},
    {"title": "", "url": ""}, {"title": "D", "url": "https://d"}])"));
  EXPECT_TRUE(collect_reply_sources({kText}).empty());
}

// The caller owns both the position and the set. The first call returns u1; the second passes over
// u2, already in the set, and returns u3, leaving the position at 3; the third finds the end and
// returns nullopt. Returned URLs are added to the set, which is how several lists can share one.
TEST(ReplySources, UniqueSourcesStepsThroughOneListWithTheSharedSet) {
  const json list = json::array({{{"url", "u1"}}, {{"url", "u2"}}, {{"url", "u3"}}});
  SeenUrls seen = {"u2"};
  std::size_t at = 0;
  EXPECT_EQ(unique_sources(list, at, seen), (json{{"title", "u1"}, {"url", "u1"}}));
  EXPECT_EQ(unique_sources(list, at, seen), (json{{"title", "u3"}, {"url", "u3"}}));
  EXPECT_EQ(at, 3u);
  EXPECT_EQ(unique_sources(list, at, seen), std::nullopt);
  EXPECT_EQ(seen, (SeenUrls{"u1", "u2", "u3"}));
}

struct Task {
  std::string id;
};

// The number must match the whole rest of the id: "3" finds "bg-3" but neither "bg-13" nor "x-3".
// A repeated prefix is still seen through, so "7" finds "bg-bg-7". Empty input and a full id find
// nothing here.
TEST(ExecutorHelpers, FindsATaskByItsBareNumberOnly) {
  const std::map<std::string, std::shared_ptr<Task>> tasks = {
      {"bg-13", std::make_shared<Task>(Task{"bg-13"})},
      {"bg-3", std::make_shared<Task>(Task{"bg-3"})},
      {"bg-bg-7", std::make_shared<Task>(Task{"bg-bg-7"})},
      {"x-3", std::make_shared<Task>(Task{"x-3"})},
  };
  auto ids = [&](std::string digits) {
    std::vector<std::string> found;
    for (const std::shared_ptr<Task>& task : find_task_by_bare_id(tasks, std::move(digits))) found.push_back(task->id);
    return found;
  };
  EXPECT_EQ(ids("3"), std::vector<std::string>{"bg-3"});
  EXPECT_EQ(ids("7"), std::vector<std::string>{"bg-bg-7"});
  EXPECT_EQ(ids(""), std::vector<std::string>{});
  EXPECT_EQ(ids("bg-3"), std::vector<std::string>{});
}

// Copies the pieces into strings so that they compare directly with a list of expected strings.
std::vector<std::string> comma_pieces(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view piece : split_comma_list(text)) out.emplace_back(piece);
  return out;
}

// Commas inside braces, nested ones included, belong to the piece. A backslash takes away the
// special meaning of the next character and stays in the output: in "c\{d,e" the brace opens no
// group, so the comma splits it into "c\{d" and "e". Trimming covers tabs and the no-break space
// as well.
TEST(ExecutorHelpers, SplitsCommaListsTrimmedWithoutEmptyPieces) {
  EXPECT_EQ(comma_pieces(" *.ts ,, \t*.tsx\u00A0"), (std::vector<std::string>{"*.ts", "*.tsx"}));
  EXPECT_EQ(comma_pieces("*.{ts,tsx}"), (std::vector<std::string>{"*.{ts,tsx}"}));
  EXPECT_EQ(comma_pieces("src/{a,{b,c}}/*.rs, !*.{md,txt},x"),
            (std::vector<std::string>{"src/{a,{b,c}}/*.rs", "!*.{md,txt}", "x"}));
  EXPECT_EQ(comma_pieces("a\\,b,c\\{d,e"), (std::vector<std::string>{"a\\,b", "c\\{d", "e"}));
  EXPECT_EQ(comma_pieces(" , "), std::vector<std::string>{});
  EXPECT_EQ(comma_pieces("*.rs"), std::vector<std::string>{"*.rs"});
}

// A successful result passes through unchanged; a failure gets "type: " put before its message, so
// the reader learns which input was wrong.
TEST(ExecutorHelpers, GrepTypeErrorNamesTheTypeInput) {
  using Globs = std::vector<std::string>;
  EXPECT_EQ(grep_type_error<Globs>(Globs{"*.rs"}), Globs{"*.rs"});
  EXPECT_EQ(grep_type_error<Globs>(velmo::fail("неизвестный тип: cobol")).error(), "type: неизвестный тип: cobol");
}

TEST(ExecutorHelpers, TodayIsTheUtcDateOfTheClock) {
  using std::chrono::seconds;
  using std::chrono::system_clock;
  const auto at = [](std::int64_t s) { return system_clock::time_point(seconds(s)); };
  EXPECT_EQ(today_utc_date(at(0)), "1970-01-01");
  // 400 days before the epoch falls in 1968, yet the result is the epoch day: times before 1970
  // are clamped.
  EXPECT_EQ(today_utc_date(at(-86400 * 400)), "1970-01-01");
  EXPECT_EQ(today_utc_date(at(951782399)), "2000-02-28");  // 23:59:59
  // One second after the case above, the date moves to the leap day of a century year, which
  // exists because 2000 is divisible by 400.
  EXPECT_EQ(today_utc_date(at(951782400)), "2000-02-29");
  EXPECT_EQ(today_utc_date(at(1797465600 + 86399)), "2026-12-17");
  // Without an argument the real clock is read, so just the length of YYYY-MM-DD can be checked.
  EXPECT_EQ(today_utc_date().size(), 10u);
}

}  // namespace
