// chat_title: the title of a new chat, answered on the call's reply channel.
#include "titles/titles_commands.hpp"

#include "titles/chat_title.hpp"

#include <nlohmann/json.hpp>

namespace velmo {

namespace {

struct ChatTitleArgs {
  std::string providerId;
  std::string model;
  std::string text;
  std::optional<std::vector<TitleFile>> files;
  PageChannel reply;
};
VELMO_ARGS(ChatTitleArgs, providerId, model, text, files, reply)

}  // namespace

CommandList titles_commands() {
  return {
      reply_command<ChatTitleArgs>("chat_title", [](const CommandCall& call, ChatTitleArgs args) {
        const std::vector<TitleFile> files = std::move(args.files).value_or(std::vector<TitleFile>{});
        return generate_chat_title(call.app(), args.providerId, args.model, args.text, files);
      }),
  };
}

}  // namespace velmo
