// Stands in for the program when a test kills it: captures the login shell's PATH with bash and
// the given HOME, whose profile the test wrote, with no time limit worth the name.
#include "login_shell/login_shell.hpp"

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: login_shell_host HOME\n", stderr);
    return 2;
  }
  velmo::LoginShellRun run{"/bin/bash", {{"HOME", argv[1]}}, std::chrono::hours(1)};
  auto path = velmo::capture_login_path(run);
  return path ? 0 : 1;
}
