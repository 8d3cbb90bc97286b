// Threads that outlive the task they ran: when a task returns, its thread
// parks for the next one instead of exiting, so that a program making many
// short-lived decoders (each with its workers and helpers) does not pay for
// a new thread every time. A bounded number of threads stay parked, and
// each leaves after a while without work.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace ape {

// A task on a cached thread, used like a std::thread that must be joined:
// join() waits until the task has returned and its closure is destroyed;
// the thread itself may then go on to other tasks. An exception leaving the
// task ends the process, as on a thread of its own.
class PooledThread {
 public:
  PooledThread() = default;
  // Throws std::system_error when no thread can be had, std::bad_alloc
  // when memory is short; nothing runs then.
  explicit PooledThread(std::function<void()> task);
  // Waits for the task, as join() does.
  ~PooledThread();
  PooledThread(PooledThread&&) noexcept = default;
  PooledThread& operator=(PooledThread&& other) noexcept;
  PooledThread(const PooledThread&) = delete;
  PooledThread& operator=(const PooledThread&) = delete;

  bool joinable() const { return done_ != nullptr; }
  void join();

  struct Completion {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::atomic<bool> finished{false};  // done, for a joiner that waits awake
  };

 private:
  std::shared_ptr<Completion> done_;
};

// The process-wide cache behind PooledThread.
namespace thread_cache {

struct Stats {
  size_t created = 0;  // threads made so far
  size_t idle = 0;     // threads parked now
  size_t live = 0;     // threads in existence now, parked or at work
};
Stats Current();

// How long a parked thread waits for work before it leaves, and how many
// may be parked at once (0: the default). For tests and embedders.
void SetIdleTimeout(std::chrono::milliseconds timeout);
void SetMaxIdle(size_t threads);

}  // namespace thread_cache

}  // namespace ape
