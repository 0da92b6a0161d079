// The dispatcher through dispatch_invoke, driven from a headless page: the command list,
// argument reading, the three kinds and unknown names.
#include "commands/dispatcher.hpp"

#include "desktop/answer.hpp"
#include "desktop/headless/headless.hpp"
#include "runtime/task.hpp"
#include "support/probe_commands.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <fmt/format.h>

namespace {

using namespace velmo;
using desktop::channel_ref;
using desktop::headless::HeadlessBackend;
using desktop::headless::HeadlessPage;
using desktop::headless::RunningApp;
using nlohmann::json;

// A success passes through unchanged, while a text error becomes a bare JSON string, not an
// object, because a page receives answers as JSON values.
TEST(CommandErrorValue, PassesValuesAndTurnsMessagesIntoJsonStrings) {
  EXPECT_EQ(command_error_value(json{{"a", 1}}), json({{"a", 1}}));
  auto rejected = command_error_value(fail("не удалось прочитать «a.txt»: нет доступа"));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(), json("не удалось прочитать «a.txt»: нет доступа"));
}

// Both mistakes end the process while the lists are being added. EXPECT_DEATH runs its block in a
// child process and matches the error output, so each block builds its own registry.
TEST(CommandRegistryDeathTest, ListsMustNotRepeatANameAndReplyCommandsEndWithTheirChannel) {
  EXPECT_DEATH(
      {
        CommandRegistry registry;
        registry.add({declared_command("git_status", CommandKind::async, {arg::str("root")})});
        registry.add({declared_command("git_status", CommandKind::async, {arg::str("root")})});
      },
      "command git_status is listed twice");
  // The last argument has the right name but is a string, so the name reply alone does not satisfy
  // the rule; the type must be a channel.
  EXPECT_DEATH(
      {
        CommandRegistry registry;
        registry.add({declared_command("pick_files", CommandKind::reply, {arg::str("reply")})});
      },
      "reply command pick_files does not end with the channel reply");
}

// The order matters beyond display: arguments are read in it, and the first failing one gives the
// error.
TEST(CommandDecl, ListsTheKeysOfItsArgumentStructInOrder) {
  auto commands = velmo::testing::probe_commands();
  auto find = [&](std::string_view name) {
    // The name has to be in the list, as the iterator is dereferenced without a check. The lambda
    // returns a copy of the entry.
    return *std::find_if(commands.begin(), commands.end(), [&](const CommandDecl& d) { return d.name == name; });
  };
  // The third member tells whether the argument may be absent: it is true for the value that
  // probe_reply accepts as null, and false for first and reply, whose absence is an error.
  EXPECT_EQ(find("probe_order").args,
            (std::vector<ArgSpec>{{"first", ArgType::string, false}, {"second", ArgType::u16, false}}));
  EXPECT_EQ(find("probe_reply").args,
            (std::vector<ArgSpec>{{"value", ArgType::string, true}, {"reply", ArgType::channel, false}}));
  EXPECT_EQ(find("probe_record").args, (std::vector<ArgSpec>{{"value", ArgType::record, false}}));
  EXPECT_TRUE(find("probe_raw").raw_body);
  EXPECT_EQ(find("probe_stream").kind, CommandKind::async);
}

