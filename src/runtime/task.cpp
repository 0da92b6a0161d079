// The elastic pool behind rt::spawn: an idle thread takes the next job, else a new thread starts;
// a thread idle for longer than the idle timeout ends. The pool lives for the whole process.
#include "runtime/task.hpp"

#include "common/utf8.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>

namespace rt {

namespace {

// Linux thread names hold 15 bytes; cut on a UTF-8 character boundary.
void set_thread_name(const std::string& name) {
  pthread_setname_np(pthread_self(), std::string(velmo::utf8_cut_bytes(name, 15)).c_str());
}

struct IdleWorker {
  std::condition_variable cv;
  std::move_only_function<void()> job;
  std::string name;
  bool has_job = false;
};

class Pool {
 public:
  bool submit(std::string name, std::move_only_function<void()> job) {
    std::unique_lock lock(m_mutex);
    if (!m_idle.empty()) {
      IdleWorker* worker = m_idle.back();
      m_idle.pop_back();
      worker->job = std::move(job);
      worker->name = std::move(name);
      worker->has_job = true;
      worker->cv.notify_one();
      return true;
    }
    ++m_threads;
    lock.unlock();
    try {
      std::thread([this, name = std::move(name), job = std::move(job)]() mutable {
        work(std::move(name), std::move(job));
      }).detach();
      return true;
    } catch (const std::system_error&) {
      lock.lock();
      --m_threads;
      return false;
    }
  }

  PoolStats stats() {
    std::lock_guard lock(m_mutex);
    return {m_threads, m_idle.size()};
  }

  // Idle threads look at the new timeout at once.
  void set_idle_timeout(std::chrono::milliseconds timeout) {
    std::lock_guard lock(m_mutex);
    m_idle_timeout = timeout;
    for (IdleWorker* worker : m_idle) worker->cv.notify_one();
  }

 private:
  void work(std::string name, std::move_only_function<void()> job) {
    IdleWorker self;
    for (;;) {
      set_thread_name(name);
      job(); // jobs made by spawn catch everything themselves
      job = nullptr; // release what the job captured before idling
      set_thread_name("rt-idle");
      std::unique_lock lock(m_mutex);
      m_idle.push_back(&self);
      auto idle_since = std::chrono::steady_clock::now();
      while (!self.has_job) {
        if (std::chrono::steady_clock::now() - idle_since >= m_idle_timeout) {
          std::erase(m_idle, &self);
          --m_threads;
          return;
        }
        self.cv.wait_until(lock, idle_since + m_idle_timeout);
      }
      self.has_job = false;
      job = std::move(self.job);
      name = std::move(self.name);
    }
  }

  std::mutex m_mutex;
  std::vector<IdleWorker*> m_idle; // the most recently idle last, so that older ones time out
  std::size_t m_threads = 0;
  std::chrono::milliseconds m_idle_timeout{30'000};
};

// Never destroyed: detached pool threads may still use it while the process exits.
Pool& pool() {
  static Pool* instance = new Pool;
  return *instance;
}

} // namespace

bool detail::submit_to_pool(std::string name, std::move_only_function<void()> job) {
  return pool().submit(std::move(name), std::move(job));
}

PoolStats pool_stats() { return pool().stats(); }

void set_pool_idle_timeout(std::chrono::milliseconds timeout) { pool().set_idle_timeout(timeout); }

} // namespace rt
