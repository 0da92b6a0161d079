// The program's entry point.
#include "agent/office/pdf_text.hpp"
#include "config/embedded.hpp"
#include "shell/process_basics.hpp"
#include "startup/app_main.hpp"
#include "startup/gtk/gtk_platform.hpp"

#include <span>
#include <string_view>

int main(int argc, char** argv) {
  // The PDF child: the program started again to read one PDF, before anything else is set up.
  if (argc >= 2 && std::string_view(argv[1]) == velmo::office::k_pdf_text_argument)
    return velmo::office::pdf_text_main();
  velmo::prepare_process();
  std::span<const char* const> arguments(const_cast<const char* const*>(argv), static_cast<std::size_t>(argc));
  velmo::app_main(arguments, velmo::embedded_interface_files(), [](const velmo::AppContext& context, auto args) {
    return velmo::gtk_platform(context, args);
  });
}
