// The command api.
#include "api/api_commands.hpp"

#include "api/api_request.hpp"

namespace velmo {

namespace {

struct ApiArgs {
  std::string method;
  std::string path;
  std::optional<nlohmann::json> body;
  PageChannel reply;
};
VELMO_ARGS(ApiArgs, method, path, body, reply)

}  // namespace

CommandList api_commands() {
  return {
      // An error status is a reply like any other: the interface words it.
      reply_command<ApiArgs>("api", [](const CommandCall& call, ApiArgs args) -> Result<nlohmann::json> {
        ApiReply reply = TRY(api_request(call.app(), args.method, args.path, args.body));
        return nlohmann::json{{"status", reply.status}, {"data", std::move(reply.data)}};
      }),
  };
}

}  // namespace velmo
