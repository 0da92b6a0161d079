// The commands pick_files, pick_folder, save_file, save_text, open_file and capture_screen: each
// answers null at once and sends its outcome on `reply`.
#include "downloads/downloads_commands.hpp"

#include "downloads/screen_capture.hpp"
#include "downloads/user_files.hpp"

#include <nlohmann/json.hpp>

namespace velmo {

namespace {

// Binds page commands to the functions that show file panels, save or open files and capture the
// screen. Each argument struct holds a command's inputs beside its reply channel; the lambdas pass
// on the inputs and return the result, without touching the channel.
struct ReplyArgs {
  PageChannel reply;
};
VELMO_ARGS(ReplyArgs, reply)

struct PickFolderArgs {
  // When absent or not an existing absolute folder, the panel falls back to the latest chat's
  // folder, then home.
  std::optional<std::string> start;
  PageChannel reply;
};
VELMO_ARGS(PickFolderArgs, start, reply)

struct SiteFileArgs {
  std::string url;
  // Reduced to a bare file name before use: "../a.txt" becomes ".._a.txt", then "_a.txt".
  std::string name;
  PageChannel reply;
};
VELMO_ARGS(SiteFileArgs, url, name, reply)

struct SaveTextArgs {
  std::string name;
  std::string text;
  PageChannel reply;
};
VELMO_ARGS(SaveTextArgs, name, text, reply)

}  // namespace

CommandList downloads_commands() {
  return {
      reply_command<ReplyArgs>("pick_files", [](const CommandCall& call, ReplyArgs) { return pick_files(call.app()); }),
      reply_command<PickFolderArgs>("pick_folder", [](const CommandCall& call, PickFolderArgs args) {
        return pick_folder(call.app(), args.start);
      }),
      reply_command<SiteFileArgs>("save_file", [](const CommandCall& call, SiteFileArgs args) {
        return save_file(call.app(), args.url, args.name);
      }),
      reply_command<SaveTextArgs>("save_text", [](const CommandCall& call, SaveTextArgs args) {
        return save_text(call.app(), args.name, args.text);
      }),
      reply_command<SiteFileArgs>("open_file", [](const CommandCall& call, SiteFileArgs args) {
        // Yields a bare Status where the other handlers yield JSON, so success carries no path.
        return open_file(call.app(), args.url, args.name);
      }),
      reply_command<ReplyArgs>("capture_screen",
                               [](const CommandCall& call, ReplyArgs) { return capture_screen(call.app()); }),
  };
}

}  // namespace velmo
