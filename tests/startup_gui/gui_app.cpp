// Test builds of the program for the GUI tests: the program's own start on the GTK desktop, with
// one difference each, fixed when it is built (never a switch of the program):
//   VELMO_GUI_FIXTURE_UI  the main page is a fixture page without scripts, so nothing ever calls
//                         ui_ready;
//   VELMO_GUI_PAGE_SCRIPT a script added to every page: in ready_page.js the main page calls
//                         ui_ready and stores what it answered, and every later "ui:command" it
//                         receives, in the preference `model` (read back from settings.json by
//                         the tests); in download_page.js it downloads a file of the site twice;
//   VELMO_GUI_UPDATE_KEY  the updater trusts the minisign public key in this file (made when the
//                         test is built) in place of the release key, and the self-update's
//                         waits are short: the first check after a second, the silent updater's
//                         passes every 200 ms, idle one second after the main window lost focus.
#include "common/base64.hpp"
#include "config/embedded.hpp"
#include "shell/process_basics.hpp"
#include "startup/app_main.hpp"
#include "startup/gtk/gtk_platform.hpp"

#include <brotli/encode.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

#ifdef VELMO_GUI_FIXTURE_UI
constexpr std::string_view kFixturePage =
    "<!doctype html><html lang=\"ru\"><head><meta charset=\"UTF-8\"><title>Вельмо</title></head>"
    "<body><p>fixture</p></body></html>";

// The embedded interface with the main page replaced by the fixture page.
const velmo::InterfaceFilesTable& fixture_files() {
  static std::string compressed = [] {
    std::string out(BrotliEncoderMaxCompressedSize(kFixturePage.size()), '\0');
    std::size_t size = out.size();
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, kFixturePage.size(),
                          reinterpret_cast<const std::uint8_t*>(kFixturePage.data()), &size,
                          reinterpret_cast<std::uint8_t*>(out.data()));
    out.resize(size);
    return out;
  }();
  static std::vector<velmo::EmbeddedFile> files = [] {
    const auto& real = velmo::embedded_interface_files();
    std::vector<velmo::EmbeddedFile> copy(real.files.begin(), real.files.end());
    for (auto& file : copy) {
      if (file.path == "/index.html") file = {file.path, compressed, kFixturePage.size()};
    }
    return copy;
  }();
  static velmo::InterfaceFilesTable table = [] {
    velmo::InterfaceFilesTable t = velmo::embedded_interface_files();
    t.files = files;
    return t;
  }();
  return table;
}
#endif

[[maybe_unused]] std::string file_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> page_scripts() {
#ifdef VELMO_GUI_PAGE_SCRIPT
  return {file_text(VELMO_GUI_PAGE_SCRIPT)};
#else
  return {};
#endif
}

velmo::Result<velmo::DesktopPlatform> desktop_platform(const velmo::AppContext& context,
                                                       std::span<const char* const> arguments) {
#ifdef VELMO_GUI_UPDATE_KEY
  velmo::AppContext tested = context;
  tested.config.addon_settings["updater"]["pubkey"] = velmo::base64_encode(file_text(VELMO_GUI_UPDATE_KEY));
  auto platform = velmo::gtk_platform(tested, arguments, {.extra_page_scripts = page_scripts()});
  if (platform) {
    velmo::UpdateTimings& timings = platform->setup.update_timings;
    timings.first_check = std::chrono::seconds(1);
    timings.pass_interval = std::chrono::milliseconds(200);
    timings.idle_after = std::chrono::seconds(1);
  }
  return platform;
#else
  return velmo::gtk_platform(context, arguments, {.extra_page_scripts = page_scripts()});
#endif
}

}  // namespace

int main(int argc, char** argv) {
  velmo::prepare_process();
  std::span<const char* const> arguments(const_cast<const char* const*>(argv), static_cast<std::size_t>(argc));
#ifdef VELMO_GUI_FIXTURE_UI
  const velmo::InterfaceFilesTable& files = fixture_files();
#else
  const velmo::InterfaceFilesTable& files = velmo::embedded_interface_files();
#endif
  velmo::app_main(arguments, files, desktop_platform);
}
