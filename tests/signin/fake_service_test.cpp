// The fake service that the account tests talk to: its stalls and cut-short answers must really
// happen, or the tests that rely on them prove nothing.
#include "support/fake_service.hpp"

#include <gtest/gtest.h>

#include <future>

namespace velmo::testing {
namespace {

using Endpoint = FakeService::Endpoint;

httplib::Result post_json(FakeService& service, const std::string& path, const nlohmann::json& body) {
  httplib::Client client(service.site());
  client.set_read_timeout(10, 0);
  return client.Post(path.c_str(), body.dump(), "application/json");
}

TEST(FakeService, RecordsRequestsAndChecksTheProof) {
  FakeService service;
  ASSERT_TRUE(
      post_json(service, "/api/app/auth/start", {{"challenge", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"}}));
  auto token = post_json(service, "/api/app/auth/token", {{"verifier", "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"}});
  ASSERT_TRUE(token);
  EXPECT_EQ(nlohmann::json::parse(token->body)["token"], FakeService::kToken);
  EXPECT_TRUE(service.verifier_matches_challenge());

  ASSERT_TRUE(post_json(service, "/api/app/auth/token", {{"verifier", "something-else"}}));
  EXPECT_FALSE(service.verifier_matches_challenge());

  service.set_answer(Endpoint::other, FakeAnswer::json(418, {{"error", "чайник"}}));
  httplib::Client client(service.site());
  auto other = client.Get("/api/models?x=1", {{"Cookie", "qvx_session=t"}});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 418);
  auto recorded = service.last_request_to("/api/models");
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->target, "/api/models?x=1");
  EXPECT_EQ(recorded->header("cookie"), "qvx_session=t");
  EXPECT_EQ(service.requests().size(), 4u);
}

TEST(FakeService, StallsUntilReleasedAndCutsAnswersShort) {
  FakeService service;
  service.stall(Endpoint::me);
  auto pending = std::async(std::launch::async, [&] {
    httplib::Client client(service.site());
    client.set_read_timeout(10, 0);
    return client.Get("/api/auth/me");
  });
  ASSERT_TRUE(service.wait_for_requests("/api/auth/me", 1));
  service.set_answer(Endpoint::me, FakeAnswer::json(401, {{"error", "нет"}}));
  service.release(Endpoint::me);
  auto answer = pending.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 401); // the answer set while it was held

  service.set_answer(Endpoint::logout, {.status = 200, .body = "{\"ok\"", .cut_short = true});
  auto cut = post_json(service, "/api/auth/logout", {});
  EXPECT_FALSE(cut); // the client sees the connection end before the declared length
}

// A stalled handler holds its request for a minute at most; the service's end lets it go before.
TEST(FakeService, EndsWhileARequestIsStalled) {
  const auto started = std::chrono::steady_clock::now();
  {
    std::future<httplib::Result> abandoned; // outlives the service: its request ends with it
    FakeService service;
    service.stall(Endpoint::token);
    abandoned = std::async(std::launch::async, [&service] { return post_json(service, "/api/app/auth/token", {}); });
    ASSERT_TRUE(service.wait_for_requests("/api/app/auth/token", 1));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60)) << "the stall ran out its minute";
}

} // namespace
} // namespace velmo::testing
