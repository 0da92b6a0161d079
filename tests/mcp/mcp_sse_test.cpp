// The legacy SSE transport against a fake server on 127.0.0.1 whose event stream the test writes:
// the endpoint, replies on the stream, the POSTs' answers, the stream's end and its cap.
#include "mcp/mcp_config.hpp"
#include "mcp/mcp_connection.hpp"
#include "mcp/mcp_sse.hpp"

#include "support/http_server.hpp"
#include "support/resident_peak.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>

namespace velmo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Declared early because PostAnswer takes a reference to it.
class FakeSse;
using PostAnswer = std::function<void(httplib::Response&, const json& message, FakeSse&)>;

// Echoes the request's id, by which the client pairs a reply with its request; a message without
// an id would get null.
std::string sse_reply(const json& message) {
  return json{{"id", message.value("id", json())}, {"jsonrpc", "2.0"}, {"result", {{"ok", true}}}}.dump();
}

// Posts are answered 202 and each request's reply goes out on the stream as an unnamed event.
void reply_on_stream(httplib::Response& response, const json& message, FakeSse& fake);

// Test code and the server's handler threads meet in the queue, the end flag, the flood counter
// and the recorded targets, all guarded by m_mutex. push, end_stream and flood change that state
// and wake the provider in stream_to, which writes it to the client.
class FakeSse {
 public:
  // The stream opens with `first` (raw event-stream text); a GET status other than 200 answers
  // the GET alone.
  FakeSse(std::string first, PostAnswer post = reply_on_stream, int get_status = 200)
      : m_post(std::move(post)), m_server([&](httplib::Server& server) {
          server.Get("/sse", [this, get_status](const httplib::Request&, httplib::Response& response) {
            response.status = get_status;
            if (get_status == 200) stream_to(response);
          });
          // The pattern takes a POST to any path, so a case can announce whatever endpoint it
          // likes and see in m_targets, query included, where the client really posted.
          server.Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
            {
              // The lock ends with this block because the answer below may call push, which takes
              // the same non-recursive mutex and would deadlock.
              std::lock_guard lock(m_mutex);
              m_targets.push_back(request.target);
            }
            // Parsing without exceptions turns a malformed body into a discarded value instead of
            // throwing inside the handler.
            m_post(response, json::parse(request.body, nullptr, false), *this);
          });
        }) {
    push(std::move(first));
  }

  ~FakeSse() {
    connection = {};  // the client goes first: its stream and pooled connections end
    end_stream();
  }

  std::string url(std::string_view path) const { return m_server.url(path); }

  Result<McpConnection> connect(int timeout_ms) {
    auto config = parse_mcp_server("a", json{{"type", "sse"}, {"url", url("/sse")}, {"timeout", timeout_ms}});
    EXPECT_TRUE(config) << config.error();
    auto connected = connect_mcp_server(*config, "1.0");
    // Kept for request and endpoint, and for the destructor to release. After a failed connect it
    // stays as it was.
    if (connected) connection = *connected;
    return connected;
  }
  Result<json> request(std::string_view method, std::chrono::milliseconds timeout = 30s) {
    return mcp_send_request(connection, method, std::nullopt, timeout);
  }
  // std::get throws unless the connection is an SSE one, so this needs a successful connect first.
  std::optional<std::string> endpoint() {
    return std::get<std::shared_ptr<McpSseState>>(connection.state)->endpoint->get().url;
  }

  void push(std::string raw) {
    // An empty first text queues nothing, so such a case opens a silent stream.
    if (raw.empty()) return;
    std::lock_guard lock(m_mutex);
    m_queue.push_back(std::move(raw));
    m_changed.notify_all();
  }
  void end_stream() {
    std::lock_guard lock(m_mutex);
    m_ended = true;
    m_changed.notify_all();
  }
  // 100 MiB of one event's data, without the blank line that would end it.
  void flood() {
    // Counts pieces of 1 MiB each, which stream_to sends one per call.
    std::lock_guard lock(m_mutex);
    m_flood = 100;
    m_changed.notify_all();
  }
  std::vector<std::string> targets() {
    std::lock_guard lock(m_mutex);
    return m_targets;
  }

  McpConnection connection;

 private:
  void stream_to(httplib::Response& response) {
    response.set_chunked_content_provider("text/event-stream", [this](std::size_t, httplib::DataSink& sink) {
      std::unique_lock lock(m_mutex);
      // The wait is cut to 20 ms so that an idle stream keeps coming back to the check below and
      // notices a client that has gone. With nothing queued the call writes nothing, returns true
      // and is made again.
      m_changed.wait_for(lock, 20ms, [&] { return !m_queue.empty() || m_ended || m_flood > 0; });
      if (!sink.is_writable()) return false;
      if (m_flood > 0) {
        --m_flood;
        // Writing can block on a slow client, so the lock is released first; otherwise push and
        // targets would block with it.
        lock.unlock();
        // "data: " is 6 bytes, so 1048576 - 6 letters make the piece exactly 1 MiB. It has no line
        // feed, so the pieces run together into one endless line.
        static const std::string piece = "data: " + std::string((1 << 20) - 6, 'a');
        return sink.write(piece.data(), piece.size());
      }
      std::deque<std::string> out;
      out.swap(m_queue);
      // Read under the same lock as the queue, so text pushed before end_stream is still written
      // before the stream is closed.
      const bool ended = m_ended;
      lock.unlock();
      for (const auto& raw : out)
        if (!sink.write(raw.data(), raw.size())) return false;
      if (ended) sink.done();
      return true;
    });
  }

  PostAnswer m_post;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<std::string> m_queue;
  bool m_ended = false;
  int m_flood = 0;
  std::vector<std::string> m_targets;
  // Declared last so that it is built after the members its handlers use and destroyed before
  // them.
  testing::FakeHttpServer m_server;
};

