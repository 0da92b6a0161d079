// The browser sign-in.
#include "signin/sign_in.hpp"

#include "api/api_request.hpp"
#include "commands/events.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "desktop/app.hpp"
#include "desktop/app_handle.hpp"
#include "shell/windows.hpp"
#include "signin/pkce.hpp"
#include "site/url.hpp"
#include "storage/storage.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <climits>
#include <variant>

namespace velmo {

namespace {

constexpr std::string_view kPlatform = "linux";

std::optional<std::string> host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // The array is zeroed and the call gets one byte less than its size, so the text ends in a null
  // even when the name fills the buffer.
  if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  std::string text(name);
  // The name goes into a JSON body, which has to be UTF-8, so a name in another encoding counts as
  // none.
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

// The sign-in page's address: the web address of the start answer, on https when the site is.
std::optional<std::string> sign_in_page_url(const Url& site, const nlohmann::json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto url = answer.find("url");
  if (url == answer.end() || !url->is_string()) return std::nullopt;
  auto parsed = parse_url(url->get<std::string>());
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  if (parsed->scheme == "https" || (parsed->scheme == "http" && site.scheme != "https")) return parsed->text;
  return std::nullopt;
}

// The listener must already be open, since its port is part of the redirect address sent here. The
// site gets only the challenge; the verifier stays with run_login_flow until trade_code.
Result<std::string> start_sign_in(const desktop::AppHandle& app, const std::string& challenge, const std::string& state,
                                  std::uint16_t port) {
  const Api& api = app.state<Api>();
  nlohmann::json body = {
      {"challenge", challenge},
      {"device", device_name()},
      {"platform", kPlatform},
      {"redirect", fmt::format("http://127.0.0.1:{}/callback", port)},
      {"state", state},
      {"version", app.config().version},
  };
  ApiReply reply = TRY(api_send(api, "POST", "/api/app/auth/start", body, std::nullopt));
  // Tested before the general error branch, which would otherwise take 404 as well and hide this
  // message.
  if (reply.status == 404) return fail("Сайт пока не поддерживает вход из приложения — попробуйте позже");
  if (reply.status >= 400) return fail(site_error_text(reply.data, reply.status));
  auto url = sign_in_page_url(api.site_url(), reply.data);
  if (!url) return fail("сайт не прислал ссылку входа");
  return *url;
}

struct IssuedSession {
  std::string token;
  // None when the answer has no "user" key; run_login_flow then returns null as the user.
  std::optional<nlohmann::json> user;
};

// Sends the verifier beside the code so the site can match it with the challenge from the start.
// Only the token is required; a missing user does not fail the trade.
Result<IssuedSession> trade_code(const desktop::AppHandle& app, const std::string& code, const std::string& verifier) {
  nlohmann::json body = {{"code", code}, {"verifier", verifier}};
  ApiReply reply = TRY(api_send(app.state<Api>(), "POST", "/api/app/auth/token", body, std::nullopt));
  if (reply.status >= 400) return fail(site_error_text(reply.data, reply.status));
  if (!reply.data.is_object()) return fail("сайт не прислал сессию");
  auto token = reply.data.find("token");
  if (token == reply.data.end() || !token->is_string()) return fail("сайт не прислал сессию");
  IssuedSession issued{token->get<std::string>(), std::nullopt};
  if (auto user = reply.data.find("user"); user != reply.data.end()) issued.user = *user;
  return issued;
}

// The browser's answer: the code, or the failure that ends the sign-in.
Result<std::string> code_of(RedirectOutcome outcome) {
  if (auto* code = std::get_if<RedirectCode>(&outcome)) return std::move(code->code);
  if (std::holds_alternative<RedirectRefused>(outcome)) return fail("Вход отклонён в браузере");
  if (std::holds_alternative<RedirectTimedOut>(outcome))
    return fail("Время ожидания входа истекло — нажмите «Войти» ещё раз");
  // The one alternative left is RedirectCancelled.
  return fail("cancelled");
}

void announce(const desktop::AppHandle& app, const std::string& url) {
  (void)emit_event(app, "auth:waiting", nlohmann::json{{"url", url}});
  open_in_browser(app, url);
}

// Another call's sign-in: its page is announced and opened again, and its outcome shared.
SignInOutcome join_sign_in(const desktop::AppHandle& app, const SignInAttempt& running) {
  // The address is copied and the lock released before announcing. It is still none while the
  // first caller waits for the start answer; a joiner then opens nothing and just waits.
  std::optional<std::string> url = *running.url->lock();
  if (url) announce(app, *url);
  auto outcome = running.outcome.wait({});
  if (!outcome) return fail("cancelled");
  return std::move(outcome).value();
}

}  // namespace

std::string device_name_from(std::optional<std::string> host) {
  // No host name or an empty one gives "LocalHost"; one made only of blanks passes here and
  // becomes "Linux" after the trim.
  std::string name = host && !host->empty() ? std::move(*host) : std::string("LocalHost");
  std::string_view trimmed = trim_unicode(name);
  if (trimmed.empty()) return "Linux";
  // Cuts by characters, not bytes, so a multi-byte letter is not split.
  return std::string(utf8_first_chars(trimmed, 80));
}

std::string device_name() { return device_name_from(host_name()); }

void open_in_browser(const desktop::AppHandle& app, const std::string& url) {
  (void)app.services().opener->open_url(url);
}

SignInOutcome run_login_flow(const desktop::AppHandle& app, const SignInAttempt& attempt) {
  const SignInTimings timings = app.state_or_default<SignInTimings>();
  const std::string verifier = random_token(32);
  const std::string state = random_token(16);

  // Declared outside the block so that the listener is gone before the code is traded.
  Result<std::string> code;
  {
    RedirectListener listener = TRY(RedirectListener::open(timings.redirect));
    std::string url = TRY(start_sign_in(app, pkce_challenge(verifier), state, listener.port()));
    *attempt.url->lock() = url;
    announce(app, url);
    // The wait is counted from here, so time spent on the start request does not shorten it.
    auto deadline = std::chrono::steady_clock::now() + timings.redirect_wait;
    code = code_of(listener.wait(state, deadline, attempt.cancel.get_token()));
  }
  if (!code) return fail(std::move(code).error());

  IssuedSession issued = TRY(trade_code(app, *code, verifier));
  // Copied before the next statement moves the user out. Every step that can return a failure lies
  // above set_login, which is why a failed attempt leaves the old login alone.
  nlohmann::json user = issued.user.value_or(nullptr);
  set_login(app.state<Session>(), app, std::move(issued.token), std::move(issued.user));
  show_main_window(app);
  return user;
}

// One look at the slot under its lock decides whether this call runs the sign-in or joins, so two
// calls at once cannot both start one.
SignInOutcome auth_login(const desktop::AppHandle& app) {
  auto& session = app.state<Session>();
  std::optional<SignInAttempt> running;
  std::optional<SignInAttempt> created;
  std::optional<rt::SharedCellWriter<SignInOutcome>> writer;
  {
    auto slot = session.sign_in.lock();
    if (*slot) {
      running = **slot;
    } else {
      auto [cell_writer, reader] = rt::shared_cell<SignInOutcome>();
      // The slot gets a copy of these handles. Copies share the stop state and the address cell,
      // so a stop requested through the slot's copy reaches the flow that runs on this one.
      created.emplace(SignInAttempt{.cancel = {}, .url = std::make_shared<Guarded<std::optional<std::string>>>(), .outcome = std::move(reader)});
      *slot = *created;
      writer.emplace(std::move(cell_writer));
    }
  }
  // Joining blocks until the other call ends, so it happens after the lock is released;
  // auth_cancel needs that lock.
  if (running) return join_sign_in(app, *running);

  // The lambda bounds the guard's life: the slot is emptied before the outcome is written, so a
  // joiner that tries again at once starts a new sign-in instead of joining the ended one.
  SignInOutcome outcome = [&] {
    // The slot is emptied however the sign-in ends, unless another attempt has taken it.
    struct LeaveSlot {
      Session& session;
      const std::stop_source& cancel;
      ~LeaveSlot() {
        auto slot = session.sign_in.lock();
        // Stop sources are equal when they share one stop state. If auth_cancel emptied the slot
        // and a new auth_login filled it while this flow was still ending, the sources differ and
        // the new attempt stays.
        if (*slot && (*slot)->cancel == cancel) slot->reset();
      }
    } leave{session, created->cancel};
    return run_login_flow(app, *created);
  }();
  writer->write(outcome);
  return outcome;
}

void auth_cancel(const desktop::AppHandle& app) {
  std::optional<SignInAttempt> taken;
  {
    auto slot = app.state<Session>().sign_in.lock();
    taken = std::move(*slot);
    // A moved-from optional still holds a value, so the slot must be reset to read as empty.
    slot->reset();
  }
  // Done outside the lock because request_stop runs the registered stop callbacks on this thread.
  if (taken) taken->cancel.request_stop();
}

}  // namespace velmo
