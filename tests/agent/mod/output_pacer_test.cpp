// The pace of a call's output events: the first piece at once, later ones joined until the
// interval is over or another event comes, the last always before the call's result, and the
// order of every call's pieces kept while another thread lets out what is held.
#include "agent/mod/output_pacer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace output_pacer_test {
namespace {

using namespace velmo;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kHang = 30s;

// What the page would hear, in order; safe to read while the pacer's own thread sends.
class Heard {
 public:
  OutputPacer::Sink sink() {
    return [this](const AgentEvent& event) {
      std::lock_guard lock(m_mutex);
      m_events.push_back(json::parse(agent_event_text(event)));
      m_changed.notify_all();
    };
  }
  std::vector<json> events() {
    std::lock_guard lock(m_mutex);
    return m_events;
  }
  // Each event in short: "output b1 <text, or its size when long> [+skipped]", or the type.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const json& event : events()) {
      if (event["type"] != "output") {
        out.push_back(event["type"]);
        continue;
      }
      const std::string text = event["text"];
      std::string line = "output " + event["id"].get<std::string>() + " " +
                         (text.size() > 40 ? std::to_string(text.size()) + " bytes" : text);
      if (event.contains("skipped")) line += " +" + std::to_string(event["skipped"].get<std::uint64_t>());
      out.push_back(line);
    }
    return out;
  }
  // Waits until the texts of the output events, joined, are `text`.
  bool wait_until_text(const std::string& text) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, kHang, [&] {
      std::string joined;
      for (const json& event : m_events)
        if (event["type"] == "output") joined += event["text"].get<std::string>();
      return joined == text;
    });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<json> m_events;
};

AgentEvent output(const char* id, std::string text) { return agent_event::Output{"c1", "m1", id, std::move(text)}; }
AgentEvent result(const char* id) {
  return agent_event::Block{"c1", "m1", json{{"type", "tool_result"}, {"tool_use_id", id}, {"content", "ok"}}};
}
AgentEvent end() { return agent_event::End{"c1", "m1", "stopped", std::nullopt, {}}; }

// With an interval longer than the test, only the first piece of a call goes out at once; the
// rest waits for the next other event, which lets it out first.
TEST(OutputPacer, JoinsPiecesUntilTheNextOtherEvent) {
  struct Case {
    const char* name;
    std::vector<AgentEvent> given;
    std::vector<std::string> heard;
  };
  std::vector<AgentEvent> small = {output("b1", "1\n")};
  for (int i = 2; i <= 1000; ++i) small.push_back(output("b1", std::to_string(i) + "\n"));
  small.push_back(result("b1"));
  std::string rest;
  for (int i = 2; i <= 1000; ++i) rest += std::to_string(i) + "\n";

  const Case cases[] = {
      {"many small pieces", small, {"output b1 1\n", "output b1 " + std::to_string(rest.size()) + " bytes", "block"}},
      // A piece larger than the tail goes as its last 200000 bytes with the count of the rest.
      {"one huge piece",
       {output("b1", std::string(1000000, 'y')), output("b1", "конец\n"), result("b1")},
       {"output b1 200000 bytes +800000", "output b1 конец\n", "block"}},
      {"a stop while it prints",
       {output("b1", "a"), output("b1", "b"), output("b1", "c"), result("b1"), end()},
       {"output b1 a", "output b1 bc", "block", "end"}},
      // Each call keeps its own order; a question lets out what both hold.
      {"two calls",
       {output("b1", "1"), output("a1", "→ x\n"), output("b1", "2"), output("a1", "→ y\n"),
        agent_event::Ask{"c1", "m1", json{{"id", "q"}}}},
       {"output b1 1", "output a1 → x\n", "output a1 → y\n", "output b1 2", "ask"}},
      // After its result a call starts afresh: its next piece goes at once.
      {"a call after its result",
       {output("b1", "1"), result("b1"), output("b1", "2")},
       {"output b1 1", "block", "output b1 2"}},
  };
  for (const Case& c : cases) {
    Heard heard;
    {
      OutputPacer pacer(heard.sink(), 1h);
      for (const AgentEvent& event : c.given) pacer.emit(event);
      EXPECT_EQ(heard.lines(), c.heard) << c.name;
    }
    EXPECT_EQ(heard.lines(), c.heard) << c.name << ": nothing more when the pacer goes";
  }
}

// Nothing else comes: what is held goes out by itself once the interval is over.
TEST(OutputPacer, HeldOutputGoesOutByItself) {
  Heard heard;
  OutputPacer pacer(heard.sink(), 40ms);
  pacer.emit(output("b1", "первая\n"));
  EXPECT_EQ(heard.lines(), (std::vector<std::string>{"output b1 первая\n"}));
  pacer.emit(output("b1", "вторая\n"));
  pacer.emit(output("b1", "третья\n"));
  EXPECT_TRUE(heard.wait_until_text("первая\nвторая\nтретья\n"));
}

// A pacer dropped with output held sends it first.
TEST(OutputPacer, SendsWhatIsHeldWhenDropped) {
  Heard heard;
  {
    OutputPacer pacer(heard.sink(), 1h);
    pacer.emit(output("b1", "a"));
    pacer.emit(output("b1", "b"));
  }
  EXPECT_EQ(heard.lines(), (std::vector<std::string>{"output b1 a", "output b1 b"}));
}

// One thread prints fast while the pacer's thread lets out what is due: the pieces arrive whole
// and in order, and the result after the last of them.
TEST(OutputPacer, KeepsTheOrderWhileItsOwnThreadSends) {
  Heard heard;
  std::string all;
  {
    OutputPacer pacer(heard.sink(), 1ms);
    std::thread printer([&] {
      for (int i = 0; i < 20000; ++i) {
        std::string piece = std::to_string(i) + "\n";
        all += piece;
        pacer.emit(output("b1", std::move(piece)));
        if (i % 1000 == 0) std::this_thread::sleep_for(2ms);
      }
      pacer.emit(result("b1"));
    });
    printer.join();
  }
  const std::vector<json> events = heard.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "block");
  std::string joined;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["type"], "output");
    EXPECT_FALSE(events[i].contains("skipped"));
    joined += events[i]["text"].get<std::string>();
  }
  EXPECT_EQ(joined, all);
}

}  // namespace
}  // namespace output_pacer_test
