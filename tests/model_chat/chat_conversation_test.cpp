// The conversation of an llm_chat request: the memory in front of the system texts, only while
// the preference allows it.
#include "model_chat/chat_conversation.hpp"

#include "memory/memory.hpp"
#include "settings/settings.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velmo {
namespace {

using nlohmann::json;
using velmo::testing::TempDir;

TEST(ChatConversation, MemoryBeforeTheSystemText) {
  TempDir dir;
  Settings settings{dir.path()};
  Memory memory{dir.path()};
  auto build = [&](std::string system) {
    ChatOptions options;
    options.system = std::move(system);
    const std::vector<ChatMessage> hi = {{"system", " C ", {}, {}}, {"user", "hi", {}, {}}};
    return build_llm_chat_request(hi, options, dir / "attachments", settings, memory);
  };
  ASSERT_TRUE(save_about_file(memory, "Я Аня"));
  ASSERT_TRUE(memory_save_note(memory, {std::nullopt, "Кофе", std::nullopt, {}, "без сахара"}, 100));
  const std::string notes = "Что ты помнишь о пользователе (его заметки):\n- Кофе: без сахара";

  auto built = build("B");
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->system, fmt::format("Я Аня\n\n{}\n\nB\n\nC", notes));

  // With memory off neither the notes nor the about-me text go.
  ASSERT_TRUE(settings_patch(settings, json{{"memory", false}}));
  built = build(" \n");
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->system, "C");
}

}  // namespace
}  // namespace velmo
