/*
 * Runs the HTTP client against servers on the loopback address and checks both what arrives there
 * and what comes back. Clients start from test_settings, with the limits or modes under test
 * changed, and then either fetch a whole response or open one and read its body in pieces. Server
 * handlers run on other threads than the test body, so what they record is guarded by a mutex or
 * kept in an atomic. Failures are told apart by their error kind and often by the exact message as
 * well, so a change of wording breaks tests here.
 */
#include "http/client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <condition_variable>
#include <set>
#include <vector>
#include <fmt/format.h>

#include "runtime/blocked.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace velmo::http {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using Clock = std::chrono::steady_clock;

// Keeps the default limits, so that a test changes just the fields it is about.
ClientSettings test_settings() {
  ClientSettings settings = default_client_settings("0.1.39");
  settings.proxy = ProxyMode::None; // a proxy variable of the machine must not catch 127.0.0.1
  return settings;
}

Client make_client(ClientSettings settings = test_settings()) {
  auto client = Client::create(std::move(settings));
  // gtest evaluates the streamed text only when the check fails, so error() is not asked of a
  // result that holds a value. The checks further down that stream describe(...) rely on the same.
  EXPECT_TRUE(client) << client.error();
  return std::move(*client);
}

// The text for a failed check. The kind appears as its number in the enum.
std::string describe(const Error& error) {
  return fmt::format("kind {} message '{}' cause '{}'", static_cast<int>(error.kind), error.message, error.cause);
}

// Streams `piece` every `interval` until the server ends or `count` pieces are out.
void stream_steadily(FakeHttpServer& server, httplib::Response& res, std::string piece, int count,
                     std::chrono::milliseconds interval) {
  // The provider runs after this function has returned, so the piece and the numbers are copied
  // into it. The server is held by reference and has to outlive the transfer.
  res.set_chunked_content_provider("text/plain", [&server, piece, count, interval](size_t, httplib::DataSink& sink) {
    for (int i = 0; i < count; ++i) {
      // hold doubles as the pause between pieces: false means that the interval has passed.
      if (server.hold(interval)) return false; // released: the test is over
      if (!sink.write(piece.data(), piece.size())) return false;
    }
    // Sends the closing chunk, which makes the body complete. Returning false instead would cut
    // the connection.
    sink.done();
    return true;
  });
}

// A peer that holds a request by dripping its head: for each connection, the status line and
// then one header line every `interval`; the head ends (with a two-byte body) only after `lines`
// of them. A raw socket, since a server library sends a head in one piece.
class HeadDripServer {
 public:
  // The steps run in a fixed order: bind, listen, read the port back, then start the thread. If
  // one of the socket calls fails, no thread is started and the test is marked as failed, while
  // the destructor still closes a socket that was opened.
  HeadDripServer(std::chrono::milliseconds interval, int lines) : m_interval(interval), m_lines(lines) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The address starts zeroed, so the port is 0 and the kernel picks a free one. getsockname
    // then writes the chosen port back for url().
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The chain stops at the first call that fails, so the later ones do not work on a socket that
    // is not set up.
    const bool ok = m_listener >= 0 && ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::listen(m_listener, 8) == 0 &&
                    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (!ok) {
      ADD_FAILURE() << "the drip server could not listen on 127.0.0.1";
      return;
    }
    m_port = ntohs(address.sin_port);
    // Started last, since serve uses the listener as soon as it runs.
    m_thread = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  // The thread holds a pointer to this object, so the object can be neither copied nor assigned.
  HeadDripServer(const HeadDripServer&) = delete;
  HeadDripServer& operator=(const HeadDripServer&) = delete;
  // The thread is joined before the listener is closed. The other way round, serve could poll or
  // accept on a descriptor number that has since been given to something else.
  ~HeadDripServer() {
    if (m_thread.joinable()) {
      m_thread.request_stop();
      m_thread.join();
    }
    if (m_listener >= 0) ::close(m_listener);
  }

  std::string url() const { return fmt::format("http://127.0.0.1:{}/drip", m_port); }

 private:
  // Waits up to 100 ms for `fd` to be ready, so that a stop is seen soon.
  static bool ready(int fd, short events) {
    pollfd entry{fd, events, 0};
    // A time-out gives 0 and an error -1. Both count as not ready, and the calling loops then look
    // at the stop token again.
    return ::poll(&entry, 1, 100) == 1;
  }

  // Serves one connection at a time. A second client stays in the listen queue until drip returns.
  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (!ready(m_listener, POLLIN)) continue;
      const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept leads back to the loop, so one lost connection does not end the server.
      if (fd < 0) continue;
      drip(fd, stop);
      ::close(fd);
    }
  }

  // Returns early on a stop, on a connection that closes or fails, and on a send that fails. serve
  // closes the descriptor in each of these cases.
  void drip(int fd, std::stop_token stop) {
    std::string request;
    char buffer[4096];
    // The request head may come in several reads. Searching all the text so far also finds a blank
    // line that is split between two of them.
    while (request.find("\r\n\r\n") == std::string::npos) {
      if (stop.stop_requested()) return;
      if (!ready(fd, POLLIN)) continue;
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      // 0 means that the peer has closed the connection, a negative value that the read failed.
      if (got <= 0) return;
      request.append(buffer, static_cast<size_t>(got));
    }
    // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE and
    // end the whole test process.
    auto send_all = [&](std::string_view text) { return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) > 0; };
    if (!send_all("HTTP/1.1 200 OK\r\n")) return;
    std::mutex mutex;
    // Nothing notifies this variable and its predicate stays false, so the wait below is a sleep
    // of one interval that a stop request cuts short. It returns the predicate's value, false for
    // a stop as well as for a time-out, which is why the token is checked separately.
    std::condition_variable_any never;
    for (int i = 0; i < m_lines; ++i) {
      std::unique_lock lock(mutex);
      if (never.wait_for(lock, stop, m_interval, [] { return false; }) || stop.stop_requested()) return;
      if (!send_all(fmt::format("X-Drip-{}: x\r\n", i))) return; // the client gave up
    }
    // Reached after the last header line: a client that has waited this long gets a complete
    // response.
    send_all("Content-Length: 2\r\n\r\nok");
  }

  std::chrono::milliseconds m_interval;
  int m_lines;
  int m_listener = -1;
  int m_port = -1;
  std::jthread m_thread;
};

