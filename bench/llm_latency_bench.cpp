// Latency of a streamed reply on its way to the interface: a provider on loopback writes 10 000
// events 1 ms apart, stamping each just before its write, and each event's arrival is stamped
// (a) where it leaves on the interface's channel after the request procedure, the reader, the
// parser, the think-tag splitter and the event JSON (send_model_request + send_llm_event), and
// (b) where a bare socket reading the same stream has received it. (a) minus (b) is the time our
// code adds between a byte arriving and its event leaving. Run by hand:
//   build/bench/llm_latency_bench [events]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "desktop/invoke.hpp"
#include "llm/model_request.hpp"
#include "llm/provider_http.hpp"
#include "model_chat/reply_sinks.hpp"
#include "tests/support/raw_http.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Both the pacing of the writes and the printed heading use this value. main prints its bare count
// under "ms apart", so the unit has to stay milliseconds for that line to be true.
constexpr auto kGap = 1ms;

// The provider: one connection per measurement, the request read, then the events.
class LoopbackProvider {
 public:
  // The address is left at port 0, so the kernel picks a free port and getsockname reads it back.
  // The socket already listens when the constructor returns, so a client may connect before the
  // serving thread reaches accept4: the connection waits in the backlog.
  explicit LoopbackProvider(int events) : m_events(events) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 4) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::perror("listen");
      std::exit(1);
    }
    m_port = ntohs(address.sin_port);
  }
  ~LoopbackProvider() { ::close(m_listener); }

  int port() const { return m_port; }

  // Serves one connection on a thread of its own; the stamps are complete once it is joined.
  std::thread serve(std::vector<Clock::time_point>& stamps) {
    // Sized before the thread starts, so the thread only fills slots in place. The vector is
    // captured by reference and must outlive the thread.
    stamps.assign(static_cast<std::size_t>(m_events), {});
    return std::thread([this, &stamps] {
      const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // Without TCP_NODELAY the kernel could hold back a small event while an earlier one is
      // unacknowledged, and that wait would be counted as latency.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      (void)velmo::testing::read_http_request(fd, std::chrono::seconds(10));
      write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
      const auto start = Clock::now() + 20ms;
      for (int i = 0; i < m_events; ++i) {
        // The index is the event's content, which lets a reader match an arrival to its stamp. The
        // doubled braces are fmt escapes: event 7 goes out as data:
        // {"choices":[{"delta":{"content":"7"}}]}.
        const std::string event = fmt::format("data: {{\"choices\":[{{\"delta\":{{\"content\":\"{}\"}}}}]}}\n\n", i);
        // Each due time is counted from the common start, not from the previous write, so one late
        // wake-up does not shift the rest: event 250 is due 250 ms after the start.
        std::this_thread::sleep_until(start + i * kGap);
        stamps[static_cast<std::size_t>(i)] = Clock::now();
        write_all(fd, event);
      }
      // The closing chunk has no "content" member, so it is not taken for a numbered event.
      write_all(fd, "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n");
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    });
  }

 private:
  // send may accept only part of the bytes, so the rest is sent again until none is left.
  // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
  // process; the write is then given up, and the missing events show in the counts.
  static void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  int m_events;
  int m_listener = -1;
  int m_port = 0;
};

// The event's number: the digits after the first `key` in `text`.
std::optional<std::size_t> event_number(std::string_view text, std::string_view key) {
  // With the key "content":" the text "content":"42" gives 42. A missing key, or one with no digit
  // right after it, gives nullopt, which keeps messages without a number out of the figures.
  const std::size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t value = 0;
  std::size_t digits = 0;
  for (std::size_t i = at + key.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits)
    value = value * 10 + static_cast<std::size_t>(text[i] - '0');
  if (digits == 0) return std::nullopt;
  return value;
}

// The interface's channel: each message stamped as it leaves.
struct RecordingPage : desktop::PageChannelSink {
  std::vector<std::pair<Clock::time_point, std::string>> arrivals;
  bool send_envelope(const std::string&, std::string envelope, std::size_t, std::size_t) override {
    // The clock is read before the vector stores the message, so this message's own storing is not
    // in its latency. Looking for the number is left until the stream has ended.
    arrivals.emplace_back(Clock::now(), std::move(envelope));
    return true;
  }
  bool send_text(const std::string&, std::string message_json) override {
    arrivals.emplace_back(Clock::now(), std::move(message_json));
    return true;
  }
};

