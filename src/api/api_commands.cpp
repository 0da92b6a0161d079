// The command api.
#include "api/api_commands.hpp"

#include "api/api_request.hpp"
#include "api/event_streams.hpp"
#include "api/site_files.hpp"

namespace velmo {

namespace {

struct ApiArgs {
  std::string method;
  std::string path;
  // Absent for a request without a body; handed to api_request as it came.
  std::optional<nlohmann::json> body;
  PageChannel reply;
};
VELMO_ARGS(ApiArgs, method, path, body, reply)

struct UploadFilesArgs {
  std::vector<std::string> paths;
};
VELMO_ARGS(UploadFilesArgs, paths)

struct ApiEventsArgs {
  std::string messageId;
  PageChannel onEvent;
};
VELMO_ARGS(ApiEventsArgs, messageId, onEvent)

struct ApiEventsCloseArgs {
  std::string messageId;
};
VELMO_ARGS(ApiEventsCloseArgs, messageId)

}  // namespace

// Ties the command names to their handlers, which unpack the call and leave the work to the api
// functions. upload_data takes raw bytes with headers instead of named arguments.
CommandList api_commands() {
  return {
      // An error status is a reply like any other: the interface words it.
      reply_command<ApiArgs>("api", [](const CommandCall& call, ApiArgs args) -> Result<nlohmann::json> {
        // TRY leaves only when there is no reply at all; a 404 comes back as an object with
        // "status" 404 and its data.
        ApiReply reply = TRY(api_request(call.app(), args.method, args.path, args.body));
        return nlohmann::json{{"status", reply.status}, {"data", std::move(reply.data)}};
      }),
      raw_command("upload_data", CommandKind::async, [](const CommandCall& call) -> Result<nlohmann::json> {
        // Null when the call carried no raw body, hence the test before its bytes and headers are
        // used.
        const desktop::RawBody* raw = call.payload().raw();
        if (!raw) return fail("ожидались байты файла");
        return upload_data(call.app(), raw->bytes, raw->headers);
      }),
      async_command<UploadFilesArgs>("upload_files", [](const CommandCall& call, UploadFilesArgs args) {
        return upload_files(call.app(), args.paths);
      }),
      async_command<ApiEventsArgs>("api_events", [](const CommandCall& call, ApiEventsArgs args) {
        return api_events(call.app(), args.messageId, args.onEvent);
      }),
      sync_command<ApiEventsCloseArgs>("api_events_close", [](const CommandCall& call, ApiEventsCloseArgs args) {
        // Closing needs just the Api state, which holds the open streams; the reply is null
        // whatever the close finds.
        api_events_close(call.state<Api>(), args.messageId);
        return nullptr;
      }),
  };
}

}  // namespace velmo