TEST(HttpClient, DefaultSettingsAndRequestOnTheWire) {
  // Other tests lean on these values without setting them, such as the wait limit of 90 s and the
  // ten redirects. A changed default can alter what those tests show.
  const ClientSettings defaults = default_client_settings("0.1.39");
  EXPECT_EQ(defaults.user_agent, "Velmo-Desktop/0.1.39 (Linux)");
  EXPECT_EQ(defaults.connect_timeout, 20s);
  EXPECT_EQ(defaults.idle_connection_limit, 90s);
  // Unset: by default the total time of a request has no bound.
  EXPECT_FALSE(defaults.request_limit);
  EXPECT_EQ(defaults.max_redirects, 10);
  EXPECT_EQ(defaults.proxy, ProxyMode::SystemAndEnvironment);
  EXPECT_EQ(defaults.wait_limit, 90s);
  EXPECT_EQ(defaults.head_limit, 60s);
  // 64 MiB, which is 67108864 bytes.
  EXPECT_EQ(defaults.body_limit, 64u << 20);

  std::mutex mutex;
  httplib::Request seen;
  FakeHttpServer server([&](httplib::Server& s) {
    s.Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      seen = req;
      res.set_header("X-Reply", "yes");
      res.set_content("reply body", "text/plain");
    });
  });
  Client client = make_client();
  auto response = client.fetch({.method = "POST",
                                .url = server.url("/echo"),
                                .headers = {{"Content-Type", "application/json"}},
                                .body = std::string(R"({"a":1})")});
  ASSERT_TRUE(response) << describe(response.error());
  EXPECT_EQ(response->head.status, 200);
  // The server sent X-Reply, so this also shows that the lookup ignores case.
  EXPECT_EQ(response->head.header("x-reply"), "yes");
  EXPECT_EQ(response->head.url, server.url("/echo"));
  EXPECT_EQ(response->body, "reply body");

  // The handler wrote seen on a thread of the server, so reading it needs the lock too.
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen.get_header_value("User-Agent"), "Velmo-Desktop/0.1.39 (Linux)");
  EXPECT_EQ(seen.get_header_value("Content-Type"), "application/json");
  // libcurl can add "Expect: 100-continue" to an upload by itself. The server must not see it.
  EXPECT_FALSE(seen.has_header("Expect"));
  EXPECT_EQ(seen.body, R"({"a":1})");
}

// libcurl labels post fields as application/x-www-form-urlencoded unless told otherwise, and x=1
// even looks like a form. A caller who names no type must get no type on the wire.
TEST(HttpClient, BytesBodyWithoutContentTypeIsNotLabelledAsAForm) {
  std::mutex mutex;
  std::optional<std::string> content_type;
  FakeHttpServer server([&](httplib::Server& s) {
    s.Put("/raw", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      // The optional keeps an absent header apart from one that was sent with an empty value.
      content_type =
          req.has_header("Content-Type") ? std::optional(req.get_header_value("Content-Type")) : std::nullopt;
      res.set_content(req.body, "application/octet-stream");
    });
  });
  auto response = make_client().fetch({.method = "PUT", .url = server.url("/raw"), .body = std::string("x=1")});
  ASSERT_TRUE(response) << describe(response.error());
  EXPECT_EQ(response->body, "x=1");
  std::lock_guard lock(mutex);
  EXPECT_FALSE(content_type) << *content_type;
}

// Client and server move in lockstep. The server waits for an acknowledgement before each piece,
// and the first comes only after open has returned, so the head must be handed over before any
// body byte exists. A client that kept a piece back to wait for more would get no further: the
// server's wait of 10 s would run out and cut the body.
TEST(HttpClient, HeadComesFirstAndChunksArriveInOrderAsSent) {
  const std::vector<std::string> sent = {"first ", "second ", "", "third ", "fourth"};
  std::mutex mutex;
  std::condition_variable changed;
  int acknowledged = 0; // chunk i goes out only once the client acknowledged i pieces
  FakeHttpServer server([&](httplib::Server& s) {
    s.Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
        // The test acknowledges the head first, so "first " needs one acknowledgement, "second "
        // two, and so on.
        int expected_acks = 1;
        for (const std::string& piece : sent) {
          if (piece.empty()) continue; // an empty write would end a chunked body
          std::unique_lock lock(mutex);
          if (!changed.wait_for(lock, 10s, [&] { return acknowledged >= expected_acks; })) return false;
          // Released before the write, so that the client can acknowledge while the server is
          // still busy with the socket.
          lock.unlock();
          sink.write(piece.data(), piece.size());
          ++expected_acks;
        }
        sink.done();
        return true;
      });
    });
  });
  auto acknowledge = [&] {
    std::lock_guard lock(mutex);
    ++acknowledged;
    changed.notify_all();
  };

  // The client is a temporary that is gone after this statement. The open response has to go on
  // working without it.
  auto response = make_client().open({.url = server.url("/stream"), .wait_timeout = 10s});
  ASSERT_TRUE(response) << describe(response.error());
  EXPECT_EQ(response->head().status, 200); // no body byte has been sent yet
  acknowledge();
  std::vector<std::string> received;
  auto read = response->for_each_chunk([&](std::string_view chunk) {
    received.emplace_back(chunk);
    acknowledge();
    return Flow::Continue;
  });
  ASSERT_TRUE(read) << describe(read.error());
  // The empty piece is skipped by the server, so four of the five arrive. Equality also shows that
  // no two pieces were merged.
  EXPECT_EQ(received, (std::vector<std::string>{"first ", "second ", "third ", "fourth"}));
}

// A stop from the callback is a normal end: the read succeeds, and no further call follows the
// third although the server has 1000 pieces to send.
TEST(HttpClient, CallbackCanStopTheBody) {
  FakeHttpServer server([&](httplib::Server& s) {
    s.Get("/endless",
          [&](const httplib::Request&, httplib::Response& res) { stream_steadily(server, res, "tick ", 1000, 5ms); });
  });
  auto response = make_client().open({.url = server.url("/endless"), .wait_timeout = 10s});
  ASSERT_TRUE(response) << describe(response.error());
  int calls = 0;
  auto read = response->for_each_chunk([&](std::string_view) { return ++calls == 3 ? Flow::Stop : Flow::Continue; });
  ASSERT_TRUE(read) << describe(read.error());
  EXPECT_EQ(calls, 3);
}

