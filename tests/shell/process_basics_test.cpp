/*
 * Checks what prepare_process() does to the process that calls it: closed standard descriptors get
 * /dev/null, open ones are kept, SIGPIPE is ignored and the thread is named. Each check runs in a
 * forked child, so the test runner keeps its own descriptors, and the child reports through its
 * exit status.
 */
#include "shell/process_basics.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace {

// Compares st_rdev, the device a node stands for, so a descriptor matches however /dev/null was
// opened.
bool is_dev_null(int fd) {
  struct stat a {}, b {};
  return fstat(fd, &a) == 0 && stat("/dev/null", &b) == 0 && a.st_rdev == b.st_rdev && S_ISCHR(a.st_mode);
}

// Runs the basics in a child whose standard descriptors are closed; the exit status says
// which check failed (0 when all passed).
int run_in_child_with_closed_std_fds() {
  pid_t pid = fork();
  if (pid == 0) {
    close(0);
    close(1);
    close(2);
    velmo::prepare_process();
    for (int fd = 0; fd <= 2; ++fd)
      if (!is_dev_null(fd)) _exit(10 + fd);
    // Descriptor 3 may be one inherited from the runner; only a leftover /dev/null there counts as
    // a leak.
    if (fcntl(3, F_GETFD) != -1 && is_dev_null(3)) _exit(20);
    struct sigaction current {};
    sigaction(SIGPIPE, nullptr, &current);
    if (current.sa_handler != SIG_IGN) _exit(30);
    char name[17] = {};
    prctl(PR_GET_NAME, name);
    if (std::strcmp(name, "main") != 0) _exit(40);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal has no exit status and gives -1, which also fails the test.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ProcessBasics, ClosedStandardDescriptorsPointAtDevNullSigpipeIgnoredThreadNamed) {
  EXPECT_EQ(run_in_child_with_closed_std_fds(), 0);
}

TEST(ProcessBasics, OpenDescriptorsAreLeftAlone) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    velmo::prepare_process();
    _exit(is_dev_null(1) ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(fds[0]);
  close(fds[1]);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
