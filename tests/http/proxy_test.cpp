// A real proxy on loopback: tinyproxy from the system, started and ended by this test.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fmt/format.h>

#include "http/client.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace velmo::http {
namespace {

using namespace std::chrono_literals;

// A port that was free a moment ago (tinyproxy takes its port from its configuration).
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  if (fd >= 0) ::close(fd);
  return ok ? ntohs(address.sin_port) : -1;
}

bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

class Tinyproxy {
 public:
  explicit Tinyproxy(const testing::TempDir& dir) : m_log(dir / "tinyproxy.log") {
    for (int attempt = 0; attempt < 5 && m_pid <= 0; ++attempt) start(dir, free_port());
  }
  ~Tinyproxy() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
  }
  bool running() const { return m_pid > 0; }
  int port() const { return m_port; }
  std::string log() const { return testing::read_file(m_log); }

 private:
  void start(const testing::TempDir& dir, int port) {
    if (port <= 0) return;
    const auto config = dir / "tinyproxy.conf";
    testing::write_file(config, fmt::format("Port {}\nListen 127.0.0.1\nTimeout 30\nLogFile \"{}\"\nLogLevel Info\n"
                                            "MaxClients 20\nAllow 127.0.0.1\n",
                                            port, m_log.string()));
    const std::string program = "tinyproxy";
    std::vector<std::string> args = {program, "-d", "-c", config.string()};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return;
    // Ready once it accepts connections; give up when it ended (say, the port was taken meanwhile).
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < give_up) {
      if (accepts_connections(port)) {
        m_pid = pid;
        m_port = port;
        return;
      }
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return;
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  std::filesystem::path m_log;
  pid_t m_pid = -1;
  int m_port = -1;
};

TEST(HttpProxy, ProxiedClientGoesThroughTheProxyAndTheDirectClientDoesNot) {
  testing::TempDir dir;
  Tinyproxy proxy(dir);
  ASSERT_TRUE(proxy.running()) << "tinyproxy did not start";

  // Set before any thread of this test process starts.
  ::setenv("http_proxy", fmt::format("http://127.0.0.1:{}", proxy.port()).c_str(), 1);
  for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);

  std::mutex mutex;
  std::map<std::string, std::string> via; // path -> Via header seen by the server
  {
    testing::FakeHttpServer server([&](httplib::Server& s) {
      s.Get(R"(/(\w+))", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        via[req.path] = req.get_header_value("Via");
        res.set_content("hello", "text/plain");
      });
    });
    ClientSettings settings = default_client_settings("0.1.39");
    auto proxied = Client::create(settings);
    settings.proxy = ProxyMode::None;
    auto direct = Client::create(settings);
    ASSERT_TRUE(proxied && direct);

    auto through_proxy = proxied->fetch({.url = server.url("/viaproxy"), .wait_timeout = 10s});
    ASSERT_TRUE(through_proxy) << through_proxy.error().message;
    EXPECT_EQ(through_proxy->body, "hello");
    auto straight = direct->fetch({.url = server.url("/straight"), .wait_timeout = 10s});
    ASSERT_TRUE(straight) << straight.error().message;
    EXPECT_EQ(straight->body, "hello");
  }
  ::unsetenv("http_proxy");

  const std::string log = proxy.log();
  EXPECT_NE(log.find("/viaproxy"), std::string::npos) << log;
  EXPECT_EQ(log.find("/straight"), std::string::npos) << log;
  std::lock_guard lock(mutex);
  EXPECT_NE(via["/viaproxy"].find("tinyproxy"), std::string::npos);
  EXPECT_EQ(via["/straight"], "");
}

} // namespace
} // namespace velmo::http