TEST(HttpClient, StalledStreamFailsAsTimeoutWhileSlowSteadyOneDoesNot) {
  FakeHttpServer server([&](httplib::Server& s) {
    s.Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
        sink.write("a", 1);
        // Keeps the connection open without sending, so that the client meets silence and not a
        // closed connection.
        server.hold();
        return false;
      });
    });
    // 15 pieces 100 ms apart: the whole body takes longer than one wait may.
    s.Get("/steady",
          [&](const httplib::Request&, httplib::Response& res) { stream_steadily(server, res, "x", 15, 100ms); });
  });
  ClientSettings settings = test_settings();
  settings.wait_limit = 300ms; // what a request gets when it sets no wait limit of its own
  Client client = make_client(settings);

  // The request's own limit wins over the client's: pieces 100 ms apart pass a 1 s limit.
  auto raised = client.fetch({.url = server.url("/steady"), .wait_timeout = 1000ms});
  ASSERT_TRUE(raised) << describe(raised.error());
  EXPECT_EQ(raised->body, std::string(15, 'x'));
  // The same gaps of 100 ms are too long for a limit of 20 ms.
  auto lowered = client.fetch({.url = server.url("/steady"), .wait_timeout = 20ms});
  ASSERT_FALSE(lowered);
  EXPECT_EQ(lowered.error().kind, ErrorKind::Timeout) << describe(lowered.error());

  // No limit is set here, so the client's 300 ms apply. The head and the first piece arrive at
  // once, and the silence after them is what must fail.
  auto stalled = client.open({.url = server.url("/stall")});
  ASSERT_TRUE(stalled) << describe(stalled.error());
  auto first = stalled->next_chunk();
  ASSERT_TRUE(first) << describe(first.error());
  EXPECT_EQ(*first, "a");
  // Timed around the second read alone, since that is the one that has to wait.
  const auto started = Clock::now();
  auto next = stalled->next_chunk();
  const auto waited = Clock::now() - started;
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind, ErrorKind::Timeout) << describe(next.error());
  EXPECT_EQ(next.error().message, "no data received for 300 ms"); // the client's limit, not its default
  // Only a lower bound is checked: a busy machine may take longer without failing the test.
  EXPECT_GE(waited, 300ms);
}

TEST(HttpClient, WholeRequestLimitEndsASteadyStream) {
  FakeHttpServer server([&](httplib::Server& s) {
    // Pieces 20 ms apart stay far inside the default wait limit of 90 s, so no single wait can end
    // this stream.
    s.Get("/steady",
          [&](const httplib::Request&, httplib::Response& res) { stream_steadily(server, res, "x", 1000, 20ms); });
  });
  // The stream takes 20 s, well within the client's limit: only a limit of the request's own
  // ends it early.
  ClientSettings settings = test_settings();
  settings.request_limit = 10min;
  // The request's own limit wins over the client's.
  auto response = make_client(settings).fetch({.url = server.url("/steady"), .total_timeout = 400ms});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::Timeout) << describe(response.error());
  EXPECT_EQ(response.error().message, "the request took longer than its time limit");

  // A limit set once the head is in bounds the rest of the body the same way.
  auto opened = make_client(settings).open({.url = server.url("/steady")});
  ASSERT_TRUE(opened) << describe(opened.error());
  const auto reading = Clock::now();
  // limit_until takes a point in time, not a duration. The time spent on opening the request does
  // not count towards these 400 ms.
  opened->limit_until(reading + 400ms);
  auto rest = opened->read_all();
  ASSERT_FALSE(rest);
  EXPECT_EQ(rest.error().kind, ErrorKind::Timeout) << describe(rest.error());
  EXPECT_EQ(rest.error().message, "the request took longer than its time limit");
  EXPECT_GE(Clock::now() - reading, 400ms);
}

TEST(HttpClient, DrippedHeadFailsAtTheHeadLimitThatNoWaitLimitCatches) {
  // A header line every 500 ms keeps each wait short; the head would take 10 s to complete.
  struct Case {
    const char* name;
    std::chrono::milliseconds client_head_limit;
    std::optional<std::chrono::milliseconds> request_head_timeout;
  };
  // In the second row the client would allow ten minutes, so a failure at 1500 ms shows that the
  // request's value wins over the client's.
  const Case cases[] = {
      {"the client's limit", 1500ms, std::nullopt},
      {"the request's own limit", 10min, 1500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, since it serves one connection at a time and might still be
    // dripping into the previous one.
    HeadDripServer server(500ms, 20);
    ClientSettings settings = test_settings();
    // Twice the gap between two header lines, so this limit stays quiet and the head limit has to
    // end the request.
    settings.wait_limit = 1s;
    settings.head_limit = c.client_head_limit;
    const auto started = Clock::now();
    auto response = make_client(settings).fetch({.url = server.url(), .head_timeout = c.request_head_timeout});
    const auto took = Clock::now() - started;
    // If the request succeeds against expectation, its status is printed.
    ASSERT_FALSE(response) << response->head.status;
    EXPECT_EQ(response.error().kind, ErrorKind::Timeout) << describe(response.error());
    EXPECT_EQ(response.error().message, "no complete response head within 1500 ms");
    EXPECT_GE(took, 1500ms);
  }
}

TEST(HttpClient, BodyWithoutEndStopsAtTheBodyLimit) {
  constexpr std::size_t kPiece = 64 << 10;
  constexpr std::uint64_t kCap = 96 << 20; // the server's end, far past every limit here
  // Counts what the server has passed to its socket, which runs ahead of what the client has read.
  // The handler adds to it on another thread while the test reads it, hence the atomic.
  std::atomic<std::uint64_t> written{0};
  FakeHttpServer server([&](httplib::Server& s) {
    s.Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
      // Set back for each request, so that the server's cap counts from zero every time.
      written = 0;
      res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
        const std::string piece(kPiece, 'z');
        while (written < kCap) {
          if (!sink.write(piece.data(), piece.size())) return false; // the client is gone
          written += kPiece;
        }
        sink.done();
        return true;
      });
    });
  });
  ClientSettings settings = test_settings();
  // 1 MiB, the 1048576 bytes named in the message below.
  settings.body_limit = 1 << 20;
  Client client = make_client(settings);

  auto whole = client.fetch({.url = server.url("/endless")});
  ASSERT_FALSE(whole) << whole->body.size();
  EXPECT_EQ(whole.error().kind, ErrorKind::TooLarge) << describe(whole.error());
  EXPECT_EQ(whole.error().message, "response body larger than 1048576 bytes");
  // The client stopped reading at the limit: past it, the server got out only what the sockets
  // buffer (a few MiB on loopback).
  EXPECT_LT(written.load(), std::uint64_t{16} << 20);

  // A stream that raises or removes the limit reads on; one that raises it stops at its own.
  struct Case {
    const char* name;
    std::uint64_t body_limit;
    std::uint64_t read; // the stream is dropped after this much
    bool fails;         // at its limit, before `read`
  };
  // The first row meets its limit of 3 MiB before the 8 MiB at which the callback would stop. The
  // second reads 8 MiB, well over the client's own limit of 1 MiB, and ends because the callback
  // stops it.
  const Case cases[] = {
      {"raised", 3 << 20, 8 << 20, true},
      {"removed", kNoBodyLimit, 8 << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = client.open({.url = server.url("/endless"), .body_limit = c.body_limit});
    ASSERT_TRUE(stream) << describe(stream.error());
    std::uint64_t received = 0;
    auto read = stream->for_each_chunk([&](std::string_view chunk) {
      // Counted before the decision, so the chunk that crosses the mark is included.
      received += chunk.size();
      return received >= c.read ? Flow::Stop : Flow::Continue;
    });
    // This check can fail in either direction, so error() is asked only if there is an error.
    ASSERT_EQ(read.has_value(), !c.fails) << (read ? "" : describe(read.error()));
    if (c.fails) {
      EXPECT_EQ(read.error().kind, ErrorKind::TooLarge);
      EXPECT_LE(received, c.body_limit); // what came is handed over, nothing past the limit
      // More than half of the limit, here 1.5 MiB, must have reached the callback. A client that
      // failed without handing over what it had read would not pass.
      EXPECT_GT(received, c.body_limit / 2);
    } else {
      EXPECT_GE(received, c.read);
    }
  }
}

