// The chat store as whole processes, for timing against plain tools over the same files
// (local-chats.sh): one operation a run, on a store made beforehand.
//   local_chats_probe make DIR            a data directory with 10,000 chats (warm index), a 50 MB
//                                         chat and a 1000-message chat, in DIR/list, DIR/big, DIR/mid
//   local_chats_probe list DATA           lists the chats, one id a line
//   local_chats_probe search DATA TEXT    lists the chats holding TEXT, one id a line
//   local_chats_probe open DATA ID        opens the chat as the interface's call does: the answer's
//                                         JSON text, its size on standard output
//   local_chats_probe memory DATA ID      the private memory the back end keeps after that call,
//                                         against the chat file's size
#include "bench/chat_store_fixture.hpp"
#include "common/freed_memory.hpp"
#include "desktop/answer.hpp"
#include "desktop/page_protocol.hpp"
#include "localchats/local_chats.hpp"
#include "runtime/task.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <limits>
#include <fstream>
#include <string>

namespace {

using namespace velmo;
namespace fs = std::filesystem;

constexpr std::size_t kChats = 10'000;

LocalChat big_chat(std::string id, std::size_t messages, std::size_t bytes_each) {
  LocalChat chat = velmo::bench::bench_chat(1, 0);
  chat.meta.id = std::move(id);
  for (std::size_t i = 0; i < messages; ++i) {
    LocalMessage message;
    message.id = "m" + std::to_string(i);
    message.role = i % 2 == 0 ? "user" : "assistant";
    // Words of both scripts, as a chat holds them.
    std::string content;
    while (content.size() < bytes_each) content += i % 3 == 0 ? "Ответ модели про код. " : "Some words of a reply. ";
    message.content = std::move(content);
    message.status = "done";
    message.createdAt = 1'700'000'000 + static_cast<std::int64_t>(i);
    if (i % 2 == 1) message.usage = nlohmann::json{{"input", 1200}, {"output", 350}};
    chat.messages.push_back(std::move(message));
  }
  return chat;
}

int make(const fs::path& dir) {
  fs::create_directories(dir / "list");
  velmo::bench::make_bench_chat_store(dir / "list", kChats);
  auto big = init_local_chats(dir / "big");
  // About 50 MB: 2,500 messages of 20 KB.
  if (!save_local_chat(*big, big_chat("big", 2'500, 20'000))) return 1;
  auto mid = init_local_chats(dir / "mid");
  // 1000 messages, about 1.84 MB.
  if (!save_local_chat(*mid, big_chat("mid", 1'000, 1'650))) return 1;
  return 0;
}

int list(const fs::path& data, const std::optional<std::string>& query) {
  auto chats = init_local_chats(data);
  auto found = list_local_chats(*chats, query);
  if (!found) {
    fmt::print(stderr, "{}\n", found.error());
    return 1;
  }
  std::string out;
  for (const auto& meta : *found) {
    out += meta.id;
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

// What the interface's call makes of the chat: local_chat_get's body on a pool thread, then the
// back end's answer message, the value's tree dropped before the text is handed on. `hand_on`
// takes the text as the page's web view would.
template <class HandOn>
bool open_and_answer(LocalChats& chats, const std::string& id, HandOn hand_on) {
  auto answer = rt::spawn("open", [&]() -> Result<nlohmann::json> {
    return local_chat_answer(TRY(get_local_chat(chats, id)));
  });
  auto value = answer.join();
  if (!value.ok()) return false;
  desktop::Answer reply{true, std::move(value).value()};
  std::string text = desktop::protocol::answer_message(1, reply);
  reply = desktop::Answer();
  const std::size_t size = text.size();
  hand_on(std::move(text));
  give_back_freed_memory(size);
  return true;
}

int open(const fs::path& data, const std::string& id) {
  auto chats = init_local_chats(data);
  std::size_t size = 0;
  if (!open_and_answer(*chats, id, [&](std::string text) { size = text.size(); })) return 1;
  fmt::print("{}\n", size);
  return 0;
}

// Private memory of this process in bytes (resident, not shared with another).
std::size_t private_bytes() {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string key;
  std::size_t kb = 0, total = 0;
  while (in >> key) {
    if (key == "Private_Clean:" || key == "Private_Dirty:") {
      in >> kb;
      total += kb * 1024;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return total;
}

int memory(const fs::path& data, const std::string& id) {
  auto chats = init_local_chats(data);
  // The pool's threads and the store's first use before the figure is taken.
  (void)open_and_answer(*chats, "absent", [](std::string) {});
  std::size_t before = private_bytes();
  std::size_t answer = 0;
  if (!open_and_answer(*chats, id, [&](std::string text) { answer = text.size(); })) return 1;
  std::size_t after = private_bytes();
  std::size_t file = file_stamp(chat_file_path(chats->chats_dir, id)).size;
  double grown = double(after) - double(before);
  fmt::print("file {:.2f} MB, answer {:.2f} MB, kept after the call {:+.2f} MB = {:.2f}x the file\n", file / 1e6,
             answer / 1e6, grown / 1e6, grown / double(file));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "make") return make(args[1]);
  if (args.size() == 2 && args[0] == "list") return list(args[1], std::nullopt);
  if (args.size() == 3 && args[0] == "search") return list(args[1], args[2]);
  if (args.size() == 3 && args[0] == "open") return open(args[1], args[2]);
  if (args.size() == 3 && args[0] == "memory") return memory(args[1], args[2]);
  fmt::print(stderr, "usage: local_chats_probe make DIR | list DATA | search DATA TEXT | open DATA ID | memory DATA ID\n");
  return 2;
}
