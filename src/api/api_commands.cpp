// The command api.
#include "api/api_commands.hpp"

#include "api/api_request.hpp"
#include "api/site_files.hpp"

namespace velmo {

namespace {

struct ApiArgs {
  std::string method;
  std::string path;
  std::optional<nlohmann::json> body;
  PageChannel reply;
};
VELMO_ARGS(ApiArgs, method, path, body, reply)

struct UploadFilesArgs {
  std::vector<std::string> paths;
};
VELMO_ARGS(UploadFilesArgs, paths)

}  // namespace

CommandList api_commands() {
  return {
      // An error status is a reply like any other: the interface words it.
      reply_command<ApiArgs>("api", [](const CommandCall& call, ApiArgs args) -> Result<nlohmann::json> {
        ApiReply reply = TRY(api_request(call.app(), args.method, args.path, args.body));
        return nlohmann::json{{"status", reply.status}, {"data", std::move(reply.data)}};
      }),
      raw_command("upload_data", CommandKind::async, [](const CommandCall& call) -> Result<nlohmann::json> {
        const desktop::RawBody* raw = call.payload().raw();
        if (!raw) return fail("ожидались байты файла");
        return upload_data(call.app(), raw->bytes, raw->headers);
      }),
      async_command<UploadFilesArgs>("upload_files", [](const CommandCall& call, UploadFilesArgs args) {
        return upload_files(call.app(), args.paths);
      }),
  };
}

}  // namespace velmo
