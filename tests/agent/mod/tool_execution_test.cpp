// The tools that the gate lets through, run by name on a turn of the program's own start: names
// that are no tool, a shell command's live output and its stop, background tasks per reply, the
// file changes that undo takes back, and the todo list.
#include "agent/tools/file_stamps.hpp"

#include "agent/mod/mcp_tool_cell.hpp"
#include "agent/mod/turn_tools.hpp"
#include "agent/tools/address_policy.hpp"
#include "mcp/mcp_manager.hpp"
#include "support/fake_mcp_servers.hpp"
#include "support/http_server.hpp"
#include "support/process_group.hpp"
#include "tests/agent/mod/gate_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace tool_execution_test {
namespace {

using namespace velmo;
using namespace std::chrono_literals;
using nlohmann::json;
using tools::ToolOutput;
using velmo::testing::GateTurn;
using velmo::testing::read_file;
using velmo::testing::write_file;

class ToolExecution : public velmo::testing::GateTest {
 protected:
  // Hands the call straight to execute_tool with the turn's own context, host, live reply and stop
  // token, and returns the raw ToolOutput before it becomes a tool_result block. It returns only
  // when the tool is done, so a test that must act while a command still runs uses start_call
  // instead.
  ToolOutput run_tool(GateTurn& turn, const std::string& call_id, std::string_view name, const json& input) {
    return execute_tool(turn.context, *turn.host, turn.run->live, call_id, name, input, turn.run->stop.get_token());
  }
};

TEST_F(ToolExecution, NamesThatAreNoToolOrNotAvailable) {
  GateTurn& turn = begin_turn(PermissionMode::default_mode);
  // An empty text stands for the general "no such tool" answer, which is built in the loop from
  // the name. Names are matched with their letter case, so "read" is unknown although Read exists.
  // A single underscore makes "mcp_" an ordinary unknown name, while the bare prefix "mcp__" is
  // already taken for an external tool and gets the answer about those.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"read", ""}, {"Task", ""}, {"Agent", ""}, {"mcp_", ""},
      {"Skill", "нет навыка «»; есть: "},  // a turn without skills
      {"Browser", "браузер недоступен"},
      {"Computer",
       "Управление компьютером недоступно: оно выключено в настройках (Агент → Управление компьютером) или модель не "
       "видит картинки."},
      {"mcp__", "внешние инструменты недоступны"},
      {"mcp__a__b", "внешние инструменты недоступны"},
  };
  for (const auto& [name, text] : cases) {
    // The whole list is compared, order included, so a change in what a default turn offers has to
    // be repeated here. Skill, Browser and Computer are not in it, yet they get answers of their
    // own that say why they cannot be used.
    const std::string expected =
        text.empty() ? fmt::format("Нет инструмента «{}». Есть: Bash, TaskOutput, TaskStop, Read, Glob, Grep, Write, "
                                   "Edit, TodoWrite, AskUserQuestion.",
                                   name)
                     : text;
    ToolOutput result = run_tool(turn, "t1", name, json::object());
    EXPECT_EQ(result.text, expected) << name;
    EXPECT_TRUE(result.is_error) << name;
  }
}

// With many tools the text names the closest few of them and counts the rest.
TEST(NoSuchTool, NamesTheClosestFewOfManyTools) {
  // With the loop below this makes 4 + 300 = 304 names. The expected text counts 288 of them as
  // the rest, so 16 are written out, and "Bash" has to lead them as the nearest to "Bsh".
  std::vector<std::string> offered = {"Bash", "Read", "Write", "Edit"};
  for (int i = 0; i < 300; ++i) offered.push_back(fmt::format("mcp__server__tool_number_{}", i));
  const std::string text = no_such_tool_text("Bsh", offered);
  EXPECT_TRUE(text.starts_with("Нет инструмента «Bsh». Есть: Bash, ")) << text;
  EXPECT_TRUE(text.ends_with(" и ещё 288 — все они в списке инструментов.")) << text;
  // A short list is given in full, in the order it was offered and without the closing count, even
  // when no name resembles the one asked for.
  EXPECT_EQ(no_such_tool_text("X", std::vector<std::string>{"Read", "Grep"}), "Нет инструмента «X». Есть: Read, Grep.");
}

