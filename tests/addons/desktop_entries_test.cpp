// The autostart and deep-link desktop entries: their Exec quoting, their files, and that the
// desktop's own validator accepts them.
#include "addons/addons.hpp"
#include "platform/autostart.hpp"
#include "platform/desktop_entry.hpp"
#include "runtime/process.hpp"

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace {

using velmo::testing::ScopedEnv;
using velmo::testing::TempDir;

// Gives an empty string only when the validator ran, exited with success and printed nothing, so a
// caller compares with "" and a mismatch shows the reason. A validator that could not be started
// gives its start error instead.
std::string validate(const std::filesystem::path& file) {
  auto run = rt::run_collect({.argv = {"desktop-file-validate", file.string()}, .stdout_mode = rt::Stdio::pipe,
                              .stderr_mode = rt::Stdio::pipe},
                             {}, {.time_limit = std::chrono::seconds(20)});
  if (!run) return run.error();
  if (!run->status.success()) return "failed: " + run->out + run->err;
  return run->out + run->err;  // warnings and hints count as findings too
}

TEST(DesktopEntries, ExecLineQuotesWhatTheFormatReserves) {
  struct Case {
    std::vector<std::string> argv;
    std::string exec;
  };
  const Case cases[] = {
      {{"/opt/velmo/velmo", "--hidden"}, "/opt/velmo/velmo --hidden"},
      {{"/opt/My Apps/velmo"}, R"("/opt/My Apps/velmo")"},
      {{"/opt/a$b\"c`d\\e"}, R"("/opt/a\\$b\\"c\\`d\\\\e")"},
      {{"/opt/100%/velmo"}, "/opt/100%%/velmo"},
  };
  for (const auto& c : cases) EXPECT_EQ(velmo::platform::exec_line(c.argv), c.exec) << c.argv[0];
  // The field code is passed apart from the arguments, so its percent sign stays single.
  EXPECT_EQ(velmo::platform::exec_line({"/opt/velmo"}, "%u"), "/opt/velmo %u");
  // An entry's value ends with its line, so an argument holding a line break is refused.
  EXPECT_FALSE(velmo::platform::exec_line({"/opt/line\nbreak"}));
}

TEST(DesktopEntries, AutostartEntryStartsTheProgramHiddenAndValidates) {
  TempDir root;
  ScopedEnv config("XDG_CONFIG_HOME", (root / "config").c_str());
  velmo::platform::XdgAutostart autostart({.identifier = "app.velmo.desktop",
                                           .name = "Вельмо",
                                           .executable = "/opt/Velmo Apps/velmo",
                                           .arguments = {"--hidden"}});
  EXPECT_EQ(autostart.is_enabled(), false);
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.is_enabled(), true);
  // The identifier itself ends in ".desktop" and the file's suffix is added to it, hence the name
  // with the suffix twice.
  auto file = root / "config/autostart/app.velmo.desktop.desktop";
  std::string text = velmo::testing::read_file(file);
  // The line breaks at both ends pin the whole line: the path with a blank is quoted, the plain
  // argument is not.
  EXPECT_NE(text.find("\nExec=\"/opt/Velmo Apps/velmo\" --hidden\n"), std::string::npos) << text;
  EXPECT_EQ(validate(file), "");
  ASSERT_TRUE(autostart.disable());
  EXPECT_EQ(autostart.is_enabled(), false);
  EXPECT_TRUE(autostart.disable()) << "disabling twice is no error";
}

TEST(DesktopEntries, DeepLinkEntryValidatesAndBecomesTheSchemeHandler) {
  TempDir root;
  ScopedEnv data("XDG_DATA_HOME", (root / "data").c_str());
  ScopedEnv config("XDG_CONFIG_HOME", (root / "config").c_str());
  std::filesystem::create_directories(root / "config");
  // An association that is already there must survive the registration, so the list is checked
  // below for both the old line and the new one.
  velmo::testing::write_file(root / "config/mimeapps.list", "[Default Applications]\ntext/html=browser.desktop\n");

  ASSERT_TRUE(velmo::register_deep_links("app.velmo.desktop", "Вельмо", "/opt/velmo/velmo", {"velmo"}));
  auto entry = root / "data/applications/app.velmo.desktop.desktop";
  std::string text = velmo::testing::read_file(entry);
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/velmo;\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExec=/opt/velmo/velmo %u\n"), std::string::npos) << text;
  EXPECT_EQ(validate(entry), "");

  std::string list = velmo::testing::read_file(root / "config/mimeapps.list");
  EXPECT_NE(list.find("text/html=browser.desktop"), std::string::npos) << list;
  EXPECT_NE(list.find("x-scheme-handler/velmo=app.velmo.desktop.desktop"), std::string::npos) << list;
}

TEST(DesktopEntries, DeepLinkUrlsAreTheArgumentsOfTheProgramsScheme) {
  std::vector<std::string> schemes{"velmo"};
  // The first argument is skipped as the program's own name, even though it looks like a link
  // here. The scheme is compared without regard to case and needs its colon: "velmo:" counts,
  // "velmo" does not.
  EXPECT_EQ(velmo::deep_link_urls({"velmo://self", "--hidden", "velmo://open/chat/abc", "VELMO://open/x",
                                          "https://velmo.app", "velmo", "velmo:"},
                                         schemes),
            (std::vector<std::string>{"velmo://open/chat/abc", "VELMO://open/x", "velmo:"}));
}

TEST(DesktopEntries, AMimeappsListThatDoesNotReadWholeIsLeftAsItIs) {
  TempDir root;
  ScopedEnv data("XDG_DATA_HOME", (root / "data").c_str());
  ScopedEnv config("XDG_CONFIG_HOME", (root / "config").c_str());
  std::filesystem::create_directories(root / "config");
  // A bad line between two groups: a key file reader keeps only what comes before it.
  const std::string list = "[Default Applications]\ntext/html=browser.desktop\nthis line is not a key\n"
                           "[Added Associations]\nimage/png=viewer.desktop;\n";
  velmo::testing::write_file(root / "config/mimeapps.list", list);

  auto registered = velmo::register_deep_links("app.velmo.desktop", "Вельмо", "/opt/velmo/velmo", {"velmo"});
  // Registration has to fail here: writing back only the part that was understood would drop the
  // image/png line after the bad one. The error names the list, and the file keeps its exact
  // bytes.
  ASSERT_FALSE(registered);
  EXPECT_NE(registered.error().find("mimeapps.list"), std::string::npos) << registered.error();
  EXPECT_EQ(velmo::testing::read_file(root / "config/mimeapps.list"), list);
}

} // namespace
