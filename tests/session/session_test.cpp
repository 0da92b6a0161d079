/*
 * Runs the session commands against a fake service and compares three views of a login: the
 * command's answer, the stored login and the announced changes. A test starts the program with or
 * without a stored token, scripts the service's answer for an endpoint and then makes the call.
 * The later tests cover timing: an answer that arrives after the login was replaced, and sign-in
 * racing with sign-out. In both, the session and the store must still agree at the end.
 */
#include "session/session.hpp"

#include "support/account_fixture.hpp"

#include <barrier>
#include <thread>

namespace velmo {
namespace {

using nlohmann::json;
using testing::FakeAnswer;
using Endpoint = testing::FakeService::Endpoint;

class SessionTest : public testing::AccountTest {};

TEST_F(SessionTest, SignedOutStatusAsksNobody) {
  start();
  auto answer = call("auth_status");
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, (json{{"signedIn", false}, {"user", nullptr}, {"offline", false}}));
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(SessionTest, StatusAnswersKeepOrReplaceTheStoredUser) {
  const json stored_user = {{"id", "user-0"}, {"name", "Борис"}};
  struct Case {
    const char* name;
    FakeAnswer answer;
    json user;
    bool offline;
  };
  // Only the answer that breaks off counts as offline. A 500 or an HTML page proves the service
  // was reached, so offline stays false, while the stored user is kept in each of these cases. The
  // cases share one login, so the row that replaces the user has to stay last.
  const Case cases[] = {
      {"no connection", FakeAnswer{.status = 200, .body = "{\"user\":", .cut_short = true}, stored_user, true},
      {"user null", FakeAnswer::json(200, {{"user", nullptr}}), stored_user, false},
      {"not an object", FakeAnswer{.status = 200, .body = "<html>", .content_type = "text/html"}, stored_user, false},
      {"error status", FakeAnswer::json(500, {{"error", "x"}}), stored_user, false},
      {"user a string", FakeAnswer::json(200, {{"user", "anna"}}), "anna", false},
  };
  start(std::string(kStoredToken), stored_user);
  for (const auto& c : cases) {
    service.set_answer(Endpoint::me, c.answer);
    auto answer = call("auth_status");
    ASSERT_TRUE(answer.ok) << c.name;
    EXPECT_EQ(answer.value, (json{{"signedIn", true}, {"user", c.user}, {"offline", c.offline}})) << c.name;
    ASSERT_TRUE(stored_login()) << c.name;
    EXPECT_EQ(stored_login()->user, c.user) << c.name;
  }
  auto me = service.last_request_to("/api/auth/me");
  ASSERT_TRUE(me);
  EXPECT_EQ(me->header("Cookie"), "qvx_session=" + std::string(kStoredToken));
  EXPECT_EQ(me->header("Accept"), "application/json");
  // The status request carries no Origin, unlike the logout request, which must send the site's.
  EXPECT_EQ(me->header("Origin"), "");
  EXPECT_TRUE(auth_changes().empty());
}

TEST_F(SessionTest, A401SignsOutOnceEvenWhenLogoutsOwnRequestGetsIt) {
  start(std::string(kStoredToken));
  service.set_answer(Endpoint::me, FakeAnswer::json(401, {{"error", "unauthorized"}}));
  auto status = call("auth_status");
  EXPECT_EQ(status.value, (json{{"signedIn", false}, {"user", nullptr}, {"offline", false}}));
  EXPECT_FALSE(stored_login());

  // Drops the first program before start() sets up a second one with a fresh login.
  program = nullptr;
  start(std::string(kStoredToken));
  service.set_answer(Endpoint::logout, FakeAnswer::json(401, json::object()));
  auto logout = call("auth_logout");
  ASSERT_TRUE(logout.ok) << logout.value;
  EXPECT_EQ(logout.value, nullptr);
  program->settle();
  // Exactly one change: the 401 that answers the logout request itself must not announce a second
  // sign-out.
  EXPECT_EQ(auth_changes(), (std::vector<json>{{{"signedIn", false}, {"user", nullptr}, {"offline", false}}}));
  EXPECT_FALSE(stored_login());
  auto request = service.last_request_to("/api/auth/logout");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->header("Origin"), service.site());

  // Signed out already: nothing is sent and nothing is said.
  EXPECT_TRUE(call("auth_logout").ok);
  program->settle();
  EXPECT_EQ(service.requests_to("/api/auth/logout").size(), 1u);
  EXPECT_EQ(auth_changes().size(), 1u);
}

TEST_F(SessionTest, A401ForAnOlderTokenLeavesTheNewLoginAlone) {
  start(std::string(kStoredToken));
  service.stall(Endpoint::me);
  service.set_answer(Endpoint::me, FakeAnswer::json(401, json::object()));
  auto pending = page().call("auth_status");
  // Makes sure the request with the old token has reached the service before the login is
  // replaced.
  ASSERT_TRUE(service.wait_for_requests("/api/auth/me", 1));
  const std::string newer = "newer-session-token-abcdefghijklmnop";
  set_login(app().state<Session>(), app(), newer, json{{"id", "user-2"}});
  // The held 401 arrives now. It concerns the old token, so the pending call must report user-2
  // and leave the newer login in place.
  service.release(Endpoint::me);
  auto answer = pending.wait(std::chrono::seconds(30));
  ASSERT_TRUE(answer && answer->ok);
  EXPECT_EQ(answer->value, (json{{"signedIn", true}, {"user", {{"id", "user-2"}}}, {"offline", false}}));
  ASSERT_TRUE(stored_login());
  EXPECT_EQ(stored_login()->token, newer);
}

TEST_F(SessionTest, TheStoreAlwaysEndsWithWhatTheSessionSays) {
  start();
  Session& session = app().state<Session>();
  // Both threads meet three times per round: to start the race together, to signal that both
  // writes are done, and to let this thread finish its checks before the next round begins.
  // Dropping one meeting on either side would leave the other thread waiting.
  std::barrier round(2);
  auto signer = std::thread([&] {
    for (int i = 0; i < 100; ++i) {
      round.arrive_and_wait();
      set_login(session, app(), "racing-session-token-" + std::to_string(i), json{{"round", i}});
      round.arrive_and_wait();
      round.arrive_and_wait();
    }
  });
  for (int i = 0; i < 100; ++i) {
    round.arrive_and_wait();
    clear_login(session, app());
    round.arrive_and_wait();
    auto token = session_token(session);
    auto stored = stored_login();
    // Either thread may win a round, so no particular winner is expected, just that store and
    // session show the same one.
    EXPECT_EQ(stored.has_value(), token.has_value()) << "round " << i;
    if (token && stored) {
      EXPECT_EQ(stored->token, *token);
      EXPECT_EQ(stored->user, session_user(session));
    }
    round.arrive_and_wait();
  }
  signer.join();
}

}  // namespace
}  // namespace velmo