// A scripted server in the user's file: the calls of the tools the turn offered, and of one whose
// server was switched off after the turn listed it.
TEST_F(ToolExecution, McpCallsRunOnTheServerOfTheOfferedTool) {
  velmo::testing::FakeMcpServers fakes;
  // Pictures that are no base64, and base64 of no picture: no image, the text as before.
  const json broken_pictures = json::array({{{"type", "image"}, {"data", "не base64"}, {"mimeType", "image/png"}},
                                            {{"type", "image"}, {"data", "bm90IGEgcG5n"}, {"mimeType", "image/png"}}});
  // Each key is a tool and each value the scripted answer to its call. "empty" answers with a bare
  // number where an object with content is expected, and "long" gives 70000 characters so that the
  // result has to be cut.
  const json calls = {{"empty", {{"result", 5}}},
                      {"bad", {{"result", {{"content", {{{"type", "text"}, {"text", "нельзя"}}}}, {"isError", true}}}}},
                      {"long", {{"result", {{"content", {{{"type", "text"}, {"text", std::string(70000, 'x')}}}}}}}},
                      {"broken", {{"result", {{"content", broken_pictures}}}}}};
  // "other", which is called further down, is left out here, so it is a name the server never
  // listed.
  const json tools = {{{"name", "empty"}}, {{"name", "bad"}}, {{"name", "long"}}, {{"name", "broken"}}};
  json entry = fakes.entry("x", {{"tools", tools}, {"calls", calls}});
  write_file(m_program->data_dir() / "mcp.json", json{{"mcpServers", {{"x", entry}}}}.dump());
  GateTurn& turn = begin_turn(PermissionMode::bypass);
  // The list returned by turn_tool_list is thrown away. The call is there so that the turn has
  // offered the server's tools before any of them is run, and it comes after the cell is set
  // because the context has to carry the cell by then.
  turn.context.mcp = std::make_shared<McpToolCell>(m_program->app().shared_state<McpManager>());
  (void)turn_tool_list(turn.context);

  const json meta = {{"server", "x"}, {"tool", "empty"}};
  ToolOutput empty = run_tool(turn, "t1", "mcp__x__empty", {{"a", 1}});
  EXPECT_EQ(empty.text, "(инструмент ничего не вернул)");
  EXPECT_FALSE(empty.is_error);
  // The meta names the server and the tool even when the tool gave nothing back.
  EXPECT_EQ(json(empty.meta), meta);
  ToolOutput bad = run_tool(turn, "t2", "mcp__x__bad", json::object());
  EXPECT_EQ(bad.text, "нельзя");
  EXPECT_TRUE(bad.is_error);
  // Only bounds are checked: of 70000 characters fewer than 61000 bytes may remain, and the first
  // 30000 must be untouched, so the cut has to fall behind the head of the text.
  ToolOutput cut = run_tool(turn, "t3", "mcp__x__long", json::object());
  EXPECT_LT(cut.text.size(), 61000u);
  EXPECT_TRUE(cut.text.starts_with(std::string(30000, 'x'))) << cut.text.substr(0, 100);
  // Each picture that cannot be used leaves one placeholder line, and the output carries no image.
  ToolOutput broken = run_tool(turn, "t6", "mcp__x__broken", json::object());
  EXPECT_EQ(broken.text, "[картинка]\n[картинка]");
  EXPECT_FALSE(broken.image);
  // The server is known but the tool was never offered, so there is no server and tool pair to
  // report and the meta stays null. The switched-off server below differs: its tool was offered,
  // and the meta is kept.
  ToolOutput unknown = run_tool(turn, "t4", "mcp__x__other", json::object());
  EXPECT_EQ(unknown.text, "Нет инструмента «mcp__x__other»");
  EXPECT_TRUE(json(unknown.meta).is_null());

  // Neither the turn nor its tool list is made anew, so the tool still counts as offered and the
  // failure has to come from the server's changed entry. The expected text names the server twice,
  // once in the prefix and once in the error itself.
  entry["disabled"] = true;
  write_file(m_program->data_dir() / "mcp.json", json{{"mcpServers", {{"x", entry}}}}.dump());
  ToolOutput off = run_tool(turn, "t5", "mcp__x__empty", json::object());
  EXPECT_EQ(off.text, "MCP-сервер «x»: MCP-сервер «x» выключен");
  EXPECT_TRUE(off.is_error);
  EXPECT_EQ(json(off.meta), meta);
}

TEST_F(ToolExecution, TheFileToolsWorkInTheProject) {
  write_file(project() / "src/a.txt", "альфа\nбета\n");
  GateTurn& turn = begin_turn(PermissionMode::default_mode);
  // The path is relative and must be resolved against the project folder, while Glob below answers
  // with the absolute path, one per line.
  ToolOutput read = run_tool(turn, "r1", "Read", {{"file_path", "src/a.txt"}});
  EXPECT_NE(read.text.find("бета"), std::string::npos) << read.text;
  ToolOutput glob = run_tool(turn, "g1", "Glob", {{"pattern", "**/*.txt"}});
  EXPECT_EQ(glob.text, (project() / "src/a.txt").string() + "\n");
  ToolOutput grep = run_tool(turn, "g2", "Grep", {{"pattern", "бет"}, {"output_mode", "files_with_matches"}});
  EXPECT_NE(grep.text.find("a.txt"), std::string::npos) << grep.text;
}