// Runs a headless application whose page calls pass through dispatch_invoke into a shared
// registry. SetUp adds the probe commands and starts the application with one hidden window, main;
// tests then use call() and compare the answer with the count of bodies run. As the handler shares
// the registry, a test may add commands after the start.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry->add(velmo::testing::probe_commands(probes));
    // Declared without a body, for the test that such a command answers like an unknown one.
    registry->add({declared_command("git_status", CommandKind::async, {arg::str("root")})});
    // The handler captures this copy instead of the fixture, so the registry lives as long as the
    // handler does.
    auto registry_ref = registry;
    desktop::Builder builder(backend);
    builder.invoke_handler([registry_ref](desktop::Invoke& call) { return dispatch_invoke(*registry_ref, call); })
        .setup([](const desktop::AppHandle& app) -> Status {
          TRY(app.create_window({.label = "main", .page = "index.html", .visible = false}));
          return {};
        });
    auto running = RunningApp::start(backend, std::move(builder));
    ASSERT_TRUE(running) << running.error();
    app = std::move(*running);
  }
  // GoogleTest calls this even when an ASSERT in SetUp failed, in which case app is still null.
  void TearDown() override {
    if (app) app->stop();
  }

  // Looks the page up on each use; the main window must exist.
  HeadlessPage page() { return *backend->page("main"); }
  // Blocks until the answer comes. Without one the test is marked as failed and a failed Answer is
  // returned, so that the caller's comparisons can go on without an empty optional.
  desktop::Answer call(const std::string& command, json payload = json::object()) {
    auto answer = page().call(command, std::move(payload)).wait();
    EXPECT_TRUE(answer) << command << " was not answered";
    return answer.value_or(desktop::Answer{false, "no answer"});
  }

  std::shared_ptr<CommandRegistry> registry = std::make_shared<CommandRegistry>();
  // Shared with the probe bodies, which count their runs in body_runs.
  std::shared_ptr<velmo::testing::ProbeLog> probes = std::make_shared<velmo::testing::ProbeLog>();
  std::shared_ptr<HeadlessBackend> backend = HeadlessBackend::create();
  // Declared last and so destroyed first, before the back end and the registry it works with.
  std::unique_ptr<RunningApp> app;
};

// Each row sends one payload and fixes the exact answer, including the error text, since pages see
// that text.
TEST_F(DispatcherTest, ArgumentsAreReadByTheirTypes) {
  struct Case {
    const char* command;
    json payload;
    bool ok;
    json answer;
  };
  // The rows sit on both sides of the limits: 65535 and 4294967295 are the largest u16 and u32,
  // and 18446744073709551615 is the largest 64-bit value. A whole number out of range is an
  // "invalid value", whereas 80.5 or "80" is an "invalid type". A payload that is an array counts
  // as having no keys, hence the same complaint as for an empty object.
  const std::vector<Case> cases = {
      {"probe_string", {{"value", "текст"}}, true, "текст"},
      {"probe_string", json::object(), false, "command probe_string missing required key value"},
      {"probe_string", {{"value", nullptr}}, false,
       "invalid args `value` for command `probe_string`: invalid type: null, expected a string"},
      {"probe_string", json::array(), false, "command probe_string missing required key value"},
      {"probe_boolean", {{"value", false}}, true, false},
      {"probe_boolean", {{"value", 0}}, false,
       "invalid args `value` for command `probe_boolean`: invalid type: integer `0`, expected a boolean"},
      {"probe_u16", {{"value", 65535}}, true, 65535},
      {"probe_u16", {{"value", 70000}}, false,
       "invalid args `value` for command `probe_u16`: invalid value: integer `70000`, expected u16"},
      {"probe_u16", {{"value", -1}}, false,
       "invalid args `value` for command `probe_u16`: invalid value: integer `-1`, expected u16"},
      {"probe_u16", {{"value", 80.5}}, false,
       "invalid args `value` for command `probe_u16`: invalid type: floating point `80.5`, expected u16"},
      {"probe_u16", {{"value", "80"}}, false,
       "invalid args `value` for command `probe_u16`: invalid type: string \"80\", expected u16"},
      {"probe_u32", {{"value", 4294967295u}}, true, 4294967295u},
      {"probe_u32", {{"value", 4294967296u}}, false,
       "invalid args `value` for command `probe_u32`: invalid value: integer `4294967296`, expected u32"},
      {"probe_whole", {{"value", 18446744073709551615u}}, true, 18446744073709551615u},
      {"probe_number", {{"value", 80.5}}, true, 80.5},
      {"probe_number", {{"value", 2}}, true, 2.0},
      {"probe_strings", {{"value", {"a", "b"}}}, true, {"a", "b"}},
      {"probe_strings", {{"value", {"a", 1}}}, false,
       "invalid args `value` for command `probe_strings`: invalid type: integer `1`, expected a string"},
      {"probe_json", {{"value", nullptr}}, true, {{"value", nullptr}}},
      {"probe_json", json::object(), false, "command probe_json missing required key value"},
      {"probe_record", {{"value", {{"name", "a"}, {"size", 3}}}}, true, {{"name", "a"}, {"size", 3}}},
      // Keys the command does not read change nothing.
      {"probe_u16", {{"value", 1}, {"extra", true}}, true, 1},
      // The first argument that fails decides.
      {"probe_order", {{"second", 70000}}, false, "command probe_order missing required key first"},
      {"probe_order", {{"first", 1}, {"second", 70000}}, false,
       "invalid args `first` for command `probe_order`: invalid type: integer `1`, expected a string"},
      {"probe_order", {{"first", "a"}, {"second", 7}}, true, {"a", 7}},
  };
  for (const auto& c : cases) {
    // The counter keeps growing over the rows, so each row looks at the difference.
    int runs_before = probes->body_runs;
    auto answer = call(c.command, c.payload);
    EXPECT_EQ(answer.ok, c.ok) << c.command << " " << c.payload;
    EXPECT_EQ(answer.value, c.answer) << c.command << " " << c.payload;
    // A rejected argument must stop the call before the body: 1 run for an accepted row, 0 for a
    // refused one.
    EXPECT_EQ(probes->body_runs - runs_before, c.ok ? 1 : 0) << c.command << " " << c.payload;
  }

  // A record is read by its own reader, whose message is the complaint.
  auto bad_record = call("probe_record", {{"value", {{"name", "a"}}}});
  EXPECT_FALSE(bad_record.ok);
  // The reader's own text follows the same prefix that the built-in types use, so the page still
  // learns which argument and command were meant.
  EXPECT_EQ(bad_record.value, "invalid args `value` for command `probe_record`: у записи ProbeRecord нет размера");
}

