// The settings store: reading the file in its failure shapes, patches with their refusals, the
// merge that keeps unknown members, and concurrent patches.
#include "settings/settings.hpp"

#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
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
  std::vector<fs::path> set_aside_files() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(m_dir.path()))
      if (entry.path().filename().string().starts_with("settings.json.broken-")) found.push_back(entry.path());
    return found;
  }

  TempDir m_dir;
  Settings m_settings{m_dir.path()};
};

TEST_F(SettingsStore, NoFileReadsDefaultsAndCreatesNothing) {
  EXPECT_EQ(settings_load(m_settings), default_prefs());
  EXPECT_EQ(settings_get(m_settings), serialize_prefs(default_prefs()));
  EXPECT_EQ(keybinding_or_default(m_settings, "find", "CmdOrCtrl+F"), "CmdOrCtrl+F");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SettingsStore, PatchAppliesTheMemberRulesAndWritesAll25) {
  struct Case {
    const char* patch;
    double zoom;
  };
  for (auto c : {Case{R"({"zoom": 2})", 1.6}, Case{R"({"zoom": 1.235})", 1.24}, Case{R"({"zoom": 1.005})", 1.0}}) {
    auto prefs = settings_patch(m_settings, json::parse(c.patch));
    ASSERT_TRUE(prefs) << prefs.error();
    EXPECT_EQ(prefs->zoom, c.zoom) << c.patch;
    EXPECT_EQ(stored()["zoom"], c.zoom) << c.patch;
    EXPECT_EQ(stored().size(), 25u);
  }
  EXPECT_EQ(read_file(file()).back(), '\n');
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(SettingsStore, RefusedPatchWritesNothing) {
  write_file(file(), R"({"zoom": 1.2, "memory": false})");
  const std::string before = read_file(file());
  struct Case {
    std::string patch;
    std::string message;
  };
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
  write_file(file(), R"({"futureThing": {"b": [1, 2], "a": null}, "zoom": "bad", "theme": "dark"})");
  Prefs loaded = settings_load(m_settings);
  EXPECT_EQ(loaded.theme, Theme::dark);
  EXPECT_EQ(loaded.zoom, 1.0);
  EXPECT_FALSE(serialize_prefs(loaded).contains("futureThing"));

  auto prefs = settings_patch(m_settings, json::object());
  ASSERT_TRUE(prefs);
  json after = stored();
  EXPECT_EQ(after.size(), 26u);
  EXPECT_EQ(after["futureThing"], json::parse(R"({"a": null, "b": [1, 2]})"));
  EXPECT_EQ(after["zoom"], 1.0);  // the broken member is replaced by its default
  EXPECT_EQ(after["theme"], "dark");
}

TEST_F(SettingsStore, FileThatIsNotJsonIsSetAsideAndAnArrayIsNot) {
  for (std::string bytes : {"{not json", "", "{\"a\": \"\xff\"}"}) {
    write_file(file(), bytes);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(settings_load(m_settings), default_prefs());
    std::string notice = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(notice, HasSubstr("settings.json повреждён — отложен рядом, начат новый")) << bytes;
    EXPECT_FALSE(fs::exists(file()));
    auto aside = set_aside_files();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), bytes);
    fs::remove(aside[0]);
  }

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
  for (int i = 0; i < 2; ++i) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(settings_load(m_settings), default_prefs());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "настройки: не удалось прочитать settings.json: Is a directory\n");
  }
  EXPECT_TRUE(fs::is_directory(file()));
  auto failed = settings_patch(m_settings, json::parse(R"({"zoom": 1.1})"));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), HasSubstr("не удалось сохранить settings.json: "));
}

// A planted pipe, link or huge file is refused at once instead of hanging, filling memory or
// reading another file.
TEST_F(SettingsStore, FileThatIsNoPlainStateFileIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    const char* reason;
  } cases[] = {
      {"named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "не обычный файл"},
      {"link to a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "символическая ссылка вместо файла"},
      {"link to a JSON file elsewhere",
       [](const fs::path& p) {
         write_file(p.parent_path() / "elsewhere.json", R"({"zoom": 1.5})");
         fs::create_symlink(p.parent_path() / "elsewhere.json", p);
       },
       "символическая ссылка вместо файла"},
      {"over 16 MiB",
       [](const fs::path& p) {
         write_file(p, "{}");
         fs::resize_file(p, (16 << 20) + 1);
       },
       "файл слишком большой"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file());
    c.plant(file());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(settings_load(m_settings), default_prefs());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              std::string("настройки: не удалось прочитать settings.json: ") + c.reason + "\n");
  }
}

// A member nested 20 000 deep would be written back pretty-printed, with one line per level
// indented by its depth: hundreds of megabytes. It is read without, and left out of the file.
TEST_F(SettingsStore, AMemberNestedTooDeepIsLeftOutOfTheNextWrite) {
  std::string deep = std::string(20'000, '[') + std::string(20'000, ']');
  write_file(file(),
             R"({"zoom": 1.2, "futureDeep": )" + deep + R"(, "keybindings": )" + deep + R"(, "futureThing": [1]})");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(settings_load(m_settings).zoom, 1.2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "reading alone loses nothing";

  ::testing::internal::CaptureStderr();
  auto prefs = settings_patch(m_settings, json::parse(R"({"codeWrap": true})"));
  std::string notice = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(prefs) << prefs.error();
  EXPECT_EQ(notice, "настройки: поле «futureDeep» вложено глубже 256 уровней — в settings.json не сохранено\n");
  EXPECT_LT(fs::file_size(file()), 4096u);
  json after = stored();
  EXPECT_FALSE(after.contains("futureDeep"));
  EXPECT_EQ(after["keybindings"], json::object());  // a preference takes its default
  EXPECT_EQ(after["futureThing"], json::array({1}));
  EXPECT_EQ(after["zoom"], 1.2);
  EXPECT_EQ(after["codeWrap"], true);
}

TEST_F(SettingsStore, KeybindingOrDefault) {
  ASSERT_TRUE(settings_patch(m_settings, json::parse(R"({"keybindings": {"find": "", "search": "Alt+S"}})")));
  EXPECT_EQ(keybinding_or_default(m_settings, "find", "CmdOrCtrl+F"), std::nullopt);
  EXPECT_EQ(keybinding_or_default(m_settings, "search", "CmdOrCtrl+K"), "Alt+S");
  EXPECT_EQ(keybinding_or_default(m_settings, "back", "CmdOrCtrl+["), "CmdOrCtrl+[");
}

TEST_F(SettingsStore, ConcurrentPatchesOfDifferentMembersLoseNeither) {
  for (int round = 0; round < 100; ++round) {
    bool wrap = round % 2 == 0;
    std::uint32_t size = 11 + round % 10;
    std::thread a([&] { ASSERT_TRUE(settings_patch(m_settings, json{{"codeWrap", wrap}})); });
    std::thread b([&] { ASSERT_TRUE(settings_patch(m_settings, json{{"codeFontSize", size}})); });
    a.join();
    b.join();
    Prefs prefs = settings_load(m_settings);
    ASSERT_EQ(prefs.codeWrap, wrap) << "round " << round;
    ASSERT_EQ(prefs.codeFontSize, size) << "round " << round;
  }
}

}  // namespace
}  // namespace velmo
