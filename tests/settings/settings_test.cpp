// The settings store: reading the file in its failure shapes, patches with their refusals, the
// merge that keeps unknown members, and concurrent patches.
#include "settings/settings.hpp"

#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

namespace velmo {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using velmo::testing::read_file;
using velmo::testing::TempDir;
using velmo::testing::write_file;

namespace fs = std::filesystem;

class SettingsStore : public ::testing::Test {
 protected:
  fs::path file() const { return m_dir / "settings.json"; }
  json stored() const { return json::parse(read_file(file())); }
  // Matches by prefix only, since the rest of a set-aside name is not fixed by these tests.
  // Callers count the result, so leftovers from an earlier step would show up as extra entries.
  std::vector<fs::path> set_aside_files() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(m_dir.path()))
      if (entry.path().filename().string().starts_with("settings.json.broken-")) found.push_back(entry.path());
    return found;
  }

  // Must stay above m_settings, whose initializer takes this folder's path. The store is also
  // destroyed first.
  TempDir m_dir;
  Settings m_settings{m_dir.path()};
};

TEST_F(SettingsStore, NoFileReadsDefaultsAndCreatesNothing) {
  EXPECT_EQ(settings_load(m_settings), default_prefs());
  EXPECT_EQ(settings_get(m_settings), serialize_prefs(default_prefs()));
  // With no file there is no stored binding either, so the caller's fallback comes back unchanged.
  EXPECT_EQ(keybinding_or_default(m_settings, "find", "CmdOrCtrl+F"), "CmdOrCtrl+F");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SettingsStore, PatchAppliesTheMemberRulesAndWritesAll26) {
  struct Case {
    const char* patch;
    double zoom;
  };
  // Zoom is capped and rounded to two decimals: 2 becomes 1.6 and 1.235 becomes 1.24. 1.005 goes
  // down to 1.0, not up to 1.01, because the nearest double lies slightly below 1.005. The
  // returned preferences and the file must agree on the adjusted value.
  for (auto c : {Case{R"({"zoom": 2})", 1.6}, Case{R"({"zoom": 1.235})", 1.24}, Case{R"({"zoom": 1.005})", 1.0}}) {
    auto prefs = settings_patch(m_settings, json::parse(c.patch));
    ASSERT_TRUE(prefs) << prefs.error();
    EXPECT_EQ(prefs->zoom, c.zoom) << c.patch;
    EXPECT_EQ(stored()["zoom"], c.zoom) << c.patch;
    // A patch naming one member still writes the complete set, so the count does not depend on
    // what was patched.
    EXPECT_EQ(stored().size(), 26u);
  }
  EXPECT_EQ(read_file(file()).back(), '\n');
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The process mask can only be read by setting it, so it is set to 0 and put back at once. With
  // a mask of 022 the file is expected to have mode 0644; a file created as private and then moved
  // into place without widening its mode would fail here.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(SettingsStore, RefusedPatchWritesNothing) {
  // Holds only two members on purpose: a write would fill in the others, so the byte comparison
  // catches even a rewrite that keeps both values.
  write_file(file(), R"({"zoom": 1.2, "memory": false})");
  const std::string before = read_file(file());
  struct Case {
    std::string patch;
    std::string message;
  };
  // The second case puts a valid zoom beside an unknown name. A patch is all or nothing, so the
  // zoom of 1.5 must not reach the file although nothing is wrong with it.
  for (const auto& c :
       {Case{R"({"zoom": "1.4"})", "настройка «zoom»: ожидалось число"},
        Case{R"({"zoom": 1.5, "zzz": 1})", "неизвестная настройка «zzz»"},
        Case{R"({"groups": [["a", "A", "red"]], "codeWrap": "no"})", "настройка «codeWrap»: ожидалось true или false"},
        Case{R"([1])", "ожидался объект настроек"}}) {
    auto prefs = settings_patch(m_settings, json::parse(c.patch));
    ASSERT_FALSE(prefs) << c.patch;
    EXPECT_EQ(prefs.error(), c.message);
    EXPECT_EQ(read_file(file()), before) << c.patch;
  }
}