// A page through the dispatch: its text and meta reach the tool_result block. The turn's own
// policy is the system's, which keeps the same server, on loopback, out of reach.
TEST_F(ToolExecution, WebFetchGivesThePagesTextAndMeta) {
  velmo::testing::FakeHttpServer server([](httplib::Server& s) {
    s.Get("/page", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<h1>Привет</h1><p>мир</p>", "text/html; charset=utf-8");
    });
  });
  GateTurn& turn = begin_turn(PermissionMode::default_mode);
  const ToolOutput refused = run_tool(turn, "w0", "WebFetch", {{"url", server.url("/page")}});
  EXPECT_TRUE(refused.is_error);
  EXPECT_TRUE(refused.text.starts_with("127.0.0.1 — адрес во внутренней сети")) << refused.text;
  // No connection at all was made: the address is judged before the server is contacted, not after
  // its answer has come in.
  EXPECT_EQ(server.connections(), 0);

  turn.context.web_fetch.addresses = std::make_shared<const tools::TableAddressPolicy>(
      std::map<std::string, std::vector<std::string>>{{"site.test", {"127.0.0.1"}}});
  const std::string url = server.url("/page", "site.test");
  const auto block = tools::tool_result_block(run_tool(turn, "w1", "WebFetch", {{"url", url}}), "w1");
  // The dump is compared as text, so the order of the members counts too. The 10 chars are
  // characters and not bytes: 6 for the first word, 1 for the line break and 3 for the second,
  // which would be 19 bytes in UTF-8.
  EXPECT_EQ(block.dump(), fmt::format(R"({{"type":"tool_result","tool_use_id":"w1","content":"{0}\n\nПривет\nмир",)"
                                      R"("meta":{{"url":"{0}","status":200,"chars":10}}}})",
                                      url));
}

TEST_F(ToolExecution, AShellCommandsOutputIsShownWhileItRuns) {
  GateTurn& turn = begin_turn(PermissionMode::default_mode);
  ToolOutput result = run_tool(turn, "b1", "Bash", {{"command", "echo one; echo two"}});
  EXPECT_FALSE(result.is_error) << result.text;
  // The pieces come paced: the last may follow the call's end by a moment.
  std::string streamed;
  EXPECT_TRUE(page().wait_until(
      [&](const std::vector<json>&) {
        // Every check goes through all the events from the start again, so the text has to be
        // emptied first or the earlier pieces would be added twice.
        streamed.clear();
        for (const json& event : agent_events("output")) {
          EXPECT_EQ(event["id"], "b1");
          EXPECT_EQ(event["msgId"], "m1");
          streamed += event["text"].get<std::string>();
        }
        return streamed == "one\ntwo\n";
      },
      velmo::testing::kGateHang))
      << streamed;
  // The same text is also kept in the run's state under the call's id, apart from the events that
  // carried it to the page.
  EXPECT_EQ(ok("agent_runs", json::object())[0]["state"]["outputs"], json({{"b1", "one\ntwo\n"}}));
}

TEST_F(ToolExecution, ABackgroundTaskBelongsToItsReply) {
  GateTurn& turn = begin_turn(PermissionMode::default_mode, "c1");
  ToolOutput started = run_tool(turn, "b1", "Bash", {{"command", "echo готово"}, {"run_in_background", true}});
  ASSERT_FALSE(started.is_error) << started.text;
  // The call returns without the command's output; the id in its meta is the handle for TaskOutput
  // and TaskStop.
  const std::string id = started.meta["background"].get<std::string>();
  EXPECT_TRUE(agent().background_tasks()->lock()->contains(id));

  ToolOutput output = run_tool(turn, "o1", "TaskOutput", {{"task_id", id}, {"wait_seconds", 30}});
  EXPECT_FALSE(output.is_error) << output.text;
  EXPECT_TRUE(output.text.starts_with("готово\n")) << output.text;
  // Dropping the first three characters of the id leaves its short form. The task is found by that
  // as well, and the meta still reports the full id.
  ToolOutput by_number = run_tool(turn, "o2", "TaskOutput", {{"task_id", id.substr(3)}});
  EXPECT_FALSE(by_number.is_error) << by_number.text;
  EXPECT_EQ(by_number.meta["task"], id);

  // A turn in another chat gets the answer for an unknown task, even with the exact id, and its
  // TaskStop must leave the task in place: the owner's own TaskStop succeeds right after. The
  // reference to the first turn stays in use across this second begin_turn.
  GateTurn& other = begin_turn(PermissionMode::default_mode, "c2");
  for (const char* tool : {"TaskOutput", "TaskStop"}) {
    ToolOutput missing = run_tool(other, "o3", tool, {{"task_id", id}});
    EXPECT_TRUE(missing.is_error);
    EXPECT_TRUE(missing.text.starts_with(fmt::format("нет фоновой задачи «{}»", id))) << missing.text;
  }
  EXPECT_EQ(run_tool(turn, "s1", "TaskStop", {{"task_id", id}}).text, fmt::format("Задача {} остановлена.", id));
}

