// The TodoWrite tool: the model's list cleaned, handed to the host and counted for the model.
#include "agent/mod/todo_write.hpp"

#include "agent/tools/tool_result.hpp"
#include "tests/agent/mod/recording_host.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace todo_write_test {
namespace {

using namespace velmo;
using nlohmann::json;
using velmo::testing::RecordingHost;

// Runs the tool against a recording host and compares three results of one list: the text for the
// model, the meta and what the host was handed. The helper builds an item in its cleaned form,
// with three string fields, so the tables can set loose input beside the expected list. Input that
// holds no list must fail before the host is reached.
json item(std::string content, std::string status, std::string active) {
  return {{"content", std::move(content)}, {"status", std::move(status)}, {"activeForm", std::move(active)}};
}

TEST(TodoWrite, TheListIsCleanedStoredAndCounted) {
  struct Case {
    json todos;
    json stored;
    std::string text;
  };
  // Status is matched exactly: "done", "Completed" and 3 all become pending, so the third case
  // counts 1 of 5. Items whose content is missing, blank or not a string are dropped before
  // counting, which makes the fourth case 1 of 2. A missing or non-string activeForm falls back to
  // the content, while an empty string is kept.
  const std::vector<Case> cases = {
      {json::array(), json::array(), "Список задач обновлён: выполнено 0 из 0. Продолжай по списку."},
      {{{{"content", "  собрать проект \n"}}},
       {item("собрать проект", "pending", "собрать проект")},
       "Список задач обновлён: выполнено 0 из 1. Продолжай по списку."},
      {{{{"content", "a"}, {"status", "done"}},
        {{"content", "b"}, {"status", "Completed"}},
        {{"content", "c"}, {"status", 3}},
        {{"content", "d"}, {"status", "completed"}, {"activeForm", "делаю d"}, {"extra", true}},
        {{"content", "e"}, {"status", "in_progress"}}},
       {item("a", "pending", "a"), item("b", "pending", "b"), item("c", "pending", "c"),
        item("d", "completed", "делаю d"), item("e", "in_progress", "e")},
       "Список задач обновлён: выполнено 1 из 5. Продолжай по списку."},
      {{{{"content", "a"}}, {{"content", " \t"}}, {{"content", "c"}, {"status", "completed"}}},
       {item("a", "pending", "a"), item("c", "completed", "c")},
       "Список задач обновлён: выполнено 1 из 2. Продолжай по списку."},
      {{{{"content", 1}}, "text", {{"status", "pending"}}, {{"content", "x"}, {"activeForm", ""}},
        {{"content", "y"}, {"activeForm", 7}}},
       {item("x", "pending", ""), item("y", "pending", "y")},
       "Список задач обновлён: выполнено 0 из 2. Продолжай по списку."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.todos.dump());
    RecordingHost host;
    tools::ToolOutput result = run_todo_write(host, {{"todos", c.todos}});
    EXPECT_EQ(result.text, c.text);
    EXPECT_FALSE(result.is_error);
    EXPECT_EQ(result.meta, nlohmann::ordered_json({{"todos", c.stored}}));
    // The host records each list it is given, so this also proves a single store per call.
    EXPECT_EQ(host.todos, std::vector<json>{c.stored});
    // The same list again gives the same answer.
    EXPECT_EQ(run_todo_write(host, {{"todos", c.todos}}).text, c.text);
  }
}

TEST(TodoWrite, WithoutAListNothingChanges) {
  for (const json& input : {json{{"todos", {{"content", "a"}}}}, json{{"todos", "a"}}, json::object(), json::array()}) {
    RecordingHost host;
    tools::ToolOutput result = run_todo_write(host, input);
    EXPECT_EQ(result.text, "не задан список todos") << input.dump();
    EXPECT_TRUE(result.is_error);
    EXPECT_TRUE(result.meta.is_null());
    EXPECT_TRUE(host.todos.empty());
  }
}

}  // namespace
}  // namespace todo_write_test
