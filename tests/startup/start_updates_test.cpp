// The self-update as the program's own start sets it up: the notification after a relaunch, and
// the menu item "update" that the set-up builds.
#include "startup_fixture.hpp"

#include "platform/linux_updater.hpp"
#include "shell/shell_state.hpp"

#include "support/update_site.hpp"

#include <gtest/gtest.h>

namespace velmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::StartedProgram;
using testing::StartOptions;

std::vector<desktop::Notification> shown(const StartedProgram& program) {
  return program.backend().notifications().shown();
}

// An empty version stands for a relaunch whose version is not known: relaunched is true, yet
// nothing is announced. The wait is 10 s where a notification must come, and ends as soon as it
// does; where none may come, the full 300 ms pass.
TEST(StartUpdates, TheRelaunchVersionIsAnnouncedOnlyWhenThereIsOne) {
  struct Case {
    std::optional<std::string> version;
    bool announced;
  };
  for (const Case& c : {Case{"0.1.40", true}, Case{"", false}, Case{std::nullopt, false}}) {
    SCOPED_TRACE(c.version.value_or("(no marker)"));
    StartOptions options;
    options.inputs.relaunch_version = c.version;
    options.inputs.relaunched = c.version.has_value();
    StartedProgram program(options);
    ASSERT_TRUE(program.started());
    // Notifications go out on a task of their own.
    bool any = StartedProgram::eventually([&] { return !shown(program).empty(); }, c.announced ? 10s : 300ms);
    EXPECT_EQ(any, c.announced);
    if (!c.announced) continue;
    auto notifications = shown(program);
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_EQ(notifications[0].title, "«Вельмо» обновлено до 0.1.40");
    EXPECT_EQ(notifications[0].body, "Обновление поставилось само, пока приложение ничего не делало.");
  }
}

// The site offers 0.1.40 to an updater that takes itself for 0.1.39. The same menu item is chosen
// twice: the first choice finds the update and renames the item, the second installs it.
TEST(StartUpdates, TheUpdateMenuItemChecksAndOnceAnUpdateIsFoundInstallsIt) {
  testing::TempDir dir;
  auto key = testing::SigningKey::make(dir.path(), "release");
  // The updater is pointed at this scratch file, so the installation replaces it and not the
  // running test binary.
  fs::path executable = dir / "velmo";
  testing::write_whole_file(executable, "old program\n");
  std::string package = testing::gzip_bytes("new program\n");
  // sign() reads the package from disk while publish() takes the bytes, so both must get the same
  // content. The signed text also names the version and the platform.
  testing::write_whole_file(dir / "package.gz", package);
  testing::UpdateSite site;
  site.publish("0.1.40", package, key.sign(dir / "package.gz", "velmo 0.1.40 " + platform::updater_platform()));

  platform::LinuxUpdaterSettings settings;
  settings.endpoint = site.endpoint();
  settings.public_key = key.parsed();
  settings.current = *parse_semantic_version("0.1.39");
  settings.platform = platform::updater_platform();
  settings.executable = executable;
  settings.arguments = {executable.string()};
  auto updater = platform::make_linux_updater(settings);
  ASSERT_TRUE(updater);
  StartOptions options;
  // The updater has to be handed to the builder before the start, as the set-up builds on the
  // state it finds there.
  options.manage_state = [&](desktop::Builder& builder) { builder.manage_shared<platform::Updater>(*updater); };
  StartedProgram program(options);
  ASSERT_TRUE(program.started());

  program.backend().choose_menu_item("update");
  ASSERT_TRUE(StartedProgram::eventually([&] { return !shown(program).empty(); }, 30s));
  EXPECT_EQ(shown(program)[0].title, "Доступно «Вельмо» 0.1.40");
  std::vector<std::string> texts;
  for (const auto& item : *program.app().state<Shell>().update_items.lock()) texts.push_back(item.text());
  // Both update items, the one in the application menu and the one in the tray, must change their
  // text.
  EXPECT_EQ(texts, std::vector<std::string>(2, "Обновить до 0.1.40 и перезапустить"));

  program.backend().choose_menu_item("update");
  ASSERT_TRUE(StartedProgram::eventually([&] { return program.app().restart_request().has_value(); }, 30s));
  // At this point the new program is unpacked in place and the restart merely requested; the
  // relaunch marker has not been written.
  EXPECT_EQ(testing::read_whole_file(executable), "new program\n");
  EXPECT_FALSE(fs::exists(program.data_dir() / ".relaunch.json"));
}

// No manage_state is given, so no updater is registered. The choice must still answer with a
// notification, or the user would see nothing happen.
TEST(StartUpdates, WithoutAnUpdaterTheMenuCheckFailsAloud) {
  StartedProgram program;
  ASSERT_TRUE(program.started());
  program.backend().choose_menu_item("update");
  ASSERT_TRUE(StartedProgram::eventually([&] { return !shown(program).empty(); }, 30s));
  EXPECT_EQ(shown(program)[0].title, "Не удалось проверить обновления");
  EXPECT_EQ(shown(program)[0].body, "обновления в этой сборке не настроены");
}

}  // namespace
}  // namespace velmo
