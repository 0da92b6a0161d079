// The velmo-call driver, run as a program through pipes: calls in, answers, channel messages
// and events out, one JSON line each.
#include "runtime/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

namespace {

using nlohmann::json;

// What one run of the driver left behind. lines keeps the parsed stdout in the order it was
// printed, and errors keeps stderr as raw text. exit_code stays -1 when the run could not be
// collected, a value that matches neither the 0 nor the 2 the tests expect.
struct Run {
  int exit_code = -1;
  std::vector<json> lines;
  std::string errors;
};

// The driver runs the program's own set-up: its home and data directory are a temporary folder.
Run run_driver(std::vector<std::string> arguments, const std::string& input) {
  // Must outlive the run, since the child's environment points into this folder.
  velmo::testing::TempDir home;
  std::vector<std::string> argv = {(velmo::testing::build_dir() / "tools/velmo-call/velmo-call").string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // Without the session bus address and DISPLAY, the child is not pointed at the desktop of
  // whoever runs the tests.
  rt::ProcessOptions options{.argv = argv,
                             .env = {{"HOME", home.path().string()},
                                     {"VELMO_HOME", (home / "velmo").string()},
                                     {"XDG_DATA_HOME", (home / "data").string()}},
                             .env_remove = {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY"},
                             .stdout_mode = rt::Stdio::pipe,
                             .stderr_mode = rt::Stdio::pipe};
  auto collected = rt::run_collect(options, {}, {.time_limit = std::chrono::seconds(60), .input = input});
  Run run;
  // A function that returns a value cannot use the ASSERT macros, so the failure is recorded here
  // and the caller goes on with an empty Run.
  if (!collected) {
    ADD_FAILURE() << collected.error();
    return run;
  }
  EXPECT_TRUE(collected->status.finished()) << "velmo-call did not end in time";
  run.exit_code = collected->status.code;
  run.errors = collected->err;
  std::istringstream out(collected->out);
  for (std::string line; std::getline(out, line);) {
    // With exceptions turned off, a line that is not JSON comes back as a discarded value, so the
    // test fails with that line's text instead of a parse exception.
    json value = json::parse(line, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << line;
    run.lines.push_back(value);
  }
  return run;
}

// Picks the lines of one kind and keeps their order. Tests can then index answers by position,
// however channel messages fall between them. A line without a kind counts as "".
std::vector<json> of_kind(const Run& run, std::string_view kind) {
  std::vector<json> out;
  for (const auto& line : run.lines) {
    if (line.value("kind", "") == kind) out.push_back(line);
  }
  return out;
}

TEST(VelmoCall, AnswersRejectsAndStreams) {
  std::string input =
      R"({"cmd":"probe_string","args":{"value":"привет"},"id":"a"})" "\n"
      R"({"cmd":"probe_u16","args":{"value":70000}})" "\n"
      R"({"cmd":"no_such_command","args":{}})" "\n"
      R"({"cmd":"probe_stream","args":{"count":30,"onEvent":{"$channel":"s"}}})" "\n"
      R"({"cmd":"probe_reply","args":{"value":"fail","reply":{"$channel":"r"}}})" "\n"
      R"({"cmd":"probe_raw","raw":"AAH/","headers":{"x-name":"a.png"}})" "\n"
      R"({"cmd":"plugin:window|start_dragging"})" "\n"
      R"({"cmd":"plugin:window|set_size"})" "\n"
      "not json\n"
      R"({"cmd":"probe_window","window":"quick"})" "\n";
  auto run = run_driver({"--test-commands", "--wait", "30"}, input);
  EXPECT_EQ(run.exit_code, 0) << run.errors;

  auto answers = of_kind(run, "answer");
  ASSERT_EQ(answers.size(), 8u) << json(run.lines).dump(1);
  EXPECT_EQ(answers[0], json({{"kind", "answer"}, {"id", "a"}, {"cmd", "probe_string"}, {"window", "main"}, {"ok", true},
                              {"value", "привет"}}));
  // This call gave no id, so it is answered under 2, its place in the input.
  EXPECT_EQ(answers[1]["id"], 2);
  EXPECT_EQ(answers[1]["error"], "invalid args `value` for command `probe_u16`: invalid value: integer `70000`, expected u16");
  EXPECT_EQ(answers[2]["ok"], false);
  EXPECT_EQ(answers[2]["error"], "command no_such_command not found");
  EXPECT_EQ(answers[3]["value"], nullptr);
  EXPECT_EQ(answers[4]["value"], nullptr);
  // Four base64 characters carry three bytes, hence size 3.
  EXPECT_EQ(answers[5]["value"], json({{"size", 3}, {"headers", {{"x-name", "a.png"}}}}));
  // Two commands of the same plugin get different verdicts, so permission is decided per command
  // and not per plugin.
  EXPECT_EQ(answers[6]["ok"], true);
  EXPECT_EQ(answers[7]["error"], "Command plugin:window|set_size not allowed by ACL");

  // The input hands out only the channels "s" and "r", so whatever is not "s" goes to reply.
  std::vector<json> stream, reply;
  for (const auto& line : of_kind(run, "channel")) {
    EXPECT_EQ(line["window"], "main");
    (line["channel"] == "s" ? stream : reply).push_back(line["message"]);
  }
  ASSERT_EQ(stream.size(), 30u);
  // Comparing each message with its index catches lost, repeated and reordered messages at once.
  for (std::size_t i = 0; i < stream.size(); ++i) EXPECT_EQ(stream[i], i);
  EXPECT_EQ(reply, (std::vector<json>{{{"ok", false}, {"error", "не вышло: «probe»"}}}));

  auto errors = of_kind(run, "error");
  ASSERT_EQ(errors.size(), 2u);
  // Input lines are counted from 1, and answered calls count too.
  EXPECT_EQ(errors[0]["line"], 9);
  EXPECT_EQ(errors[1]["error"], "no window quick");
}

// The driver copies a call's arguments: a line nested 200 000 deep overflowed its stack.
TEST(VelmoCall, ALineNestedTooDeepIsAnErrorAndTheDriverGoesOn) {
  std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  std::string input = R"({"cmd":"probe_string","args":{"value":)" + deep + "}}\n" +
                      R"({"cmd":"probe_string","args":{"value":"after"}})" + "\n";
  auto run = run_driver({"--test-commands", "--wait", "30"}, input);
  EXPECT_EQ(run.exit_code, 0) << run.errors;
  // The whole list is compared, so a second error or an extra key in this one fails the test as
  // well.
  EXPECT_EQ(of_kind(run, "error"),
            std::vector<json>{
                json({{"kind", "error"}, {"line", 1}, {"error", "the line: JSON nested deeper than 256 levels"}})});
  auto answers = of_kind(run, "answer");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["value"], "after");
}

TEST(VelmoCall, WithoutTestCommandsOnlyRegisteredBodiesAnswer) {
  // The same command answers when --test-commands is given. Here it is refused, yet the exit code
  // stays 0, because a refused call is still an answered one.
  auto run = run_driver({}, R"({"cmd":"probe_string","args":{"value":"x"}})" "\n");
  EXPECT_EQ(run.exit_code, 0) << run.errors;
  auto answers = of_kind(run, "answer");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["error"], "command probe_string not found");
}

TEST(VelmoCall, RunsTheProgramsOwnSetUp) {
  auto run = run_driver({}, R"({"cmd":"settings_set","args":{"patch":{"zoom":5}}})" "\n"
                            R"({"cmd":"ui_ready"})" "\n");
  EXPECT_EQ(run.exit_code, 0) << run.errors;
  auto answers = of_kind(run, "answer");
  ASSERT_EQ(answers.size(), 2u) << json(run.lines).dump(1);
  // The patch asks for 5 and the answer holds 1.6, so the reply shows the bounded value and not
  // the requested one.
  EXPECT_EQ(answers[0]["value"]["zoom"], 1.6);
  EXPECT_EQ(answers[1]["ok"], true);
  auto windows = of_kind(run, "window");
  // A single window line shows the effect of both calls: the zoom from settings_set and the
  // visibility from ui_ready.
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0]["label"], "main");
  EXPECT_EQ(windows[0]["zoom"], 1.6);
  EXPECT_EQ(windows[0]["visible"], true) << "ui_ready reveals the main window";
  EXPECT_EQ(windows[0]["width"], 1280);
}

TEST(VelmoCall, RefusesUnknownOptions) {
  // --wait stands here without the number that the other tests give it.
  auto run = run_driver({"--wait"}, "");
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.errors.find("usage: velmo-call"), std::string::npos);
}

} // namespace
