// The program as the start-up benchmark runs it: the program's own start on the GTK desktop
// (src/main.cpp), with two differences fixed when it is built, never a switch of the program:
//   - the interface's main module ends with probe_main.js, which makes settings_get the page's
//     first command as soon as the module runs, as the interface would;
//   - WebKit's function that hands a page message its answer is taken over in this executable:
//     its first call writes {"answered_ns": <CLOCK_REALTIME in ns>} on standard output, then
//     WebKit's own function runs. That is the moment the back end answers the first command.
#include "config/embedded.hpp"
#include "shell/process_basics.hpp"
#include "startup/app_main.hpp"
#include "startup/gtk/gtk_platform.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <dlfcn.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace {

long long realtime_ns() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

std::string read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string decompressed(const velmo::EmbeddedFile& file) {
  std::string out(file.size, '\0');
  std::size_t size = out.size();
  BrotliDecoderDecompress(file.compressed.size(), reinterpret_cast<const std::uint8_t*>(file.compressed.data()), &size,
                          reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

std::string compressed(const std::string& text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  std::size_t size = out.size();
  BrotliEncoderCompress(1, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// The embedded interface with probe_main.js appended to the main module.
const velmo::InterfaceFilesTable& probe_files() {
  static std::string main_text, main_compressed;
  static std::vector<velmo::EmbeddedFile> files;
  static velmo::InterfaceFilesTable table = velmo::embedded_interface_files();
  files.assign(table.files.begin(), table.files.end());
  for (auto& file : files) {
    if (file.path != "/assets/main.js") continue;
    main_text = decompressed(file) + read_text(VELMO_PROBE_MAIN);
    main_compressed = compressed(main_text);
    file = {file.path, main_compressed, main_text.size()};
  }
  table.files = files;
  return table;
}

}  // namespace

extern "C" void webkit_script_message_reply_return_value(WebKitScriptMessageReply* reply, JSCValue* value) {
  static std::once_flag first;
  std::call_once(first, [] {
    std::printf("{\"answered_ns\":%lld}\n", realtime_ns());
    std::fflush(stdout);
  });
  using Answer = void (*)(WebKitScriptMessageReply*, JSCValue*);
  static auto webkit_answer = reinterpret_cast<Answer>(dlsym(RTLD_NEXT, "webkit_script_message_reply_return_value"));
  webkit_answer(reply, value);
}

int main(int argc, char** argv) {
  velmo::prepare_process();
  std::span<const char* const> arguments(const_cast<const char* const*>(argv), static_cast<std::size_t>(argc));
  velmo::app_main(arguments, probe_files(),
                  [](const velmo::AppContext& context, auto args) { return velmo::gtk_platform(context, args); });
}