// The two paths differ in how the size becomes known. /sized/ announces it in Content-Length, so
// the excess can be seen from the head; /chunked/ announces nothing, so the bytes must be counted
// as they come. Both must accept 100000 bytes and refuse 100001.
TEST(HttpClient, BodyOfExactlyTheLimitPassesAndOneByteMoreFails) {
  constexpr std::size_t kLimit = 100000;
  FakeHttpServer server([&](httplib::Server& s) {
    s.Get(R"(/sized/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'b'), "application/octet-stream");
    });
    s.Get(R"(/chunked/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
      const std::size_t size = std::stoul(req.matches[1]);
      // size is copied, because the provider runs after the handler has returned.
      res.set_chunked_content_provider("application/octet-stream", [size](size_t, httplib::DataSink& sink) {
        // The second part takes what the division leaves over: 100001 becomes 50000 and 50001. Two
        // writes also make the total spread over more than one chunk.
        const std::string half(size / 2, 'b'), rest(size - size / 2, 'b');
        if (!sink.write(half.data(), half.size()) || !sink.write(rest.data(), rest.size())) return false;
        sink.done();
        return true;
      });
    });
  });
  ClientSettings settings = test_settings();
  settings.body_limit = kLimit;
  Client client = make_client(settings);
  for (const char* framing : {"/sized/", "/chunked/"}) {
    for (const std::size_t size : {kLimit, kLimit + 1}) {
      SCOPED_TRACE(fmt::format("{}{}", framing, size));
      auto response = client.fetch({.url = server.url(framing + std::to_string(size))});
      if (size <= kLimit) {
        ASSERT_TRUE(response) << describe(response.error());
        EXPECT_EQ(response->body.size(), size);
      } else {
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().kind, ErrorKind::TooLarge) << describe(response.error());
      }
    }
  }
}

TEST(HttpClient, StopAbortsATransferBlockedInARead) {
  FakeHttpServer server([&](httplib::Server& s) {
    s.Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
        sink.write("a", 1);
        server.hold();
        return false;
      });
    });
  });
  std::stop_source stop;
  auto response = make_client().open({.url = server.url("/stall")}, stop.get_token());
  ASSERT_TRUE(response) << describe(response.error());
  // Takes the "a" off the stream, so that the next read finds nothing and has to block.
  ASSERT_TRUE(response->next_chunk());

  // The stop comes once this thread sleeps in the read; the client's wait limit (90 s) would end
  // it as a time-out.
  const rt::testing::ThreadState reader(::gettid());
  std::jthread stopper([&] {
    // First the server must be holding, then the reader must sleep. A stop that came sooner could
    // be noticed before the read begins, and the test would not show that a blocked read is woken.
    ASSERT_TRUE(server.wait_until_holding());
    EXPECT_TRUE(reader.wait_until_blocked());
    stop.request_stop();
  });
  auto next = response->next_chunk();
  stopper.join();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind, ErrorKind::Cancelled) << describe(next.error());
}

// The handler holds before it has sent anything, so the call that blocks is open itself and not a
// read of the body.
TEST(HttpClient, StopWhileWaitingForTheHead) {
  FakeHttpServer server([&](httplib::Server& s) {
    s.Get("/slow-head", [&](const httplib::Request&, httplib::Response& res) {
      server.hold();
      res.set_content("late", "text/plain");
    });
  });
  std::stop_source stop;
  std::jthread stopper([&] {
    // A holding handler proves that the request has arrived. The stop then falls into the wait for
    // the head and not into the connecting.
    ASSERT_TRUE(server.wait_until_holding());
    stop.request_stop();
  });
  auto response = make_client().open({.url = server.url("/slow-head")}, stop.get_token());
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::Cancelled) << describe(response.error());
}

