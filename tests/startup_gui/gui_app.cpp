// Test builds of the program for the GUI tests: the program's own start on the GTK desktop, with
// one difference each, fixed when it is built (never a switch of the program):
//   VELMO_GUI_FIXTURE_UI  the main page is a fixture page without scripts, so nothing ever calls
//                         ui_ready;
//   VELMO_GUI_PAGE_SCRIPT a script (its path in the source tree) added to every page, which replace the interface's own pages
//                         (support/test_interface_files.hpp): in ready_page.js the main page calls
//                         ui_ready and stores what it answered, and every later "ui:command" it
//                         receives, in the preference `model` (read back from settings.json by
//                         the tests); in download_page.js it downloads a file of the site twice;
//                         in mcp_page.js it calls ui_ready and then lists the MCP servers again
//                         and again;
//   VELMO_GUI_ONLY_UI_READY the main window's fallback is ten minutes away, so that only the
//                         page's ui_ready shows it within a test's time;
//   VELMO_GUI_UPDATE_KEY  the updater trusts the minisign public key in this file (its path in the
//                         build folder; made when the test is built) in place of the release key, and the self-update's
//                         waits are short: the first check after a second, the silent updater's
//                         passes every 200 ms, idle one second after the main window lost focus.
#include "common/base64.hpp"
#include "config/embedded.hpp"
#include "shell/process_basics.hpp"
#include "startup/app_main.hpp"
#include "startup/gtk/gtk_platform.hpp"
#include "support/test_interface_files.hpp"
#include "support/test_paths.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

#ifdef VELMO_GUI_FIXTURE_UI
constexpr std::string_view kFixturePage =
    "<!doctype html><html lang=\"ru\"><head><meta charset=\"UTF-8\"><title>Вельмо</title></head>"
    "<body><p>fixture</p></body></html>";
#endif

[[maybe_unused]] std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> page_scripts() {
#ifdef VELMO_GUI_PAGE_SCRIPT
  return {file_text(velmo::testing::source_dir() / VELMO_GUI_PAGE_SCRIPT)};
#else
  return {};
#endif
}

velmo::Result<velmo::DesktopPlatform> desktop_platform(const velmo::AppContext& context,
                                                       std::span<const char* const> arguments) {
  velmo::AppContext tested = context;
#ifdef VELMO_GUI_UPDATE_KEY
  const std::string key = file_text(velmo::testing::build_dir() / VELMO_GUI_UPDATE_KEY);
  (*tested.config.addon_settings["updater"])["pubkey"] = velmo::base64_encode(key);
#endif
  auto platform = velmo::gtk_platform(tested, arguments, {.extra_page_scripts = page_scripts()});
  if (!platform) return platform;
#ifdef VELMO_GUI_UPDATE_KEY
  velmo::UpdateTimings& timings = platform->setup.update_timings;
  timings.first_check = std::chrono::seconds(1);
  timings.pass_interval = std::chrono::milliseconds(200);
  timings.idle_after = std::chrono::seconds(1);
#endif
#ifdef VELMO_GUI_ONLY_UI_READY
  platform->setup.reveal_fallback = std::chrono::minutes(10);
#endif
  return platform;
}

}  // namespace

int main(int argc, char** argv) {
  velmo::prepare_process();
  std::span<const char* const> arguments(const_cast<const char* const*>(argv), static_cast<std::size_t>(argc));
#if defined(VELMO_GUI_FIXTURE_UI)
  const velmo::InterfaceFilesTable& files =
      velmo::testing::interface_files_with({{"/index.html", std::string(kFixturePage)}});
#elif defined(VELMO_GUI_PAGE_SCRIPT)
  const velmo::InterfaceFilesTable& files = velmo::testing::scripted_interface_files();
#else
  const velmo::InterfaceFilesTable& files = velmo::embedded_interface_files();
#endif
  velmo::app_main(arguments, files, desktop_platform);
}