TEST_F(SettingsStore, MembersThisProgramDoesNotKnowSurviveAWrite) {
  // One member of each kind: a name the store does not know, a known name with a value of the
  // wrong type, and a valid one. Loading replaces only the bad value and does not reject the file.
  write_file(file(), R"({"futureThing": {"b": [1, 2], "a": null}, "zoom": "bad", "theme": "dark"})");
  Prefs loaded = settings_load(m_settings);
  EXPECT_EQ(loaded.theme, Theme::dark);
  EXPECT_EQ(loaded.zoom, 1.0);
  EXPECT_FALSE(serialize_prefs(loaded).contains("futureThing"));

  // A patch without members still rewrites the file, which makes it a way to see what a write
  // alone does to the stored members.
  auto prefs = settings_patch(m_settings, json::object());
  ASSERT_TRUE(prefs);
  json after = stored();
  // The 26 preferences plus futureThing.
  EXPECT_EQ(after.size(), 27u);
  // Compares parsed values, so the order of a and b inside the object is free to change in the
  // write.
  EXPECT_EQ(after["futureThing"], json::parse(R"({"a": null, "b": [1, 2]})"));
  EXPECT_EQ(after["zoom"], 1.0);  // the broken member is replaced by its default
  EXPECT_EQ(after["theme"], "dark");
}

TEST_F(SettingsStore, FileThatIsNotJsonIsSetAsideAndAnArrayIsNot) {
  // Not only broken syntax counts as damage: the last entry is well formed except for a byte that
  // is not valid UTF-8, and it is set aside too.
  for (std::string bytes : {"{not json", "", "{\"a\": \"\xff\"}"}) {
    write_file(file(), bytes);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(settings_load(m_settings), default_prefs());
    std::string notice = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(notice, HasSubstr("settings.json повреждён — отложен рядом, начат новый")) << bytes;
    EXPECT_FALSE(fs::exists(file()));
    auto aside = set_aside_files();
    ASSERT_EQ(aside.size(), 1u);
    // The damaged bytes are kept exactly as they were, so the user can still recover something
    // from them.
    EXPECT_EQ(read_file(aside[0]), bytes);
    // Each round expects exactly one set-aside file, so this round's must go before the next
    // begins.
    fs::remove(aside[0]);
  }

  // This text parses, so it is not damage: loading falls back to the defaults and leaves the file
  // in place. The zoom inside the array is not picked up. Only the next patch replaces the array
  // with an object.
  write_file(file(), R"([{"zoom": 1.5}])");
  EXPECT_EQ(settings_load(m_settings), default_prefs());
  EXPECT_TRUE(fs::exists(file()));
  EXPECT_TRUE(set_aside_files().empty());
  ASSERT_TRUE(settings_patch(m_settings, json::parse(R"({"zoom": 1.5})")));
  EXPECT_TRUE(stored().is_object());
  EXPECT_EQ(stored()["zoom"], 1.5);
}

TEST_F(SettingsStore, UnreadableFileIsReportedEveryTimeAndLeftAlone) {
  fs::create_directory(file());  // reading a folder fails without depending on who runs the test
  // Two rounds show that the notice is repeated on each load and is not limited to the first
  // failure.
  for (int i = 0; i < 2; ++i) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(settings_load(m_settings), default_prefs());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "настройки: не удалось прочитать settings.json: Is a directory\n");
  }
  EXPECT_TRUE(fs::is_directory(file()));
  // A patch has to fail here too; going on from the defaults would mean writing over something
  // that could not be read.
  auto failed = settings_patch(m_settings, json::parse(R"({"zoom": 1.1})"));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), HasSubstr("не удалось сохранить settings.json: "));
}

