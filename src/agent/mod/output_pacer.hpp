// A running call's output reaches the page at the pace a person reads it: each call's "output"
// events go out at most once per interval, each carrying what gathered since the last (its last
// 200000 bytes, with the count of those left out). Any other event first lets out what is held,
// so a call's last piece always comes before its result, and the turn's end after everything.
#pragma once

#include "agent/mod/agent_events.hpp"
#include "agent/tools/output_tail.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace velmo {

// Two frames of a 50 Hz screen: quick enough to read as live, few enough events for a command
// that prints megabytes a second.
inline constexpr std::chrono::milliseconds kOutputEventInterval{40};

class OutputPacer {
 public:
  using Sink = std::function<void(const AgentEvent&)>;

  explicit OutputPacer(Sink sink, std::chrono::milliseconds interval = kOutputEventInterval);
  // What is still held goes out first.
  ~OutputPacer();
  OutputPacer(const OutputPacer&) = delete;
  OutputPacer& operator=(const OutputPacer&) = delete;

  // Returns at once. The sink hears the events one at a time, in the order given, except that a
  // call's output may be joined with the output of the same call that follows it. The first piece
  // of a call goes out at once, later ones when the interval since the call's last event is over.
  void emit(const AgentEvent& event);

 private:
  using Clock = std::chrono::steady_clock;
  struct Call {
    tools::OutputTail held;
    std::string chat_id, msg_id;
    Clock::time_point next{};  // when the call may send again
  };

  void hold(const agent_event::Output& output);
  void release(const std::string& id, Call& call, Clock::time_point now);
  void release_all();
  void release_due();
  void forget(const AgentEvent& event);
  std::optional<Clock::time_point> earliest_due() const;
  // Hands the queued events to the sink unless another thread does so now; unlocks meanwhile.
  void drain(std::unique_lock<std::mutex>& lock);
  // Sends the queue's events one by one, unlocked while the sink runs; the caller is the sender.
  void send_queued(std::unique_lock<std::mutex>& lock);
  void flush_loop(std::stop_token stop);

  Sink m_sink;
  const std::chrono::milliseconds m_interval;
  std::mutex m_mutex;
  std::condition_variable_any m_wake;
  std::map<std::string, Call> m_calls;  // by call id
  std::deque<AgentEvent> m_queue;
  bool m_draining = false;
  std::uint64_t m_holds = 0;  // counts the outputs that started to be held, for the flusher's waits
  std::jthread m_flusher;     // last; started with the first output held
};

}  // namespace velmo
