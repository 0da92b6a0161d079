#include "shell/process_basics.hpp"

#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace velmo {

namespace {

bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Opens "/dev/null" until it lands on `fd`. open() returns the lowest free descriptor, so
// filling 0, 1 and 2 in ascending order never leaves a stray descriptor behind.
void reopen_on_dev_null(int fd) {
  int got = open("/dev/null", O_RDWR);
  if (got == -1 || got == fd) return;
  dup2(got, fd);
  close(got);
}

} // namespace

void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (!fd_is_open(fd)) reopen_on_dev_null(fd);
  }
  signal(SIGPIPE, SIG_IGN);
  pthread_setname_np(pthread_self(), "main");
}

} // namespace velmo
