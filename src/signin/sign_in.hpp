// Signing in to the service in the user's browser: the service's sign-in page is opened, the
// browser comes back to a listener on this machine with a one-time code, and the code (with the
// proof that this program started the sign-in) is traded for a session.
#pragma once

#include "session/session.hpp"
#include "signin/redirect_listener.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace desktop {
class AppHandle;
}

namespace velmo {

// The sign-in's limits; registered as a state object only by tests that shorten them.
struct SignInTimings {
  // How long the browser may take to come back, counted from its opening.
  std::chrono::milliseconds redirect_wait = std::chrono::seconds(900);
  RedirectTimings redirect{};
};

// This computer's name for the service's list of devices: the host name (valid UTF-8), else
// "LocalHost"; trimmed; "Linux" when nothing is left; at most 80 characters.
std::string device_name();
std::string device_name_from(std::optional<std::string> host_name);

// Asks the system to open the address in the default browser; a failure is ignored.
void open_in_browser(const desktop::AppHandle& app, const std::string& url);

// One whole sign-in with the attempt's handles: the user the service described (or null), or the
// failure's text. A failure keeps the login there was.
SignInOutcome run_login_flow(const desktop::AppHandle& app, const SignInAttempt& attempt);

// The command auth_login: runs a sign-in, or joins the one that is running (its address is
// announced and opened again) and shares its outcome.
SignInOutcome auth_login(const desktop::AppHandle& app);

// The command auth_cancel: calls the running sign-in off; nothing when none runs.
void auth_cancel(const desktop::AppHandle& app);

}  // namespace velmo
