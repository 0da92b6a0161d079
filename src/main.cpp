// The program's entry point.
#include "config/embedded.hpp"
#include "shell/process_basics.hpp"
#include "startup/app_main.hpp"
#include "startup/gtk/gtk_platform.hpp"

#include <span>

int main(int argc, char** argv) {
  velmo::prepare_process();
  std::span<const char* const> arguments(const_cast<const char* const*>(argv), static_cast<std::size_t>(argc));
  velmo::app_main(arguments, velmo::embedded_interface_files(), [](const velmo::AppContext& context, auto args) {
    return velmo::gtk_platform(context, args);
  });
}
