// The sign-in's commands.
#include "signin/signin_commands.hpp"

#include "signin/sign_in.hpp"

namespace velmo {

namespace {

// The handler leaves these arguments unread and simply returns the outcome.
struct AuthLoginArgs {
  PageChannel reply;
};
VELMO_ARGS(AuthLoginArgs, reply)

}  // namespace

CommandList signin_commands() {
  return {
      reply_command<AuthLoginArgs>("auth_login",
                                   [](const CommandCall& call, AuthLoginArgs) { return auth_login(call.app()); }),
      sync_command("auth_cancel", [](const CommandCall& call) {
        // Nothing is reported back: the answer is null whether or not a sign-in was running.
        auth_cancel(call.app());
        return nullptr;
      }),
  };
}

}  // namespace velmo
