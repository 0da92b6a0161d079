// Test builds of the program for the GUI tests: the program's own start on the GTK desktop, with
// one difference each, fixed when it is built (never a switch of the program):
//   VELMO_GUI_FIXTURE_UI  the main page is a fixture page without scripts, so nothing ever calls
//                         ui_ready;
//   VELMO_GUI_PAGE_SCRIPT a script added to every page: in ready_page.js the main page calls
//                         ui_ready and stores what it answered, and every later "ui:command" it
//                         receives, in the preference `model` (read back from settings.json by
//                         the tests); in download_page.js it downloads a file of the site twice.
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

std::vector<std::string> page_scripts() {
#ifdef VELMO_GUI_PAGE_SCRIPT
  std::ifstream in(VELMO_GUI_PAGE_SCRIPT);
  std::ostringstream text;
  text << in.rdbuf();
  return {text.str()};
#else
  return {};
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
  velmo::app_main(arguments, files, [](const velmo::AppContext& context, auto args) {
    return velmo::gtk_platform(context, args, {.extra_page_scripts = page_scripts()});
  });
}
