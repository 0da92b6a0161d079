// A data directory whose chat store holds many chats with a warm index, for the benchmarks of
// the store and of what reads it (listing, usage statistics).
#pragma once

#include "localchats/local_chats.hpp"
#include "tests/support/temp_dir.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace velmo::bench {

// One chat of the fixture: a title, `messages` messages of a few hundred bytes with usage.
inline LocalChat bench_chat(std::size_t number, std::size_t messages) {
  LocalChat chat;
  chat.meta.id = "chat-" + std::to_string(number);
  chat.meta.title = "Беседа номер " + std::to_string(number);
  chat.meta.providerId = "provider-1";
  chat.meta.model = "model-large";
  chat.meta.createdAt = 1'700'000'000 + static_cast<std::int64_t>(number);
  chat.meta.updatedAt = chat.meta.createdAt + 60;
  chat.meta.pinned = number % 50 == 0;
  for (std::size_t i = 0; i < messages; ++i) {
    LocalMessage message;
    message.id = "m" + std::to_string(i);
    message.role = i % 2 == 0 ? "user" : "assistant";
    message.content = std::string(200, 'a' + static_cast<char>(i % 26));
    message.status = "done";
    message.createdAt = chat.meta.createdAt + static_cast<std::int64_t>(i);
    if (i % 2 == 1) message.usage = nlohmann::json{{"input", 1200}, {"output", 350}, {"cost", 0.0042}};
    chat.messages.push_back(std::move(message));
  }
  return chat;
}

// Writes `count` chats of `messages` messages each straight into the chats folder of
// `data_dir`, then lists once so that the index is built (warm). Returns the store.
inline std::shared_ptr<LocalChats> make_bench_chat_store(const std::filesystem::path& data_dir, std::size_t count,
                                                         std::size_t messages = 6) {
  auto chats = init_local_chats(data_dir);
  for (std::size_t i = 0; i < count; ++i) (void)write_chat_file(chats->chats_dir, bench_chat(i, messages));
  (void)list_local_chats(*chats);
  return chats;
}

}  // namespace velmo::bench
