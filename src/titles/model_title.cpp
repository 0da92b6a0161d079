// The model route of chat titles: resolve the provider, one user message with
// model_title_prompt under title_system_instruction, a body with kTitleMaxTokens and nothing
// else, the shared request procedure with a text collector, then title_from_model_reply.
#include "titles/chat_title.hpp"

namespace velmo {

// The request procedure and the request bodies that this route goes through are not in the
// build yet. Until they are, the route fails with a message that says so; nothing answers as if
// a model had been asked.
Result<std::string> model_chat_title(const desktop::AppHandle&, std::string_view, std::string_view, std::string_view,
                                     std::span<const TitleFile>) {
  return fail("название от модели: запрос к модели ещё не подключён");
}

}  // namespace velmo
