// The end-to-end application as a child process of a GUI test: started with extra environment,
// its JSON lines read as they come, its process group ended when the handle goes.
#pragma once

#include "runtime/process.hpp"
#include "support/test_paths.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>
#include <unistd.h>

namespace velmo::testing {

class AppProcess {
 public:
  static std::optional<AppProcess> start(std::vector<std::string> arguments, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv{(build_dir() / "tests/desktop_gtk/velmo_gtk_e2e_app").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto child = rt::spawn_process({.argv = argv, .env = std::move(env), .stdout_mode = rt::Stdio::pipe});
    if (!child) return std::nullopt;
    return AppProcess(std::move(*child));
  }

  // Waits for a line that `match` accepts (lines read before count too); none on timeout or
  // when the application ended first.
  std::optional<nlohmann::json> wait_for(const std::function<bool(const nlohmann::json&)>& match,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t checked = 0;
    while (true) {
      for (; checked < m_lines.size(); ++checked) {
        if (match(m_lines[checked])) return m_lines[checked];
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_more(int(left.count()))) return std::nullopt;
    }
  }
  std::optional<nlohmann::json> wait_for_report(const std::string& name,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return wait_for([&](const nlohmann::json& line) { return line.value("report", "") == name; }, timeout);
  }
  const std::vector<nlohmann::json>& lines() const { return m_lines; }
  rt::Child& child() { return m_child; }

 private:
  explicit AppProcess(rt::Child child) : m_child(std::move(child)) {}

  // Reads what is there within `timeout_ms`; false once the pipe is closed or nothing came.
  bool read_more(int timeout_ms) {
    pollfd entry{m_child.stdout_pipe().get(), POLLIN, 0};
    if (::poll(&entry, 1, timeout_ms) <= 0) return false;
    char buffer[65536];
    ssize_t got = ::read(entry.fd, buffer, sizeof buffer);
    if (got <= 0) return false;
    m_pending.append(buffer, std::size_t(got));
    for (auto end = m_pending.find('\n'); end != std::string::npos; end = m_pending.find('\n')) {
      auto line = nlohmann::json::parse(m_pending.substr(0, end), nullptr, false);
      if (!line.is_discarded()) m_lines.push_back(std::move(line));
      m_pending.erase(0, end + 1);
    }
    return true;
  }

  rt::Child m_child;
  std::string m_pending;
  std::vector<nlohmann::json> m_lines;
};

} // namespace velmo::testing
