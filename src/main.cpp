// The program's entry point.
#include "shell/process_basics.hpp"

int main() {
  velmo::prepare_process();
  return 0;
}