// A planted pipe, link or huge file is refused at once instead of hanging, filling memory or
// reading another file.
TEST_F(SettingsStore, FileThatIsNoPlainStateFileIsRefused) {
  struct Case {
    const char* name;
    // Puts the unusual entry at the given path, which is free by then because the loop clears it
    // first.
    std::function<void(const fs::path&)> plant;
    const char* reason;
  } cases[] = {
      {"named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "не обычный файл"},
      {"link to a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "не обычный файл"},
      {"link to a named pipe",
       [](const fs::path& p) {
         // The pipe lies beside the settings file because the relative link target below is
         // resolved against the link's own folder.
         ASSERT_EQ(::mkfifo((p.parent_path() / "pipe").c_str(), 0600), 0);
         fs::create_symlink("pipe", p);
       },
       "не обычный файл"},
      {"over 16 MiB",
       [](const fs::path& p) {
         write_file(p, "{}");
         // Grows the file to 16,777,217 bytes, one over the limit, without the test having to
         // write that much content.
         fs::resize_file(p, (16 << 20) + 1);
       },
       "файл слишком большой"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case planted. Removing a link removes the link itself and not its
    // target, so /dev/zero is untouched, and removing a missing path is no error, which covers the
    // first round.
    fs::remove(file());
    fs::remove(m_dir / "pipe");
    c.plant(file());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(settings_load(m_settings), default_prefs());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              std::string("настройки: не удалось прочитать settings.json: ") + c.reason + "\n");
  }
}

// Settings kept with other dot-files and linked into place stay the user's: read through the
// link, and saved into the file it leads to, in that file's folder, with the link kept.
TEST_F(SettingsStore, ALinkOfTheUsersOwnIsReadAndSavedThrough) {
  fs::create_directories(m_dir / "dotfiles/velmo");
  fs::path target = m_dir / "dotfiles/velmo/settings.json";
  write_file(target, R"({"zoom": 1.5, "mine": "kept"})");
  fs::create_symlink("dotfiles/velmo/settings.json", file());

  EXPECT_EQ(settings_load(m_settings).zoom, 1.5);
  auto prefs = settings_patch(m_settings, json{{"codeWrap", true}});
  ASSERT_TRUE(prefs) << prefs.error();
  // A save that renamed a new file over settings.json would turn the link into a plain file and
  // leave the target stale.
  EXPECT_TRUE(fs::is_symlink(file()));
  json saved = json::parse(read_file(target));
  EXPECT_EQ(saved["codeWrap"], true);
  EXPECT_EQ(saved["zoom"], 1.5);
  EXPECT_EQ(saved["mine"], "kept");
  // The target must be the only entry in its folder after the save.
  for (const auto& entry : fs::directory_iterator(target.parent_path()))
    EXPECT_EQ(entry.path(), target) << "a temporary file was left beside the target";
}

// A link that someone else made, or one to someone else's file, is neither read nor written
// through nor replaced.
TEST_F(SettingsStore, ALinkOrLinkedFileOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link or a file to another user needs root";
  const std::string before = R"({"zoom": 1.5})";
  write_file(m_dir / "theirs.json", before);
  struct Case {
    const char* name;
    bool their_link;  // else their file behind a link of ours
  };
  for (Case c : {Case{"their link", true}, Case{"their file", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove(file());
    fs::create_symlink("theirs.json", file());
    // In each round exactly one of the two, link or target, belongs to the other user, so each
    // ownership check is tested by itself.
    const fs::path owned = c.their_link ? file() : m_dir / "theirs.json";
    // lchown changes the link itself, where chown would follow it and change the target instead.
    ASSERT_EQ(::lchown(owned.c_str(), 65534, 65534), 0);
    // Gives the other half to root explicitly, so that the outcome does not depend on what an
    // earlier round left behind.
    ASSERT_EQ(::lchown((c.their_link ? m_dir / "theirs.json" : file()).c_str(), 0, 0), 0);

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(settings_load(m_settings), default_prefs());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "настройки: не удалось прочитать settings.json: ссылка или файл другого пользователя\n");
    ::testing::internal::CaptureStderr();
    auto refused = settings_patch(m_settings, json{{"codeWrap", true}});
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "не удалось сохранить settings.json: ссылка или файл другого пользователя");
    EXPECT_TRUE(fs::is_symlink(file()));
    EXPECT_EQ(read_file(m_dir / "theirs.json"), before);
  }
}

// A member nested 20 000 deep would be written back pretty-printed, with one line per level
// indented by its depth: hundreds of megabytes. It is read without, and left out of the file.
TEST_F(SettingsStore, AMemberNestedTooDeepIsLeftOutOfTheNextWrite) {
  std::string deep = std::string(20'000, '[') + std::string(20'000, ']');
  // The same deep value sits under an unknown name and under a known preference, because the two
  // are handled differently when the file is next written.
  write_file(file(),
             R"({"zoom": 1.2, "futureDeep": )" + deep + R"(, "keybindings": )" + deep + R"(, "futureThing": [1]})");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(settings_load(m_settings).zoom, 1.2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "reading alone loses nothing";

  ::testing::internal::CaptureStderr();
  auto prefs = settings_patch(m_settings, json::parse(R"({"codeWrap": true})"));
  std::string notice = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(prefs) << prefs.error();
  // Only the unknown member is named in the notice, as its content is lost. The shallow
  // futureThing stays, so the depth limit applies member by member.
  EXPECT_EQ(notice, "настройки: поле «futureDeep» вложено глубже 256 уровней — в settings.json не сохранено\n");
  // Each nested value alone takes 40,000 characters, so a file under 4096 bytes can hold neither.
  EXPECT_LT(fs::file_size(file()), 4096u);
  json after = stored();
  EXPECT_FALSE(after.contains("futureDeep"));
  EXPECT_EQ(after["keybindings"], json::object());  // a preference takes its default
  EXPECT_EQ(after["futureThing"], json::array({1}));
  EXPECT_EQ(after["zoom"], 1.2);
  EXPECT_EQ(after["codeWrap"], true);
}

// A stored binding wins over the fallback and a name that is not stored takes the fallback. The
// find case is the third outcome: a stored entry can also mean no binding at all, and then the
// fallback must not come back.
TEST_F(SettingsStore, KeybindingOrDefault) {
  ASSERT_TRUE(settings_patch(m_settings, json::parse(R"({"keybindings": {"find": "", "search": "Alt+S"}})")));
  EXPECT_EQ(keybinding_or_default(m_settings, "find", "CmdOrCtrl+F"), std::nullopt);
  EXPECT_EQ(keybinding_or_default(m_settings, "search", "CmdOrCtrl+K"), "Alt+S");
  EXPECT_EQ(keybinding_or_default(m_settings, "back", "CmdOrCtrl+["), "CmdOrCtrl+[");
}

TEST_F(SettingsStore, ConcurrentPatchesOfDifferentMembersLoseNeither) {
  for (int round = 0; round < 100; ++round) {
    // Both values differ from those of the round before: wrap alternates, and size runs from 11 to
    // 20 and then starts again at 11. A lost patch therefore leaves a stale value that the checks
    // below can see.
    bool wrap = round % 2 == 0;
    std::uint32_t size = 11 + round % 10;
    // A failed ASSERT in here leaves only this lambda, so both joins still run. The captures by
    // reference hold because the threads are joined before the round's variables end.
    std::thread a([&] { ASSERT_TRUE(settings_patch(m_settings, json{{"codeWrap", wrap}})); });
    std::thread b([&] { ASSERT_TRUE(settings_patch(m_settings, json{{"codeFontSize", size}})); });
    a.join();
    b.join();
    Prefs prefs = settings_load(m_settings);
    ASSERT_EQ(prefs.codeWrap, wrap) << "round " << round;
    ASSERT_EQ(prefs.codeFontSize, size) << "round " << round;
  }
}

// Two processes patch one member each, 300 times. Should one write back a copy read before the
// other's last write, the other finds its member undone: each checks before every patch that its
// member still holds its last value.
TEST_F(SettingsStore, TwoProcessesPatchingAtOnceLoseNothing) {
  constexpr int kPatches = 300;
  // In the parent this returns the child's pid, or -1 when the fork fails. The child never
  // returns: it leaves through _exit, which skips the fixture's destructors and the rest of the
  // test run, both of which belong to the parent.
  auto patcher = [&](const char* key) {
    pid_t child = ::fork();
    if (child != 0) return child;
    // A store of its own, so the two children have only the folder in common and must coordinate
    // through the file system.
    Settings settings{m_dir.path()};
    int lost = 0;
    std::string last;
    for (int i = 0; i < kPatches; ++i) {
      json now = serialize_prefs(settings_load(settings));
      // Checks the previous round's patch before making the next, since a later patch of the same
      // member would hide the loss.
      if (now[key] != last) ++lost;
      last = std::string(key) + "-" + std::to_string(i);
      if (!settings_patch(settings, json{{key, last}})) ++lost;
    }
    // The last patch has no following round to check it.
    if (serialize_prefs(settings_load(settings))[key] != last) ++lost;
    ::_exit(lost == 0 ? 0 : 1);
  };
  // Must come before the forks: each child's first check expects its member to hold the value that
  // `last` starts with.
  ASSERT_TRUE(settings_patch(m_settings, json{{"model", ""}, {"subagentModel", ""}}));
  pid_t a = patcher("model");
  pid_t b = patcher("subagentModel");
  // A failed fork gives -1, and waitpid(-1) would wait for any child instead of a particular one.
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  for (pid_t child : {a, b}) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a patch was lost (status " << status << ")";
  }
  json after = stored();
  // The last index is 299, so the file must end with model-299 and subagentModel-299, whichever
  // child finished first.
  EXPECT_EQ(after["model"], "model-" + std::to_string(kPatches - 1));
  EXPECT_EQ(after["subagentModel"], "subagentModel-" + std::to_string(kPatches - 1));
}

}  // namespace
}  // namespace velmo