// The probe answers "absent" for an argument it did not get, which makes null and a missing key
// comparable.
TEST_F(DispatcherTest, NullAndAMissingKeyBothLeaveAnOptionalArgumentAbsent) {
  json absent = {{"value", "absent"}, {"note", "absent"}};
  EXPECT_EQ(call("probe_optional", json::object()).value, absent);
  EXPECT_EQ(call("probe_optional", {{"value", nullptr}, {"note", nullptr}}).value, absent);
  // A payload that is no object has no keys, and with optional arguments alone that is not an
  // error.
  EXPECT_EQ(call("probe_optional", "not an object").value, absent);
  EXPECT_EQ(call("probe_optional", {{"value", 5}, {"note", {1, 2}}}).value, json({{"value", 5}, {"note", {1, 2}}}));
  // Optional covers absence only: a value that is present still has to fit its type, and -1 is no
  // u16.
  auto invalid = call("probe_optional", {{"value", -1}});
  EXPECT_FALSE(invalid.ok);
  EXPECT_EQ(invalid.value, "invalid args `value` for command `probe_optional`: invalid value: integer `-1`, expected u16");
}

// Bytes and keyed JSON do not convert into each other, in either direction.
TEST_F(DispatcherTest, RawBytesReachOnlyACommandThatReadsThem) {
  // The length is given because the text contains a zero byte: built from the pointer alone, the
  // string would stop there with 4 bytes instead of 5. The header must arrive still
  // percent-encoded.
  auto raw = page().call_raw("probe_raw", {std::string("\x89PNG\0", 5), {{"x-name", "%D0%B0.png"}}}).wait();
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->ok);
  EXPECT_EQ(raw->value, json({{"size", 5}, {"headers", {{"x-name", "%D0%B0.png"}}}}));

  int runs_before = probes->body_runs;
  // probe_optional is here because it accepts a payload without keys; raw bytes must be refused
  // even so, not treated as absent arguments.
  for (const char* keyed : {"probe_string", "probe_optional"}) {
    auto rejected = page().call_raw(keyed, {"bytes", {}}).wait();
    ASSERT_TRUE(rejected);
    EXPECT_FALSE(rejected->ok);
    EXPECT_EQ(rejected->value, fmt::format("command {} cannot read key value from a raw-bytes payload", keyed));
  }
  EXPECT_EQ(probes->body_runs, runs_before);
  // A command without keys ignores whatever it is sent.
  EXPECT_EQ(page().call_raw("probe_window", {"bytes", {}}).wait()->value, "main");

  // The opposite mismatch fails with a plain message, without the "invalid args" prefix, because
  // no single argument is at fault.
  auto json_to_raw = call("probe_raw", {{"value", 1}});
  EXPECT_FALSE(json_to_raw.ok);
  EXPECT_EQ(json_to_raw.value, "ожидались байты файла");
}

