// What a test sees of a process group: its live members (zombies left for the orphan reaper do
// not count), read from /proc; and whether single processes have ended.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velmo::testing {

// The text of /proc/<pid>/stat; empty when the process is gone (also when it goes while read,
// which a stream would report by throwing).
inline std::string read_proc_stat(const std::string& pid) {
  const std::string path = "/proc/" + pid + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buffer[1024];
  ssize_t size = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  return size > 0 ? std::string(buffer, static_cast<std::size_t>(size)) : std::string();
}

// The processes of group `group` that have not ended.
inline std::vector<pid_t> live_group_members(pid_t group) {
  std::vector<pid_t> members;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_proc_stat(name);
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    long parent = 0, pgrp = 0;
    if (!(fields >> state >> parent >> pgrp)) continue;
    if (pgrp == group && state != 'Z' && state != 'X') members.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return members;
}

// The process group of a running process; -1 when it is gone. (A child started under the keeper
// shares the keeper's group, whose id is not the child's pid.)
inline pid_t process_group_of(pid_t pid) {
  const std::string stat = read_proc_stat(std::to_string(pid));
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 1));
  char state = 0;
  long parent = 0, pgrp = 0;
  if (!(fields >> state >> parent >> pgrp)) return -1;
  return static_cast<pid_t>(pgrp);
}

// Waits until the group has no live member; false after `limit`.
inline bool wait_group_gone(pid_t group, std::chrono::milliseconds limit) {
  auto give_up = std::chrono::steady_clock::now() + limit;
  while (!live_group_members(group).empty()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Whether the process has ended (gone, or a zombie left to whoever reaps it).
inline bool process_ended(pid_t pid) {
  const std::string stat = read_proc_stat(std::to_string(pid));
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  const char state = stat[close + 2];
  return state == 'Z' || state == 'X';
}

// Waits until every one of the processes has ended; false after `limit`.
inline bool wait_processes_ended(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
  auto give_up = std::chrono::steady_clock::now() + limit;
  for (pid_t pid : pids) {
    while (!process_ended(pid)) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return true;
}

}  // namespace velmo::testing
