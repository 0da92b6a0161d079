// WebFetch never goes through a proxy, whatever the proxy variables say: a proxy would resolve
// the name itself, past the address check and the pin. A test executable of its own, since it
// sets the variables before any thread starts.
#include "agent/tools/web_fetch.hpp"

#include "agent/tools/tool_result.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tinyproxy.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace velmo::tools {
namespace web_fetch_proxy_test {

TEST(WebFetchProxy, FetchesGoDirectWhateverTheProxyVariablesSay) {
  velmo::testing::TempDir dir;
  velmo::testing::Tinyproxy proxy(dir);
  ASSERT_TRUE(proxy.running()) << "tinyproxy did not start";
  const std::string proxy_url = fmt::format("http://127.0.0.1:{}", proxy.port());
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    ::setenv(name, proxy_url.c_str(), 1);
  for (const char* name : {"no_proxy", "NO_PROXY"}) ::unsetenv(name);

  velmo::testing::FakeHttpServer server([](httplib::Server& s) {
    s.Get("/direct", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Via").empty() ? "direct" : "proxied", "text/plain");
    });
  });
  const WebFetchOptions options{std::make_shared<const TableAddressPolicy>(
                                    std::map<std::string, std::vector<std::string>>{{"site.test", {"127.0.0.1"}}}),
                                std::nullopt};
  const std::string url = server.url("/direct", "site.test");
  const ToolOutput output = web_fetch_call(nlohmann::json{{"url", url}}, {}, options);
  EXPECT_EQ(output.text, url + "\n\ndirect");
  EXPECT_EQ(server.connections(), 1);
  const std::string log = proxy.log();
  EXPECT_EQ(log.find("/direct"), std::string::npos) << log;
  EXPECT_EQ(log.find("site.test"), std::string::npos) << log;
}

}  // namespace web_fetch_proxy_test
}  // namespace velmo::tools