void reply_on_stream(httplib::Response& response, const json& message, FakeSse& fake) {
  response.status = 202;
  // A notification has no id and gets only the 202.
  if (message.contains("id")) fake.push("data: " + sse_reply(message) + "\n\n");
}

// The blank line at the end is what completes an event.
std::string endpoint_event(std::string_view data) { return fmt::format("event: endpoint\ndata: {}\n\n", data); }

void expect_sse_ok(const Result<json>& reply) {
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, json({{"ok", true}}));
}

// get_status comes last with a default, so only the case about a failing GET has to give it.
struct SseCase {
  const char* name;
  std::string first;
  PostAnswer post;
  std::function<void(FakeSse&)> check;
  int get_status = 200;
};

TEST(McpSse, Streams) {
  const SseCase cases[] = {
      {"endpoint data trimmed", "event: endpoint\ndata:  /messages?n=1 \ndata:\n\n", reply_on_stream,
       [](FakeSse& fake) {
         auto connected = fake.connect(30000);
         ASSERT_TRUE(connected) << connected.error();
         // The two data lines join with a line feed between them, which leaves spaces and a line
         // feed around /messages?n=1. Trimmed, it is resolved against the server's address.
         EXPECT_EQ(fake.endpoint(), fake.url("/messages?n=1"));
         expect_sse_ok(fake.request("initialize"));
         EXPECT_EQ(fake.targets(), std::vector<std::string>{"/messages?n=1"});
       }},
      {"endpoint on another port", endpoint_event("http://127.0.0.1:1/messages"), reply_on_stream,
       [](FakeSse& fake) {
         ::testing::internal::CaptureStderr();
         // The refused endpoint does not end the connect: it goes on waiting and fails when its
         // 500 ms are up, hence the second message.
         auto connected = fake.connect(500);
         EXPECT_EQ(::testing::internal::GetCapturedStderr(), "MCP SSE: endpoint на другом адресе — отклонён\n");
         ASSERT_FALSE(connected);
         EXPECT_EQ(connected.error(), "MCP SSE: не получен endpoint");
       }},
      {"stream closed after the GET", "", reply_on_stream,
       [](FakeSse& fake) {
         // The flag is set before the client arrives, so the stream closes as soon as it opens.
         // The error differs from the one for a timeout.
         fake.end_stream();
         auto connected = fake.connect(30000);
         ASSERT_FALSE(connected);
         EXPECT_EQ(connected.error(), "MCP SSE-поток закрылся до события endpoint");
       }},
      {"replies unnamed and named message, data that is not JSON", endpoint_event("/messages"),
       [](httplib::Response& response, const json& message, FakeSse& fake) {
         response.status = 202;
         // Sent ahead of each reply, so a reply arrives only if the client skips the bad event and
         // reads on; the check also wants standard error left empty.
         fake.push("data: not json\n\n");
         if (message["method"] == "initialize") fake.push("data: " + sse_reply(message) + "\n\n");
         if (message["method"] == "tools/list") fake.push("event: message\ndata: " + sse_reply(message) + "\n\n");
       },
       [](FakeSse& fake) {
         ASSERT_TRUE(fake.connect(30000));
         ::testing::internal::CaptureStderr();
         expect_sse_ok(fake.request("initialize"));
         expect_sse_ok(fake.request("tools/list"));
         EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
       }},
      {"a second endpoint", endpoint_event("/messages?n=1"),
       [](httplib::Response& response, const json& message, FakeSse& fake) {
         response.status = 202;
         // The new endpoint goes ahead of the reply in one text, so the client has read it by the
         // time the first request returns, and the second request goes to n=2.
         fake.push(endpoint_event("/messages?n=2") + "data: " + sse_reply(message) + "\n\n");
       },
       [](FakeSse& fake) {
         ASSERT_TRUE(fake.connect(30000));
         expect_sse_ok(fake.request("initialize"));
         expect_sse_ok(fake.request("tools/list"));
         EXPECT_EQ(fake.targets(), (std::vector<std::string>{"/messages?n=1", "/messages?n=2"}));
       }},
      {"POST answered 400", endpoint_event("/messages"),
       [](httplib::Response& response, const json&, FakeSse&) {
         response.status = 400;
         response.set_content("bad", "text/plain");
       },
       [](FakeSse& fake) {
         ASSERT_TRUE(fake.connect(30000));
         EXPECT_EQ(fake.request("initialize").error(), "MCP SSE POST 400 Bad Request: bad");
       }},
      {"GET answered 404", "", reply_on_stream,
       [](FakeSse& fake) {
         auto connected = fake.connect(30000);
         ASSERT_FALSE(connected);
         EXPECT_EQ(connected.error(), "MCP SSE GET: 404 Not Found");
       },
       404},
      {"the stream ends while a request waits", endpoint_event("/messages"),
       [](httplib::Response& response, const json& message, FakeSse& fake) {
         response.status = 202;
         if (message["method"] == "initialize") fake.end_stream();
       },
       [](FakeSse& fake) {
         ASSERT_TRUE(fake.connect(30000));
         EXPECT_EQ(fake.request("initialize").error(), "MCP-сервер отключился");
         // The POST still goes out and gets its 202, but no stream is left to carry a reply, so
         // the request runs into its own 1000 ms limit. Both POSTs are counted below.
         EXPECT_EQ(fake.request("tools/list", 1000ms).error(), "MCP-сервер не ответил за 1 с");
         EXPECT_EQ(fake.targets().size(), 2u);
       }},
  };
  for (const SseCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSse fake(c.first, c.post, c.get_status);
    c.check(fake);
  }
}

// 100 MiB of one unfinished event: the stream ends at the cap instead of being held.
TEST(McpSse, AnEventWithoutEndIsCapped) {
  // The fake server runs in this same process, so its 1 MiB piece and buffers count towards the
  // growth too.
  const long before = testing::resident_peak_kib();
  FakeSse fake(endpoint_event("/messages"), [](httplib::Response& response, const json&, FakeSse& fake) {
    response.status = 202;
    fake.flood();
  });
  ASSERT_TRUE(fake.connect(30000));
  EXPECT_EQ(fake.request("initialize").error(), "MCP-сервер отключился");
  // The peak never falls, so the difference is the highest rise since the start; KiB divided by
  // 1024 rounds down to whole MiB. Holding the entire event would take at least 100.
  const long grown_mib = (testing::resident_peak_kib() - before) / 1024;
  EXPECT_LT(grown_mib, 100) << "the peak grew by " << grown_mib << " MiB";
}

}  // namespace
}  // namespace velmo