// (a): the stream through the request procedure to the channel.
std::vector<std::optional<Clock::duration>> through_the_procedure(LoopbackProvider& provider, int events) {
  std::vector<Clock::time_point> written;
  std::thread server = provider.serve(written);
  auto page = std::make_shared<RecordingPage>();
  // Room for every event and a few other messages, so that the vector need not grow in the middle
  // of the measurement.
  page->arrivals.reserve(static_cast<std::size_t>(events) + 8);
  const std::shared_ptr<velmo::ProviderHttp> http = velmo::make_provider_http("bench").value();
  velmo::ResolvedProvider resolved{.address = velmo::parse_url(fmt::format("http://127.0.0.1:{}/v1", provider.port())).value(),
                                   .format = velmo::ProviderFormat::openai,
                                   .complete = false,
                                   .key = std::nullopt,
                                   .headers = {},
                                   .login_token = std::nullopt};
  velmo::LlmSinkState sink =
      velmo::llm_sink_state(std::nullopt, false, std::make_shared<velmo::LlmRunChannel>(desktop::PageChannel(page, "1")));
  nlohmann::json body = {{"model", "m"}, {"stream", true}, {"messages", {{{"role", "user"}, {"content", "x"}}}}};
  velmo::ModelRequest request = velmo::model_request(
      *http, resolved, body, [&](velmo::StreamEvent&& event) { return velmo::send_llm_event(sink, std::move(event)); });
  velmo::send_model_request(request, {});
  server.join();

  // Slots without a matching message stay empty and are left out of the figures. Should a number
  // occur twice, the later arrival counts.
  std::vector<std::optional<Clock::duration>> latency(written.size());
  for (const auto& [at, message] : page->arrivals)
    if (auto number = event_number(message, "\"text\":\""); number && *number < written.size())
      latency[*number] = at - written[*number];
  return latency;
}

// (b): the same stream read by a bare socket.
std::vector<std::optional<Clock::duration>> by_a_bare_socket(LoopbackProvider& provider) {
  std::vector<Clock::time_point> written;
  std::thread server = provider.serve(written);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(provider.port()));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  // An empty body makes the request complete at its blank line, and the provider sends its events
  // only after reading the request.
  const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);

  std::vector<std::optional<Clock::time_point>> arrived(written.size());
  std::string pending;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    // Taken before any searching, so parsing is not measured. Events received by one recv share
    // this stamp.
    const auto at = Clock::now();
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t end = 0;
    // Takes each complete event and leaves a partial one for the next recv: "A\n\nB" yields "A",
    // sets end to 3 and keeps "B". The response headers end in \r\n\r\n, which contains no "\n\n",
    // so they form the front of the first piece, where the key search passes over them.
    for (std::size_t found; (found = pending.find("\n\n", end)) != std::string::npos; end = found + 2)
      if (auto number = event_number(std::string_view(pending).substr(end, found - end), "\"content\":\"");
          number && *number < arrived.size())
        arrived[*number] = at;
    pending.erase(0, end);
  }
  ::close(fd);
  server.join();

  std::vector<std::optional<Clock::duration>> latency(written.size());
  for (std::size_t i = 0; i < written.size(); ++i)
    if (arrived[i]) latency[i] = *arrived[i] - written[i];
  return latency;
}

// count is the number of events that arrived, not the number sent; with none, all three stay zero.
struct Figures {
  double median_us = 0;
  double p99_us = 0;
  std::size_t count = 0;
};

Figures figures_of(const std::vector<std::optional<Clock::duration>>& latency) {
  std::vector<double> us;
  for (const auto& value : latency)
    if (value) us.push_back(std::chrono::duration<double, std::micro>(*value).count());
  if (us.empty()) return {};
  std::sort(us.begin(), us.end());
  // Needs the sorted values. The index is cut to a whole number and capped at the last element: of
  // 10,000 values the median is us[5000] and the 99th percentile us[9900].
  const auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * double(us.size())))]; };
  return Figures{.median_us = at(0.5), .p99_us = at(0.99), .count = us.size()};
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number, which max raises to one event.
  const int events = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10'000;
  LoopbackProvider provider(events);
  // The two measurements run one after the other, each joining its serving thread, so they never
  // compete for a connection on the shared listener.
  const Figures bare = figures_of(by_a_bare_socket(provider));
  const Figures ours = figures_of(through_the_procedure(provider, events));
  std::printf("%d events, %lld ms apart, on loopback\n", events, static_cast<long long>(kGap.count()));
  std::printf("%-36s %8s %12s %12s\n", "", "events", "median µs", "p99 µs");
  std::printf("%-36s %8zu %12.1f %12.1f\n", "write -> channel (our whole path)", ours.count, ours.median_us, ours.p99_us);
  std::printf("%-36s %8zu %12.1f %12.1f\n", "write -> bare socket read", bare.count, bare.median_us, bare.p99_us);
  // A difference between the figures of two separate runs, not a figure of per-event differences.
  std::printf("%-36s %8s %12.1f %12.1f\n", "added by our code", "", ours.median_us - bare.median_us,
              ours.p99_us - bare.p99_us);
  // Success requires every event in both runs, since figures over a part of them would not be
  // comparable.
  return ours.count == static_cast<std::size_t>(events) && bare.count == static_cast<std::size_t>(events) ? 0 : 1;
}