TEST(HttpClient, TenRedirectsAreFollowedAndTheEleventhFails) {
  FakeHttpServer server([&](httplib::Server& s) {
    s.Get(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
      // The number in the path is the count of redirects still to come: /hop/2 leads to /hop/1,
      // then to /hop/0, which answers.
      const int left = std::stoi(req.matches[1]);
      // set_content returns nothing; the return just leaves the handler.
      if (left == 0) return res.set_content("arrived", "text/plain");
      res.set_redirect("/hop/" + std::to_string(left - 1)); // relative, resolved against the hop
    });
  });
  Client client = make_client();

  auto ten = client.fetch({.url = server.url("/hop/10")});
  ASSERT_TRUE(ten) << describe(ten.error());
  EXPECT_EQ(ten->head.status, 200);
  EXPECT_EQ(ten->head.redirects, 10);
  // The head carries the address that answered in the end, not the one that was asked for.
  EXPECT_EQ(ten->head.url, server.url("/hop/0"));
  EXPECT_EQ(ten->body, "arrived");

  // One hop more than the default limit of ten, so the request fails instead of returning the last
  // redirect.
  auto eleven = client.fetch({.url = server.url("/hop/11")});
  ASSERT_FALSE(eleven);
  // There is no kind of its own for this failure. The message is libcurl's text with the limit
  // filled in.
  EXPECT_EQ(eleven.error().kind, ErrorKind::Other);
  EXPECT_EQ(eleven.error().message, "Maximum (10) redirects followed");
}

TEST(HttpClient, HandedBackRedirectIsTheResponseAndItsTargetIsNotAsked) {
  // Counts the requests for the target, which the response alone could not show.
  std::atomic<int> targets = 0;
  FakeHttpServer server([&](httplib::Server& s) {
    s.Get("/from", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/to", 301); });
    s.Get("/to", [&](const httplib::Request&, httplib::Response& res) {
      ++targets;
      res.set_content("arrived", "text/plain");
    });
  });
  ClientSettings settings = test_settings();
  settings.redirects = RedirectMode::HandBack;
  settings.max_redirects = 0; // a redirect handed back is not one followed
  auto moved = make_client(settings).fetch({.url = server.url("/from")});
  ASSERT_TRUE(moved) << describe(moved.error());
  EXPECT_EQ(moved->head.status, 301);
  EXPECT_EQ(moved->head.header("location"), "/to");
  // No redirect was followed, so the count stays at 0 and the address below is still the one first
  // asked.
  EXPECT_EQ(moved->head.redirects, 0);
  EXPECT_EQ(moved->head.url, server.url("/from"));
  EXPECT_EQ(targets, 0);
}

// The pinned names never reach a resolver: they exist nowhere else.
TEST(HttpClient, PinnedHostIsReachedAtItsAddressUnderItsOwnName) {
  // libcurl reads a name in the locale's character set (the desktop's is UTF-8); set before any
  // thread of this test process starts.
  ASSERT_TRUE(std::setlocale(LC_CTYPE, "C.UTF-8"));
  FakeHttpServer server([](httplib::Server& s) {
    s.Get("/host", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Host"), "text/plain");
    });
  });
  ClientSettings settings = test_settings();
  // Ties a name and port to an address. The connection goes to the local server while the URL
  // keeps the name, and the handler sends back the Host header to show which name was used.
  settings.pin = HostPin{"pinned.test", server.port(), "127.0.0.1"};
  auto answer = make_client(settings).fetch({.url = server.url("/host", "pinned.test")});
  ASSERT_TRUE(answer) << describe(answer.error());
  EXPECT_EQ(answer->body, fmt::format("pinned.test:{}", server.port()));
  // libcurl looks an internationalised name up in punycode, which the pin covers as well.
  settings.pin = HostPin{"тест.test", server.port(), "127.0.0.1"};
  // The server sees the name in its punycode form, as the expected Host value shows, although both
  // the pin and the URL were given in Cyrillic.
  answer = make_client(settings).fetch({.url = server.url("/host", "тест.test")});
  ASSERT_TRUE(answer) << describe(answer.error());
  EXPECT_EQ(answer->body, fmt::format("xn--e1aybc.test:{}", server.port()));

  struct Case {
    HostPin pin;
    std::string error;
  };
  // A pin is checked when the client is created, before any request. The address must be a literal
  // IP, the host must not be empty or contain a colon, and the port must not be 0. The messages
  // quote the refused value.
  const Case refused[] = {
      {{"pinned.test", 80, "pinned.test"}, "not an IP address: pinned.test"},
      {{"", 80, "127.0.0.1"}, "cannot pin the host \"\""},
      {{"a:b", 80, "127.0.0.1"}, "cannot pin the host \"a:b\""},
      {{"pinned.test", 0, "::1"}, "not a port: 0"},
  };
  for (const Case& c : refused) {
    settings.pin = c.pin;
    auto client = Client::create(settings);
    ASSERT_FALSE(client) << c.error;
    EXPECT_EQ(client.error(), c.error);
  }
}

