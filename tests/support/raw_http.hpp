// One HTTP request read off a raw socket, for peers written on bare sockets (a server that
// answers wrongly on purpose, a benchmark's writer).
#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>

#include <poll.h>
#include <sys/socket.h>

namespace velmo::testing {

// Reads the head and as many body bytes as its Content-Length says; gives up when the peer goes
// quiet for `wait` or closes. The request as read.
inline std::string read_http_request(int fd, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
  std::string received;
  std::size_t wanted = std::string::npos;
  while (received.size() < wanted) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) break;
    char buffer[8192];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
    const std::size_t head_end = received.find("\r\n\r\n");
    if (head_end == std::string::npos || wanted != std::string::npos) continue;
    std::string head = received.substr(0, head_end);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::size_t length = head.find("content-length:");
    wanted = head_end + 4 + (length == std::string::npos ? 0 : std::stoul(head.substr(length + 15)));
  }
  return received;
}

}  // namespace velmo::testing
