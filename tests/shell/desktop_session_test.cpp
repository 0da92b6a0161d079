// Notifications, keep-awake and the file manager against real peers: each case runs inside the
// GUI session launcher, with python3-dbusmock's notification daemon on the private session bus
// and its logind on the private system bus; a case that needs a file manager starts a mock of one.
#include "desktop/gtk/gtk_services.hpp"
#include "runtime/process.hpp"
#include "shell/notifications.hpp"
#include "shell/power.hpp"
#include "shell/settings_set.hpp"
#include "support/shell_fixture.hpp"

#include <fmt/format.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace velmo {
namespace {

using testing::ShellFixture;
using testing::ShellFixtureOptions;

// Calls a method and hands back its reply; fails the test on an error.
GVariant* call(GBusType bus_type, const char* name, const char* path, const char* interface, const char* method) {
  // EXPECT records a failure but does not stop the test, so a failed call goes on to return null
  // and callers have to check for that before they unpack anything.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(bus_type, nullptr, &error);
  EXPECT_TRUE(bus) << (error ? error->message : "no bus");
  if (!bus) return nullptr;
  // Waits at most 10 seconds. The reply belongs to the caller, who releases it with
  // g_variant_unref.
  GVariant* reply = g_dbus_connection_call_sync(bus, name, path, interface, method, nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  EXPECT_TRUE(reply) << (error ? error->message : "no reply");
  g_clear_error(&error);
  // Gives back only the reference taken above. The reply stays valid without it.
  g_object_unref(bus);
  return reply;
}

// One Notify call reduced to what the tests compare. `sound` is empty when the call carried no
// sound-name hint.
struct NotifyCall {
  std::string summary;
  std::string body;
  std::optional<std::string> sound;
};

// The Notify calls the fake notification daemon has seen, in order.
std::vector<NotifyCall> notify_calls() {
  std::vector<NotifyCall> calls;
  GVariant* reply = call(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.DBus.Mock", "GetCalls");
  if (!reply) return calls;
  // A D-Bus reply is a tuple even for a single value, so the list of calls is its child 0.
  GVariant* list = g_variant_get_child_value(reply, 0);
  for (gsize i = 0; i < g_variant_n_children(list); ++i) {
    GVariant* entry = g_variant_get_child_value(list, i);
    const char* method = nullptr;
    GVariant* args = nullptr;
    guint64 stamp = 0;
    // `&s` lends a pointer into entry, valid only while entry is held, while `@av` hands out a new
    // reference to the arguments that has to be released below.
    g_variant_get(entry, "(t&s@av)", &stamp, &method, &args);
    // Notify takes the summary as argument 3, the body as 4 and the hints as 6, so at least seven
    // arguments are needed before index 6 may be read.
    if (std::string_view(method) == "Notify" && g_variant_n_children(args) >= 7) {
      // The mock records each argument boxed in a variant, so there are two layers to open and
      // release. The text is copied into a std::string before either is released.
      auto text_arg = [&](gsize index) {
        GVariant* boxed = g_variant_get_child_value(args, index);
        GVariant* value = g_variant_get_variant(boxed);
        std::string text = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
        g_variant_unref(boxed);
        return text;
      };
      NotifyCall seen{text_arg(3), text_arg(4), std::nullopt};
      GVariant* boxed_hints = g_variant_get_child_value(args, 6);
      GVariant* hints = g_variant_get_variant(boxed_hints);
      const char* sound = nullptr;
      // The string found is borrowed from hints, and assigning it to seen.sound copies it before
      // hints is released.
      if (g_variant_lookup(hints, "sound-name", "&s", &sound)) seen.sound = sound;
      g_variant_unref(hints);
      g_variant_unref(boxed_hints);
      calls.push_back(std::move(seen));
    }
    g_variant_unref(args);
    g_variant_unref(entry);
  }
  g_variant_unref(list);
  g_variant_unref(reply);
  return calls;
}

// The inhibitors the fake logind holds now, as "what who why mode".
std::vector<std::string> inhibitors() {
  std::vector<std::string> held;
  GVariant* reply = call(G_BUS_TYPE_SYSTEM, "org.freedesktop.login1", "/org/freedesktop/login1",
                         "org.freedesktop.login1.Manager", "ListInhibitors");
  if (!reply) return held;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(a(ssssuu))", &iter);
  const char *what, *who, *why, *mode;
  guint32 uid, pid;
  // The strings are borrowed from the current item and hold only until the next step, so they are
  // formatted into a new string at once. uid and pid have to be unpacked to match the type but are
  // left out, as they vary from run to run.
  while (g_variant_iter_loop(iter, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid)) {
    held.push_back(fmt::format("{} {} {} {}", what, who, why, mode));
  }
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return held;
}

// logind notices a released inhibitor when its end of the pipe hangs up, a moment later.
bool inhibitor_count_becomes(std::size_t count) {
  // Polls every 20 ms for up to 10 seconds. The steady clock keeps the limit right even if the
  // system time is changed meanwhile.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (inhibitors().size() == count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(DesktopSession, NotificationReachesTheDaemon) {
  ShellFixture f(ShellFixtureOptions{.notifier = std::make_shared<desktop::gtk::LibnotifyNotifier>()});
  // One character over the limit: notify() is expected to cut the title to 120.
  std::string title(121, 'x');
  ASSERT_TRUE(notify(f.app(), title, "тело"));
  ASSERT_TRUE(notify(f.app(), "без тела", std::nullopt));
  // Read without waiting, so both calls must have reached the daemon by the time notify() returns.
  auto calls = notify_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].summary, std::string(120, 'x'));
  EXPECT_EQ(calls[0].body, "тело");
  EXPECT_TRUE(calls[0].sound.has_value());
  EXPECT_EQ(calls[1].summary, "без тела");
  EXPECT_EQ(calls[1].body, "");
}

TEST(DesktopSession, ShowNotificationGoesAsGivenWithoutSound) {
  ShellFixture f(ShellFixtureOptions{.notifier = std::make_shared<desktop::gtk::LibnotifyNotifier>()});
  std::string title(121, 'x');
  // Unlike notify(), this path must leave the 121-character title uncut and add no sound.
  show_notification(f.app(), title, "«report (2).pdf» — в папке «Загрузки»");
  std::vector<NotifyCall> calls;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls because the call may reach the daemon after show_notification has returned. The
  // assignment inside the condition keeps the last list read for the checks below.
  while ((calls = notify_calls()).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, title);
  EXPECT_EQ(calls[0].body, "«report (2).pdf» — в папке «Загрузки»");
  EXPECT_FALSE(calls[0].sound.has_value());
}

TEST(DesktopSession, RevealAsksTheFileManagerToShowTheItem) {
  auto mock = rt::spawn_process({.argv = {"/usr/bin/python3", "-m", "dbusmock", "--session",
                                          "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                          "org.freedesktop.FileManager1"},
                                 .stdout_mode = rt::Stdio::null,
                                 .stderr_mode = rt::Stdio::null});
  ASSERT_TRUE(mock) << mock.error();
  // Starting the process does not mean that its bus name exists yet, and the calls below need an
  // owner for that name. gdbus gives up after 20 seconds, before the 30-second limit would cut it
  // off.
  auto waited = rt::run_collect({.argv = {"gdbus", "wait", "--session", "--timeout", "20", "org.freedesktop.FileManager1"}},
                                {}, {.time_limit = std::chrono::seconds(30)});
  ASSERT_TRUE(waited && waited->status.success()) << "the file manager's mock did not start";
  // Teaches the mock a ShowItems method before the opener calls it. Its signature `ass` reads as
  // an array of strings followed by one string: the items' URIs and a startup id.
  auto added = rt::run_collect(
      {.argv = {"gdbus", "call", "--session", "-d", "org.freedesktop.FileManager1", "-o", "/org/freedesktop/FileManager1",
                "-m", "org.freedesktop.DBus.Mock.AddMethod", "org.freedesktop.FileManager1", "ShowItems", "ass", "", ""},
       .stdout_mode = rt::Stdio::null},
      {}, {.time_limit = std::chrono::seconds(30)});
  ASSERT_TRUE(added && added->status.success());

  desktop::gtk::GioOpener opener;
  ASSERT_TRUE(opener.reveal_path("/tmp/velmo-files/run me.sh"));
  GVariant* reply = call(G_BUS_TYPE_SESSION, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.DBus.Mock", "GetCalls");
  ASSERT_TRUE(reply);
  // The printed text is a separate allocation, so it is copied and freed with g_free, while the
  // reply is released by unref.
  char* text = g_variant_print(reply, FALSE);
  std::string calls = text;
  g_free(text);
  g_variant_unref(reply);
  // The path must arrive as a file URI with the space encoded as %20, in a list of one item.
  EXPECT_NE(calls.find("'ShowItems', [<['file:///tmp/velmo-files/run%20me.sh']>, <''>]"), std::string::npos) << calls;
}

TEST(DesktopSession, KeepAwakeHoldsOneLogindInhibitorWhileTurnsRun) {
  ShellFixture f(ShellFixtureOptions{.settings_json = R"({"keepAwake": true})", .keep_awake = logind_keep_awake()});
  Power& power = f.app().state<Power>();
  Settings& settings = f.app().state<Settings>();
  ASSERT_TRUE(inhibitors().empty());

  keep_awake_turn_started(power, settings);
  // The second turn must not take a second inhibitor. Turns are counted: after the first one ends
  // the inhibitor is still held, and only the end of the last releases it.
  keep_awake_turn_started(power, settings);
  EXPECT_EQ(inhibitors(), std::vector<std::string>{"sleep:idle Вельмо Агент выполняет задачу block"});
  keep_awake_turn_ended(power);
  EXPECT_EQ(inhibitors().size(), 1u);
  keep_awake_turn_ended(power);
  // Releases are polled for, while an inhibitor just taken is checked at once, since logind learns
  // of a release only when the pipe closes.
  EXPECT_TRUE(inhibitor_count_becomes(0));

  keep_awake_turn_started(power, settings);
  EXPECT_EQ(inhibitors().size(), 1u);
  // Turning the setting off during a turn drops the inhibitor but not the count of turns. That is
  // why turning it on again takes a new inhibitor with no further turn started.
  ASSERT_TRUE(settings_set(f.app(), {{"keepAwake", false}}));
  EXPECT_TRUE(inhibitor_count_becomes(0));
  ASSERT_TRUE(settings_set(f.app(), {{"keepAwake", true}}));
  EXPECT_EQ(inhibitors().size(), 1u);
  keep_awake_turn_ended(power);
  EXPECT_TRUE(inhibitor_count_becomes(0));
}

}  // namespace
}  // namespace velmo