// Two servers on different ports of one address count as two origins. A request is redirected from
// one to the other or back to the same one, and the target records which headers arrive. The
// head's credentials field must tell the caller which of the three outcomes took place.
TEST(HttpClient, CredentialsNeverReachAnotherOriginAfterARedirect) {
  std::mutex mutex;
  // Filled by the /landing handlers of both servers, which run on different threads and share the
  // lock.
  std::vector<httplib::Request> landed;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    landed.push_back(req);
    res.set_content("landed", "text/plain");
  };
  FakeHttpServer other([&](httplib::Server& s) { s.Get("/landing", record); });
  FakeHttpServer origin([&](httplib::Server& s) {
    s.Get("/landing", record);
    s.Get("/elsewhere",
          [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(other.url("/landing")); });
    // origin appears inside its own initialiser. That works because url() is called when a request
    // comes in, long after the constructor is done.
    s.Get("/here", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(origin.url("/landing")); });
  });
  // Secret by their names alone, and one the caller marks.
  const std::vector<Header> credentials = {{"Cookie", "session=1"},       {"Authorization", "Bearer t"},
                                           {"Proxy-Authorization", "p"},  {"X-API-Key", "k"},
                                           {"x-goog-api-key", "g"},       {"API-KEY", "a"},
                                           {"X-Session-Token", "s", true}};
  // Some are spelled in another case than above. Header names compare without regard to case, so
  // the server still finds them.
  const std::vector<std::string> credential_names = {
      "Cookie", "Authorization", "Proxy-Authorization", "x-api-key", "X-Goog-Api-Key", "Api-Key", "X-Session-Token"};

  struct Case {
    const char* name;
    std::string path;
    bool with_credentials;
    CrossOriginRedirect policy;
    // What the caller sees: the redirect's own 302 if it was not followed, otherwise the target's
    // 200.
    int status;
    RedirectCredentials outcome;
    bool landed;
    bool credentials_arrive;
  };
  // The policy matters only where credentials would cross to another origin. The last two rows
  // also say DontFollow and are followed all the same, one because it carries no credentials and
  // the other because it stays on its origin.
  const Case cases[] = {
      {"another port, follow", "/elsewhere", true, CrossOriginRedirect::FollowWithoutCredentials, 200,
       RedirectCredentials::Dropped, true, false},
      {"another port, do not follow", "/elsewhere", true, CrossOriginRedirect::DontFollow, 302,
       RedirectCredentials::NotFollowed, false, false},
      {"another port, nothing to protect", "/elsewhere", false, CrossOriginRedirect::DontFollow, 200,
       RedirectCredentials::Unaffected, true, false},
      {"same origin", "/here", true, CrossOriginRedirect::DontFollow, 200, RedirectCredentials::Unaffected, true, true},
  };
  Client client = make_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner scope releases the lock before the request is made. The handler takes the same
      // lock, so holding it across fetch would leave the request without an answer.
      std::lock_guard lock(mutex);
      landed.clear();
    }
    Request request{.url = origin.url(c.path), .headers = {{"X-Plain", "p"}}, .cross_origin_redirect = c.policy};
    if (c.with_credentials) request.headers.insert(request.headers.end(), credentials.begin(), credentials.end());
    auto response = client.fetch(request);
    ASSERT_TRUE(response) << describe(response.error());
    EXPECT_EQ(response->head.status, c.status);
    EXPECT_EQ(response->head.credentials, c.outcome);

    std::lock_guard lock(mutex);
    // An empty list proves that the target was not contacted at all.
    ASSERT_EQ(landed.size(), c.landed ? 1u : 0u);
    if (!c.landed) continue;
    // The control: an ordinary header survives the redirect, so a missing credential was taken out
    // on purpose and not lost with the rest.
    EXPECT_EQ(landed[0].get_header_value("X-Plain"), "p");
    for (const std::string& name : credential_names)
      EXPECT_EQ(landed[0].has_header(name.c_str()), c.credentials_arrive) << name;
  }
}

// Looks at what a redirect would make the client send again. A body or a key that would go to
// another origin stops the redirect, and the caller gets the redirect response itself.
TEST(HttpClient, RedirectThatWouldRepeatBodyOrCredentialsElsewhereIsNotFollowed) {
  std::mutex mutex;
  std::vector<httplib::Request> landed;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    landed.push_back(req);
    res.set_content("landed", "text/plain");
  };
  // The target takes the three methods the cases use, so a wrong method shows up in the record and
  // not as an error from the server.
  auto land_any_method = [&](httplib::Server& s) {
    s.Get("/landing", record);
    s.Post("/landing", record);
    s.Put("/landing", record);
  };
  FakeHttpServer other(land_any_method);
  FakeHttpServer origin([&](httplib::Server& s) {
    land_any_method(s);
    // /to/{other|here}/{status}
    auto redirect = [&](const httplib::Request& req, httplib::Response& res) {
      // The path tells the handler what to do: /to/other/307 answers 307 and points to the other
      // server.
      res.status = std::stoi(req.matches[2]);
      res.set_header("Location", req.matches[1] == "other" ? other.url("/landing") : origin.url("/landing"));
    };
    const char* pattern = R"(/to/(other|here)/(\d+))";
    s.Get(pattern, redirect);
    s.Post(pattern, redirect);
    s.Put(pattern, redirect);
  });

  struct Case {
    const char* name;
    std::string path;
    std::string method;
    bool with_body;
    bool with_key; // X-Goog-Api-Key, a secret by its name
    int status;
    RedirectCredentials outcome;
    std::string landed_method; // empty: not followed
  };
  // 307 and 308 repeat method and body, and 302 leaves a PUT as it is, so these would carry a body
  // across. A POST answered with 302 becomes a GET: the body falls away by itself, the key is
  // dropped, and the bare request may be followed. In the last row the origin is the same, so body
  // and key both go along.
  const Case cases[] = {
      {"307 POST body elsewhere", "/to/other/307", "POST", true, false, 307, RedirectCredentials::NotFollowed, ""},
      {"308 PUT body elsewhere", "/to/other/308", "PUT", true, false, 308, RedirectCredentials::NotFollowed, ""},
      {"307 GET key elsewhere", "/to/other/307", "GET", false, true, 307, RedirectCredentials::NotFollowed, ""},
      {"302 PUT body elsewhere", "/to/other/302", "PUT", true, false, 302, RedirectCredentials::NotFollowed, ""},
      {"307 GET nothing to protect", "/to/other/307", "GET", false, false, 200, RedirectCredentials::Unaffected, "GET"},
      {"302 POST body and key become a bare GET", "/to/other/302", "POST", true, true, 200,
       RedirectCredentials::Dropped, "GET"},
      {"307 POST body and key same origin", "/to/here/307", "POST", true, true, 200, RedirectCredentials::Unaffected,
       "POST"},
  };
  Client client = make_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      landed.clear();
    }
    // The policy for other origins is not set, so these results are those of the default.
    Request request{.method = c.method, .url = origin.url(c.path)};
    if (c.with_body) request.body = std::string(R"({"key":"in the body"})");
    if (c.with_key) request.headers.push_back({"X-Goog-Api-Key", "g"});
    auto response = client.fetch(request);
    ASSERT_TRUE(response) << describe(response.error());
    EXPECT_EQ(response->head.status, c.status);
    EXPECT_EQ(response->head.credentials, c.outcome);

    std::lock_guard lock(mutex);
    // An empty method in the table means that nothing may land.
    ASSERT_EQ(landed.size(), c.landed_method.empty() ? 0u : 1u);
    if (landed.empty()) continue;
    const bool same_origin = c.path.starts_with("/to/here/");
    EXPECT_EQ(landed[0].method, c.landed_method);
    // A body may arrive in the same-origin row alone. The requests that land on the other server
    // are both GETs without one.
    EXPECT_EQ(landed[0].body.empty(), !(same_origin && c.with_body));
    EXPECT_EQ(landed[0].has_header("X-Goog-Api-Key"), same_origin && c.with_key);
  }
}

