// The program as the start-up benchmark runs it: the program's own start on the GTK desktop
// (src/main.cpp), with one difference fixed when it is built, never a switch of the program (the
// interface's main module makes settings_get its first command as soon as it runs):
//   WebKit's function that hands a page message its answer is taken over in this executable:
//     its first call writes {"answered_ns": <CLOCK_REALTIME in ns>} on standard output, then
//     WebKit's own function runs. That is the moment the back end answers the first command.
#include "config/embedded.hpp"
#include "shell/process_basics.hpp"
#include "startup/app_main.hpp"
#include "startup/gtk/gtk_platform.hpp"

#include <dlfcn.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <ctime>
#include <mutex>

namespace {

long long realtime_ns() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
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
  velmo::app_main(arguments, velmo::embedded_interface_files(),
                  [](const velmo::AppContext& context, auto args) { return velmo::gtk_platform(context, args); });
}