// Names are neither trimmed, nor compared without case, nor matched by prefix, and the error
// repeats the name just as it was sent.
TEST_F(DispatcherTest, NamesMatchExactly) {
  for (const char* name : {"Probe_string", "probe_string ", " probe_string", "probe_strin", "PROBE_STRING"}) {
    auto answer = call(name, {{"value", "x"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, fmt::format("command {} not found", name));
  }
  // A listed command whose body is not built yet answers exactly like an unknown name.
  EXPECT_FALSE(registry->has_body("git_status"));
  // The required root is supplied, so the refusal comes from the absent body and not from the
  // arguments.
  EXPECT_EQ(call("git_status", {{"root", "/"}}).value, "command git_status not found");
  // The fixture is built anew for each test, so the total itself can be compared with 0.
  EXPECT_EQ(probes->body_runs, 0);
}

// An error returned by the body and an exception thrown in it both become failed answers carrying
// their text. A missing key is reported in the same words as for the other kinds.
TEST_F(DispatcherTest, AsyncBodiesAnswerFromTheirTask) {
  EXPECT_EQ(call("probe_async", {{"value", "готово"}}).value, "готово");
  auto failed = call("probe_async", {{"value", "fail"}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, "не вышло");
  auto missing = call("probe_async");
  EXPECT_EQ(missing.value, "command probe_async missing required key value");
  auto thrown = call("probe_throw");
  EXPECT_FALSE(thrown.ok);
  EXPECT_EQ(thrown.value, "тело упало");
}

// The answer only confirms that the work was accepted. The outcome follows on the reply channel as
// an object with ok and either value or error.
TEST_F(DispatcherTest, AReplyCommandAnswersNullThenSendsOneReplyMessage) {
  struct Case {
    json value;
    json reply;
  };
  const std::vector<Case> cases = {
      {nullptr, {{"ok", true}, {"value", nullptr}}},
      {"x", {{"ok", true}, {"value", "x"}}},
      {"fail", {{"ok", false}, {"error", "не вышло: «probe»"}}},
  };
  int index = 0;
  for (const auto& c : cases) {
    // A new channel for each case (r0, r1, r2) keeps its messages apart from those of the cases
    // before.
    std::string channel = "r" + std::to_string(index++);
    auto answer = call("probe_reply", {{"value", c.value}, {"reply", channel_ref(channel)}});
    EXPECT_TRUE(answer.ok);
    // This holds for the "fail" case too, whose error shows up in the reply message alone.
    EXPECT_EQ(answer.value, nullptr);
    // Three waits are needed before comparing the whole channel. The first sees a message arrive,
    // wait_idle lets the running bodies finish, and the empty call on the main thread runs after
    // what was queued there. A second reply would then be visible and fail the exact comparison.
    ASSERT_TRUE(page().wait_until([&](const auto&) { return !page().channel(channel).empty(); })) << channel;
    ASSERT_TRUE(registry->wait_idle(std::chrono::seconds(10)));
    ASSERT_TRUE(backend->on_main([] {}));
    EXPECT_EQ(page().channel(channel), (std::vector<json>{c.reply})) << channel;
  }
  // The call's answer came before its reply message.
  auto messages = page().messages();
  // The list holds the messages of all three cases, so the first answer and the first channel
  // message both belong to the first case.
  auto first_answer = std::find_if(messages.begin(), messages.end(), [](const json& m) { return m["kind"] == "answer"; });
  auto first_reply = std::find_if(messages.begin(), messages.end(), [](const json& m) { return m["kind"] == "channel"; });
  EXPECT_LT(first_answer - messages.begin(), first_reply - messages.begin());

  int runs_before = probes->body_runs;
  auto without_reply = call("probe_reply", {{"value", "x"}});
  EXPECT_FALSE(without_reply.ok);
  EXPECT_EQ(without_reply.value, "command probe_reply missing required key reply");
  // "r9" is an ordinary string and not what channel_ref builds, so it is refused as a channel
  // before the body starts.
  auto bad_reply = call("probe_reply", {{"value", "x"}, {"reply", "r9"}});
  EXPECT_FALSE(bad_reply.ok);
  EXPECT_EQ(probes->body_runs, runs_before);
}

// The channel is read right after the answer without any further wait, so a message still on its
// way would make the count fall short of 200. The values 0 to 199 must match their positions.
TEST_F(DispatcherTest, StreamMessagesArriveInOrderBeforeTheAnswer) {
  auto answer = call("probe_stream", {{"count", 200}, {"onEvent", channel_ref("events")}});
  EXPECT_TRUE(answer.ok);
  auto received = page().channel("events");
  ASSERT_EQ(received.size(), 200u);
  for (std::size_t i = 0; i < received.size(); ++i) EXPECT_EQ(received[i], i);
}

// A body can return while work it began goes on. The ticket keeps that work counted, so that
// wait_idle does not report the registry idle too early.
TEST_F(DispatcherTest, WorkABodyLeavesRunningCountsUntilItsTicketGoes) {
  // The outer pointer is shared by the body and the test: the body stores its ticket inside, and
  // the test releases it later.
  auto kept = std::make_shared<std::shared_ptr<void>>();
  registry->add({sync_command("keep_busy", [kept](const CommandCall& call) {
    *kept = call.work_ticket();
    return nullptr;
  })});
  EXPECT_TRUE(call("keep_busy").ok);
  // The call has been answered already, so the one remaining count comes from the ticket.
  EXPECT_EQ(registry->running_tasks(), 1u);
  EXPECT_FALSE(registry->wait_idle(std::chrono::milliseconds(1)));
  kept->reset();
  EXPECT_EQ(registry->running_tasks(), 0u);
  // A wait of zero succeeds because dropping the ticket lowered the count at once.
  EXPECT_TRUE(registry->wait_idle(std::chrono::milliseconds(0)));
}

// Bodies that wait long, more of them than the pool has threads, leave the pool to other commands.
TEST_F(DispatcherTest, LongWaitingBodiesHoldNoPoolThread) {
  // Shared by the waiting bodies and the test, which opens it once the short command has been
  // answered.
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened_cv;
    bool opened = false;
  };
  auto gate = std::make_shared<Gate>();
  registry->add({long_async_command("wait_long", [gate](const CommandCall&) {
    std::unique_lock lock(gate->mutex);
    // The condition is checked before sleeping, so a body that starts after the gate opened does
    // not wait. The 60 seconds bound the wait should the gate stay closed.
    gate->opened_cv.wait_for(lock, std::chrono::seconds(60), [&] { return gate->opened; });
    return nullptr;
  })});
  std::vector<desktop::headless::PendingAnswer> waiting;
  // The <= makes one call more than the limit: with a limit of 4, i runs from 0 to 4 and five
  // bodies wait.
  for (std::size_t i = 0; i <= rt::pool_stats().limit; ++i) waiting.push_back(page().call("wait_long", json::object()));
  // Must be answered while the gate is still closed; if the waiting bodies occupied the pool, no
  // thread would be left for this one.
  EXPECT_EQ(call("probe_async", {{"value", "готово"}}).value, "готово");
  {
    // The flag changes under the mutex, so a body between its check and its sleep cannot miss the
    // notification that follows.
    std::lock_guard lock(gate->mutex);
    gate->opened = true;
  }
  gate->opened_cv.notify_all();
  for (auto& one : waiting) EXPECT_TRUE(one.wait());
}

// call() sends from the page of the window main, and the probe answers with the label of the
// window it was called from.
TEST_F(DispatcherTest, ACommandBodySeesItsCallingWindow) { EXPECT_EQ(call("probe_window").value, "main"); }

} // namespace