TEST(HttpClient, MethodAndBodyAfterRedirect) {
  std::mutex mutex;
  // Holds the request that reached /target. The redirect handlers do not write to it, so the first
  // hop is not seen here.
  httplib::Request seen;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    seen = req;
    res.set_content("ok", "text/plain");
  };
  FakeHttpServer server([&](httplib::Server& s) {
    s.Get("/target", record);
    s.Post("/target", record);
    s.Put("/target", record);
    auto redirect = [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      // A relative address on the same server, which keeps the rules for other origins out of this
      // test.
      res.set_header("Location", "/target");
    };
    s.Post(R"(/redirect/(\d+))", redirect);
    s.Put(R"(/redirect/(\d+))", redirect);
  });
  struct Case {
    int status;
    std::string method;
    std::string method_after;
    bool body_kept;
  };
  // 303 turns POST and PUT into GET. 301 and 302 do so for POST, but a PUT stays a PUT under 302,
  // and 307 and 308 leave the method alone.
  const Case cases[] = {{303, "POST", "GET", false}, {303, "PUT", "GET", false}, {301, "POST", "GET", false},
                        {302, "POST", "GET", false}, {302, "PUT", "PUT", true},  {307, "POST", "POST", true},
                        {308, "PUT", "PUT", true}};
  Client client = make_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.status, c.method));
    auto response = client.fetch({.method = c.method,
                                  .url = server.url("/redirect/" + std::to_string(c.status)),
                                  .headers = {{"Content-Type", "application/json"}},
                                  .body = std::string("{\"payload\":1}")});
    ASSERT_TRUE(response) << describe(response.error());
    EXPECT_EQ(response->head.status, 200);
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen.method, c.method_after);
    EXPECT_EQ(seen.body, c.body_kept ? "{\"payload\":1}" : "");
    // Content-Type describes the body, so it has to go when the body goes and stay when it stays.
    EXPECT_EQ(seen.has_header("Content-Type"), c.body_kept);
  }
}

// Covers three kinds of part: a plain field, a file read from disk and sent under another name,
// and bytes from memory that are sent as if they were a file.
TEST(HttpClient, MultipartUploadArrivesWithNamesFileNamesAndTypes) {
  testing::TempDir dir;
  testing::write_file(dir / "notes.txt", "hello from disk");
  std::mutex mutex;
  // The parts as the server parsed them, looked up by field name.
  httplib::MultipartFormDataMap files;
  FakeHttpServer server([&](httplib::Server& s) {
    s.Post("/upload", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      files = req.files;
      res.set_content("stored", "text/plain");
    });
  });
  Multipart form{{
      {.name = "purpose", .data = "assistants"},
      {.name = "file", .file = dir / "notes.txt", .file_name = "report.txt", .content_type = "text/plain"},
      {.name = "image",
       .data = std::string("\x89PNG\r\n\x1a\n\0\1", 10),
       .file_name = "pic.png",
       .content_type = "image/png"},
  }};
  auto response = make_client().fetch({.method = "POST", .url = server.url("/upload"), .body = form});
  ASSERT_TRUE(response) << describe(response.error());
  EXPECT_EQ(response->body, "stored");

  std::lock_guard lock(mutex);
  // Checked with ASSERT, because the lookups below use what find returns without testing it.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files.find("purpose")->second.content, "assistants");
  const auto& file = files.find("file")->second;
  EXPECT_EQ(file.filename, "report.txt");
  EXPECT_EQ(file.content_type, "text/plain");
  EXPECT_EQ(file.content, "hello from disk");
  const auto& image = files.find("image")->second;
  EXPECT_EQ(image.filename, "pic.png");
  EXPECT_EQ(image.content_type, "image/png");
  // The length is passed because the data contains a NUL byte, at which a string built from the
  // bare literal would end.
  EXPECT_EQ(image.content, std::string("\x89PNG\r\n\x1a\n\0\1", 10));
}

TEST(HttpClient, MissingUploadFileFailsTheRequest) {
  testing::TempDir dir;
  FakeHttpServer server([&](httplib::Server& s) {
    s.Post("/upload",
           [&](const httplib::Request&, httplib::Response& res) { res.set_content("stored", "text/plain"); });
  });
  // The file is not created. The request must fail as a whole and not send an empty part in its
  // place.
  Multipart form{{{.name = "file", .file = dir / "gone.txt"}}};
  auto response = make_client().fetch({.method = "POST", .url = server.url("/upload"), .body = form});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::Other) << describe(response.error());
}

TEST(HttpClient, RefusedConnectionIsAConnectFailureWithTheSystemsReason) {
  // A bound socket that does not listen: the port stays ours, and connecting is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address asks for port 0, so the kernel chooses a free one, which getsockname reads
  // back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url = fmt::format("http://127.0.0.1:{}/", ntohs(address.sin_port));

  // Done while the socket is still bound. Once it is closed, another process could take the port
  // and answer.
  auto response = make_client().fetch({.url = url});
  ::close(fd);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::Connect) << describe(response.error());
  // cause holds the system's text for ECONNREFUSED, separate from the client's own message.
  EXPECT_EQ(response.error().cause, "Connection refused");
}

TEST(HttpClient, ConnectionNotMadeInTimeIsToldApartFromAQuietServer) {
  // A listener whose queue is full: the kernel drops further connection requests unanswered.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Linux still queues a connection with a backlog of 0, so the queue has to be filled before
  // further requests are dropped.
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::vector<int> fillers;
  // More attempts than the queue has room for; the ones that find no room just stay pending.
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because a filler whose request is dropped would otherwise hang in connect.
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(filler);
  }
  ClientSettings settings = test_settings();
  settings.connect_timeout = 300ms;
  const auto started = Clock::now();
  auto unanswered = make_client(settings).fetch({.url = fmt::format("http://127.0.0.1:{}/", ntohs(address.sin_port))});
  const auto took = Clock::now() - started;
  // Closed before the checks, since a failing ASSERT leaves the test at once and would skip this.
  for (int filler : fillers) ::close(filler);
  ::close(listener);
  ASSERT_FALSE(unanswered);
  // A kind of its own, different from Connect for a refused connection and from Timeout for a
  // server that has gone quiet.
  EXPECT_EQ(unanswered.error().kind, ErrorKind::ConnectTimeout) << describe(unanswered.error());
  EXPECT_GE(took, 300ms);

  // A server that takes the connection but sends no head: the wait limit, not a connect failure.
  FakeHttpServer quiet([&](httplib::Server& s) {
    s.Get("/quiet", [&](const httplib::Request&, httplib::Response& res) {
      quiet.hold();
      res.set_content("late", "text/plain");
    });
  });
  // The settings still hold the connect limit of 300 ms, the same length as the wait limit here.
  // The connection is made at once, so the silence must be reported as Timeout and not as
  // ConnectTimeout.
  auto silent = make_client(settings).fetch({.url = quiet.url("/quiet"), .wait_timeout = 300ms});
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().kind, ErrorKind::Timeout) << describe(silent.error());
}

