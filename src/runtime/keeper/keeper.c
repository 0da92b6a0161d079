/* The keeper of a kept child: runs one program as its child, in a process group of its own, and
   stays for as long as anything that program started still runs. It is a child subreaper, so a
   process whose parent ends (a `cmd &` left by a shell, a `setsid` daemon's double fork) becomes
   its child instead of init's and stays in reach. It kills everything it keeps when the handle
   asks, when the handle's end of the control socket closes (the handle dropped, or the program
   that held it ended in any way, SIGKILL included), and on SIGTERM, SIGINT, SIGHUP or SIGQUIT.
   It signals only its own children, whose pids cannot be reused before it reaps them; killing a
   child hands that child's children to it, so rounds of kills reach every descendant.
   usage: velmo-keeper PROGRAM ARGV0 [ARG...], with the control socket on descriptor 3. */
#define _GNU_SOURCE
#include "keeper_protocol.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static pid_t g_leader = -1;
static int g_leader_reaped = 0;

static void send_message(int kind, int value) {
  struct keeper_message message = {kind, value};
  /* The handle may be gone: no SIGPIPE, and nothing to do about a failure. */
  (void)send(KEEPER_CONTROL_FD, &message, sizeof message, MSG_NOSIGNAL);
}

static void note_reaped(pid_t pid, int status) {
  if (pid != g_leader) return;
  g_leader_reaped = 1;
  send_message(KEEPER_ENDED, status);
}

/* Reaps every child that has ended; nonzero while children remain. */
static int reap_ended(void) {
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      note_reaped(pid, status);
      continue;
    }
    return pid == 0;
  }
}

/* The parent's pid from the text of /proc/PID/stat ("pid (name) state ppid ..."); -1 when unread. */
static pid_t parent_in_stat(const char* path) {
  char text[1024];
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t size = read(fd, text, sizeof text - 1);
  close(fd);
  if (size <= 0) return -1;
  text[size] = '\0';
  char* close_paren = strrchr(text, ')');
  if (!close_paren) return -1;
  char state = 0;
  int parent = -1;
  if (sscanf(close_paren + 1, " %c %d", &state, &parent) != 2) return -1;
  return parent;
}

/* Up to `cap` pids of this process's children, from the kernel's list where it keeps one, else
   by the parent of every process in /proc. */
static int list_children(pid_t* out, int cap) {
  char path[64];
  int count = 0;
  snprintf(path, sizeof path, "/proc/self/task/%d/children", (int)getpid());
  FILE* listed = fopen(path, "re");
  if (listed) {
    int pid;
    while (count < cap && fscanf(listed, "%d", &pid) == 1) out[count++] = pid;
    fclose(listed);
    return count;
  }
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  const pid_t self = getpid();
  struct dirent* entry;
  while (count < cap && (entry = readdir(proc))) {
    char* end = NULL;
    long pid = strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    if (parent_in_stat(path) == self) out[count++] = (pid_t)pid;
  }
  closedir(proc);
  return count;
}

/* Kills every descendant: the children listed are killed and reaped, which makes their own
   children ours, until no child is left. */
static void kill_tree(void) {
  enum { kBatch = 1024 };
  static pid_t children[kBatch];
  for (;;) {
    int count = list_children(children, kBatch);
    for (int i = 0; i < count; ++i) kill(children[i], SIGKILL);
    int status = 0;
    pid_t pid = waitpid(-1, &status, count > 0 ? 0 : WNOHANG);
    if (pid < 0 && errno == ECHILD) return;
    if (pid > 0) {
      note_reaped(pid, status);
    } else if (pid == 0) {
      /* A child the list has not shown yet (it was just handed to us): look again shortly. */
      struct timespec pause = {0, 1000000};
      nanosleep(&pause, NULL);
    }
    reap_ended();
  }
}

static int start_program(char* program, char** argv) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  int error = posix_spawn(&g_leader, program, NULL, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  return error;
}

/* What the handle asked; zero when the keeper's work is over (the tree killed). */
static int obey(const struct keeper_message* message) {
  if (message->kind == KEEPER_SIGNAL && message->value == SIGKILL) {
    kill_tree();
    return 0;
  }
  if (message->kind == KEEPER_SIGNAL && !g_leader_reaped) {
    kill(-g_leader, message->value);
  } else if (message->kind == KEEPER_KILL_LEADER && !g_leader_reaped) {
    kill(g_leader, SIGKILL);
  }
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 3) return 127;
  fcntl(KEEPER_CONTROL_FD, F_SETFD, FD_CLOEXEC);
  /* Whatever else came along (the descriptor this program was started from) is not handed on. */
  close_range(KEEPER_CONTROL_FD + 1, ~0U, 0);
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);

  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGCHLD);
  sigaddset(&watched, SIGTERM);
  sigaddset(&watched, SIGINT);
  sigaddset(&watched, SIGHUP);
  sigaddset(&watched, SIGQUIT);
  sigprocmask(SIG_BLOCK, &watched, NULL);
  int signals = signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);

  int error = start_program(argv[1], argv + 2);
  if (error != 0) {
    send_message(KEEPER_FAILED, error);
    return 127;
  }
  send_message(KEEPER_STARTED, g_leader);
  /* The program's streams are its own: the pipes end when it and what it started are done. */
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd < 3 && null >= 0; ++fd) dup2(null, fd);
  if (null > 2) close(null);
  if (signals < 0) {
    /* Without a way to learn of ended children the tree cannot be kept: it ends now. */
    kill_tree();
    return 1;
  }

  for (;;) {
    struct pollfd fds[2] = {{KEEPER_CONTROL_FD, POLLIN, 0}, {signals, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      kill_tree();
      return 1;
    }
    if (fds[0].revents) {
      struct keeper_message message;
      ssize_t size = recv(KEEPER_CONTROL_FD, &message, sizeof message, MSG_DONTWAIT);
      if (size < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (size != (ssize_t)sizeof message) {
        kill_tree(); /* the handle's end closed */
        return 0;
      }
      if (!obey(&message)) return 0;
    }
    if (fds[1].revents) {
      struct signalfd_siginfo info;
      while (read(signals, &info, sizeof info) == (ssize_t)sizeof info) {
        if (info.ssi_signo == SIGCHLD) continue;
        kill_tree();
        return 0;
      }
      if (!reap_ended() && g_leader_reaped) return 0;
    }
  }
}
