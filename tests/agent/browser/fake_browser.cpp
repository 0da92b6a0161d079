// A stand-in for the browser in the DevTools pipe tests: reads NUL-ended requests on descriptor 3
// and writes NUL-ended replies on descriptor 4, behaving by each request's method. Methods it does
// not know are never answered.
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;

constexpr int kRequests = 3;
constexpr int kReplies = 4;

// Filled by main before the first request is read, without the program's own name.
std::vector<std::string> g_arguments;

// Repeats the call because a pipe may take only part of a large reply. An error ends the process
// at once with status 3.
void write_bytes(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t written = ::write(kReplies, bytes.data() + done, bytes.size() - done);
    if (written <= 0) std::_Exit(3);
    done += static_cast<std::size_t>(written);
  }
}

// dump() escapes zero bytes inside strings, so the one added here is the only one in the message
// and marks its end.
std::string framed(const json& message) { return message.dump() + '\0'; }

std::string reply(const json& id, const json& result) { return framed({{"id", id}, {"result", result}}); }

// readlink adds no terminator, so the text is cut by the returned size. A closed descriptor gives
// an empty string.
std::string fd_target(int fd) {
  char target[256];
  ssize_t size = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
  return size > 0 ? std::string(target, static_cast<std::size_t>(size)) : std::string();
}

// Descriptors above 4 that are open, but for the one that lists them.
json extra_fds() {
  // Made an array from the start, so that finding nothing gives [] and not null.
  json open = json::array();
  DIR* folder = ::opendir("/proc/self/fd");
  if (!folder) return open;
  while (dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd > kReplies && fd != ::dirfd(folder)) open.push_back(fd);
  }
  ::closedir(folder);
  return open;
}

std::string held;  // a reply kept back by Fake.hold

// The id goes back exactly as it came. Text that is not JSON makes parse throw, which nothing here
// catches, so the process ends.
void answer(const std::string& text) {
  json request = json::parse(text);
  const json id = request["id"];
  const std::string method = request.value("method", "");
  if (method == "Browser.getVersion") {
    write_bytes(reply(id, {{"product", "Fake/1"}}));
  } else if (method == "Browser.close") {
    // The reply goes out before the exit, so the client sees an answer first and the end of the
    // pipe after it.
    write_bytes(reply(id, json::object()));
    std::_Exit(0);
  } else if (method == "Fake.echo") {
    write_bytes(reply(id, {{"request", text}}));
  } else if (method == "Fake.argv") {
    write_bytes(reply(id, {{"argv", g_arguments},
                           {"stdin", fd_target(0)},
                           {"stdout", fd_target(1)},
                           {"stderr", fd_target(2)},
                           {"extra", extra_fds()}}));
  } else if (method == "Fake.split") {
    // The pause makes the halves likely to arrive in separate reads. With id 7 the message has 36
    // bytes with its ending zero, and the first 18 are {"id":7,"result":{ which is no JSON by
    // itself.
    std::string bytes = reply(id, {{"which", "split"}});
    write_bytes(bytes.substr(0, bytes.size() / 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    write_bytes(bytes.substr(bytes.size() / 2));
  } else if (method == "Fake.hold") {
    held = reply(id, {{"which", "hold"}});
  } else if (method == "Fake.release") {
    // Both replies go out together, the older request's first, so the reader has to split them and
    // match each by its id.
    write_bytes(held + reply(id, {{"which", "release"}}));
  } else if (method == "Fake.stray") {
    write_bytes(reply(999999, {{"which", "nobody"}}) + reply(id, {{"which", "stray"}}));
  } else if (method == "Fake.event") {
    write_bytes(framed({{"method", "Page.loadEventFired"}, {"params", {{"timestamp", 1}}}}));
    write_bytes(reply(id, {{"which", "event"}}));
  } else if (method == "Fake.notJson") {
    // The length of 10 takes in the literal's own terminator after its nine characters, which ends
    // the broken message before the good one.
    write_bytes(std::string("{not json", 10) + reply(id, {{"which", "notJson"}}));
  } else if (method == "Fake.invalidUtf8") {
    // Split into two literals because b is a hex digit and would otherwise become part of the \xff
    // escape.
    const std::string not_utf8 = "a\xff" "b";  // a byte that begins no character
    // Put together by hand, since dump() throws on text that is not UTF-8.
    write_bytes("{\"id\":" + id.dump() + ",\"result\":{\"text\":\"" + not_utf8 + "\"}}" + '\0');
  } else if (method == "Fake.errorWithMessage") {
    write_bytes(framed({{"id", id}, {"error", {{"code", -32000}, {"message", "Not allowed"}}}}));
  } else if (method == "Fake.errorBare") {
    write_bytes(framed({{"id", id}, {"error", {{"code", -32000}}}}));
  } else if (method == "Fake.noResult") {
    write_bytes(framed({{"id", id}}));
  } else if (method == "Fake.big") {
    // A picture's Base64 text of the asked size.
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::size_t size = request["params"]["size"].get<std::size_t>();
    std::string data(size, 'A');
    // The repeating pattern lets a receiver check each character by its position.
    for (std::size_t i = 0; i < size; ++i) data[i] = alphabet[i % 64];
    write_bytes(reply(id, {{"data", std::move(data)}}));
  } else if (method == "Fake.exit") {
    std::_Exit(0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  g_arguments.assign(argv + 1, argv + argc);
  std::string buffer;
  char chunk[65536];
  while (true) {
    ssize_t got = ::read(kRequests, chunk, sizeof chunk);
    // The end of the request pipe ends the process too, so it does not outlive a client that
    // closes its side.
    if (got <= 0) return 0;
    buffer.append(chunk, static_cast<std::size_t>(got));
    std::size_t end;
    // One read may bring several requests or a part of one. After "A", a zero byte and "B", A is
    // answered and B stays in the buffer until its own zero byte arrives.
    while ((end = buffer.find('\0')) != std::string::npos) {
      std::string text = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      answer(text);
    }
  }
}