// A chunked body is complete only with its closing chunk. A connection that ends without it must
// not pass for the end of the body, yet the bytes received before that are still handed to the
// callback.
TEST(HttpClient, PeerClosingMidBodyIsAnErrorAfterTheDataThatCame) {
  FakeHttpServer server([&](httplib::Server& s) {
    s.Get("/cut", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
        sink.write("partial", 7);
        return false; // closes the connection without the last chunk
      });
    });
  });
  auto response = make_client().open({.url = server.url("/cut"), .wait_timeout = 10s});
  ASSERT_TRUE(response) << describe(response.error());
  std::string received;
  auto read = response->for_each_chunk([&](std::string_view chunk) {
    received += chunk;
    return Flow::Continue;
  });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, ErrorKind::Other) << describe(read.error());
  EXPECT_EQ(received, "partial");
  auto again = response->next_chunk(); // the failure stays
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, read.error().message);
}

TEST(HttpClient, RequestsThatWouldChangeMeaningOnTheWireAreRefused) {
  struct Case {
    Request request;
    std::string message;
  };
  // The client must refuse in open before it connects, so it does not matter whether anything
  // listens on this port.
  const std::string url = "http://127.0.0.1:9/";
  // A line break in a method or value would end its line early and start a header or request line
  // the caller did not mean to send. A NUL would cut a value short wherever it is handled as a C
  // string. The message names the header but not its value, which for Authorization is a secret.
  const Case cases[] = {
      {{.url = "ftp://127.0.0.1/file"}, "invalid URL"},
      {{.url = "not a url"}, "invalid URL"},
      {{.method = "GET /x HTTP/1.1\r\nHost: evil\r\n", .url = url}, "invalid method"},
      {{.url = url, .headers = {{"Bad Name", "v"}}}, "invalid header name"},
      {{.url = url, .headers = {{"Authorization", "Bearer t\r\nX-Injected: 1"}}},
       "invalid value of header Authorization"},
      {{.url = url, .headers = {{"X-Nul", std::string("a\0b", 3)}}}, "invalid value of header X-Nul"},
  };
  Client client = make_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto response = client.open(c.request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, ErrorKind::Other);
    EXPECT_EQ(response.error().message, c.message);
  }
}

TEST(HttpClient, ConnectionsAreReusedAndOneClientServesManyThreads) {
  std::mutex mutex;
  // A connection keeps its client port while it is open, so the size of the set tells how many
  // connections were used.
  std::set<int> client_ports;
  FakeHttpServer server([&](httplib::Server& s) {
    // httplib closes a connection after a set number of requests. With a low number, the server
    // would open the way to new ports and the check for reuse would say nothing about the client.
    s.set_keep_alive_max_count(1000);
    s.Get(R"(/item/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex);
        client_ports.insert(req.remote_port);
      }
      res.set_content("item " + req.matches[1].str(), "text/plain");
    });
  });
  Client client = make_client();
  for (int i = 0; i < 5; ++i) {
    auto response = client.fetch({.url = server.url("/item/" + std::to_string(i))});
    ASSERT_TRUE(response) << describe(response.error());
  }
  {
    std::lock_guard lock(mutex);
    // The five requests ran one after the other, so each found the connection of the one before it
    // idle.
    EXPECT_EQ(client_ports.size(), 1u) << "sequential requests should share one connection";
  }

  std::atomic<int> good{0};
  {
    // The end of this block joins the threads, so the count is final when it is compared.
    std::vector<std::jthread> threads;
    // Each thread works on its own copy of the client while the others run, which shows that
    // copies can be used side by side.
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t, copy = client] {
        for (int i = 0; i < 20; ++i) {
          // No two requests share an id, since i stays below 100: thread 3 asks for 300 to 319. A
          // reply that went to the wrong thread would therefore not match.
          const std::string id = std::to_string(t * 100 + i);
          auto response = copy.fetch({.url = server.url("/item/" + id), .wait_timeout = 10s});
          // A failed or mixed-up reply is simply not counted, which leaves the total below 8 * 20
          // = 160.
          if (response && response->body == "item " + id) ++good;
        }
      });
  }
  EXPECT_EQ(good, 160);
}

TEST(HttpClient, IdleConnectionsAreClosedAfterTheLimit) {
  std::mutex mutex;
  // A vector and not a set, because the order counts: the first two requests must share a port and
  // the third must come from another.
  std::vector<int> client_ports;
  FakeHttpServer server([&](httplib::Server& s) {
    // The server keeps idle connections for 10 s, far longer than this test takes. A new port for
    // the third request is then the client's doing.
    s.set_keep_alive_timeout(10);
    s.Get("/", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      client_ports.push_back(req.remote_port);
      res.set_content("ok", "text/plain");
    });
  });
  ClientSettings settings = test_settings();
  settings.idle_connection_limit = 200ms;
  Client client = make_client(settings);
  ASSERT_TRUE(client.fetch({.url = server.url()}));
  // Follows at once, well within the 200 ms, so it should reuse the connection of the first
  // request.
  ASSERT_TRUE(client.fetch({.url = server.url()}));
  std::this_thread::sleep_for(300ms); // idle past the limit
  ASSERT_TRUE(client.fetch({.url = server.url()}));
  std::lock_guard lock(mutex);
  // Must hold before the ports are compared, since the indexes below are not checked.
  ASSERT_EQ(client_ports.size(), 3u);
  EXPECT_EQ(client_ports[0], client_ports[1]);
  EXPECT_NE(client_ports[1], client_ports[2]);
}

} // namespace
} // namespace velmo::http
