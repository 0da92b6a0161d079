// The program as the WebDriver tests of the interface run it: the real embedded interface on the
// program's own start, with two differences fixed when it is built (never a switch of the
// program): a WebDriver server may drive its web views (the session's browsing context is the
// main window's view), and every page records the content-policy violations it meets
// (policy_record.js) where the tests read them.
#include "config/embedded.hpp"
#include "shell/process_basics.hpp"
#include "startup/app_main.hpp"
#include "startup/gtk/gtk_platform.hpp"
#include "support/test_paths.hpp"

#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

velmo::Result<velmo::DesktopPlatform> desktop_platform(const velmo::AppContext& context,
                                                       std::span<const char* const> arguments) {
  const std::string script = file_text(velmo::testing::source_dir() / VELMO_UI_E2E_PAGE_SCRIPT);
  return velmo::gtk_platform(context, arguments, {.extra_page_scripts = {script}, .automation_window = "main"});
}

}  // namespace

int main(int argc, char** argv) {
  velmo::prepare_process();
  std::span<const char* const> arguments(const_cast<const char* const*>(argv), static_cast<std::size_t>(argc));
  velmo::app_main(arguments, velmo::embedded_interface_files(), desktop_platform);
}
