// A real proxy on loopback: tinyproxy from the system, started and ended by this test.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "http/client.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tinyproxy.hpp"

namespace velmo::http {
namespace {

using namespace std::chrono_literals;
using testing::Tinyproxy;

TEST(HttpProxy, ProxiedClientGoesThroughTheProxyAndTheDirectClientDoesNot) {
  testing::TempDir dir;
  Tinyproxy proxy(dir);
  ASSERT_TRUE(proxy.running()) << "tinyproxy did not start";

  // Set before any thread of this test process starts.
  ::setenv("http_proxy", fmt::format("http://127.0.0.1:{}", proxy.port()).c_str(), 1);
  for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);

  // The handler runs on the server's threads, so the map is locked. Both objects are declared
  // outside the server's block because the handler refers to them and the checks read them
  // afterwards.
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
    // The first client already exists, so the two differ in proxy mode alone.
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

  // Two independent witnesses: the proxy's log of requested paths and the Via header that reached
  // the server.
  const std::string log = proxy.log();
  EXPECT_NE(log.find("/viaproxy"), std::string::npos) << log;
  EXPECT_EQ(log.find("/straight"), std::string::npos) << log;
  std::lock_guard lock(mutex);
  EXPECT_NE(via["/viaproxy"].find("tinyproxy"), std::string::npos);
  // An absent header is stored as "", and so is a path that was not requested; the "hello" body
  // above proves the request did arrive.
  EXPECT_EQ(via["/straight"], "");
}

} // namespace
} // namespace velmo::http