TEST_F(ToolExecution, AStopDuringAShellCommandEndsItsWholeGroup) {
  GateTurn& turn = begin_turn(PermissionMode::bypass);
  // The shell prints its own process id, which serves below as the id of its group, and leaves one
  // sleep in the background and one in the foreground. Ending just the shell would let a sleep
  // live on. The call is started without waiting for it, because the stop has to come while it
  // runs.
  auto pending = start_call(turn, tool_call("b1", "Bash", {{"command", "sleep 100 & echo $$; sleep 100"}}));
  std::optional<json> first;
  ASSERT_TRUE(page().wait_until(
      [&](const std::vector<json>&) {
        for (const json& event : page().events("agent")) {
          if (event["type"] == "output") first = event;
        }
        return first.has_value();
      },
      velmo::testing::kGateHang));
  const pid_t group = std::stoi((*first)["text"].get<std::string>());
  // The group is first seen alive; otherwise the check that it is gone could pass without the stop
  // having done anything.
  EXPECT_FALSE(velmo::testing::live_group_members(group).empty());
  ok("agent_stop", {{"chatId", "c1"}});
  EXPECT_TRUE(pending.cancelled());
  EXPECT_TRUE(velmo::testing::wait_group_gone(group, 30s));  // long before the sleeps would end
}

TEST_F(ToolExecution, WriteAndEditKeepWhatUndoNeeds) {
  write_file(project() / "a.txt", "one\ntwo\n");
  GateTurn& turn = begin_turn(PermissionMode::default_mode);
  ToolOutput written = run_tool(turn, "w1", "Write", {{"file_path", "new.txt"}, {"content", "новый\n"}});
  ASSERT_FALSE(written.is_error) << written.text;
  EXPECT_EQ(written.meta["path"], (project() / "new.txt").string());
  EXPECT_EQ(written.meta["created"], true);
  EXPECT_EQ(written.meta["added"], 1);
  // A null "before" marks a file that did not exist, which is why undo deletes new.txt. For the
  // edited file "before" holds the whole former text, and undo writes that back.
  EXPECT_TRUE(written.meta["undo"]["before"].is_null());
  ToolOutput edited =
      run_tool(turn, "e1", "Edit", {{"file_path", "a.txt"}, {"old_string", "two"}, {"new_string", "TWO"}});
  ASSERT_FALSE(edited.is_error) << edited.text;
  EXPECT_EQ(edited.meta["undo"]["before"], "one\ntwo\n");
  EXPECT_EQ(edited.meta["removed"], 1);
  EXPECT_EQ(read_file(project() / "a.txt"), "one\nTWO\n");

  // The 2 answers the two call ids given, one for the file that was created and one for the file
  // that was edited.
  EXPECT_EQ(ok("agent_undo", {{"chatId", "c1"}, {"toolUseIds", {"w1", "e1"}}}), 2);
  EXPECT_EQ(read_file(project() / "a.txt"), "one\ntwo\n");
  EXPECT_FALSE(std::filesystem::exists(project() / "new.txt"));

  // A turn without a data folder changes files it cannot note: nothing to undo then.
  turn.context.data_dir.clear();
  ToolOutput unnoted = run_tool(turn, "w2", "Write", {{"file_path", "b.txt"}, {"content", "b"}});
  EXPECT_TRUE(unnoted.meta["undo"].is_null());
}

TEST_F(ToolExecution, TheTodoListReachesTheInterfaceAndTheChat) {
  save_chat("c1");
  GateTurn& turn = begin_turn(PermissionMode::default_mode);
  const json todos = {{{"content", "шаг"}, {"status", "in_progress"}, {"activeForm", "делаю шаг"}}};
  ToolOutput result = run_tool(turn, "t1", "TodoWrite", {{"todos", todos}});
  // The single step is in progress, and only completed ones are counted, hence 0 of 1.
  EXPECT_EQ(result.text, "Список задач обновлён: выполнено 0 из 1. Продолжай по списку.");
  EXPECT_EQ(agent_events("todos"), std::vector<json>{json({{"type", "todos"}, {"chatId", "c1"}, {"todos", todos}})});
  turn.host.reset();  // its stores have reached the chat
  EXPECT_EQ(ok("local_chat_get", {{"id", "c1"}})["todos"], todos);
}

}  // namespace
}  // namespace tool_execution_test
