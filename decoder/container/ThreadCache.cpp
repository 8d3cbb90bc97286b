// The parked threads and the hand-over of a task to one of them.
#include "decoder/container/ThreadCache.h"

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#if defined(__unix__)
#include <pthread.h>
#endif

namespace ape {

namespace {

// A thread's place in the cache while it is parked; on its own stack.
struct Parked {
  std::condition_variable wake;
  std::function<void()> task;  // set by the one who wakes it
  std::shared_ptr<PooledThread::Completion> done;
  bool leave = false;               // taken off the cache for good: more were parked than may be
  std::atomic<bool> handed{false};  // task set, for a thread still waiting awake
};

// How long a thread stays awake for what comes next before it sleeps: an
// owner of short tasks (an encoder's batch of small frames) hands over the
// next one, or its task ends, within microseconds, and sleeping costs each
// side a context switch and a wake-up call.
constexpr std::chrono::microseconds kAwake{50};

template <typename Ready>
bool WaitAwake(Ready ready) {
  const auto until = std::chrono::steady_clock::now() + kAwake;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (std::chrono::steady_clock::now() >= until) return ready();
  }
}

struct Cache {
  std::mutex mutex;
  std::vector<Parked*> idle;  // the most recently parked last: it is taken first
  size_t created = 0;
  size_t live = 0;
  std::chrono::milliseconds timeout{5000};
  size_t maxIdle = 0;
  // Asked once: it costs a look into the system each time.
  size_t defaultMaxIdle = std::max<size_t>(8, size_t{2} * std::thread::hardware_concurrency());
};

Cache* gCache = nullptr;  // for the fork handlers, set before they are registered

// Never destroyed: at exit, threads may still be parked on it or just
// returning from a task, and static destruction would pull it from under them.
Cache& TheCache() {
  static Cache* const cache = [] {
    auto* c = new Cache;
    gCache = c;
#if defined(__unix__)
    // A child of fork has none of the parked threads: it must not hand
    // tasks to them. The lock keeps the list whole across the fork.
    (void)pthread_atfork([] { gCache->mutex.lock(); }, [] { gCache->mutex.unlock(); },
                         [] {
                           gCache->idle.clear();
                           gCache->live = 0;
                           gCache->mutex.unlock();
                         });
#endif
    return c;
  }();
  return *cache;
}

size_t MaxIdle(const Cache& c) { return c.maxIdle > 0 ? c.maxIdle : c.defaultMaxIdle; }

void Finish(std::shared_ptr<PooledThread::Completion> done) {
  {
    std::lock_guard<std::mutex> lock(done->mutex);
    done->done = true;
  }
  done->finished.store(true, std::memory_order_release);
  // Ours is still held: the waiter may drop its share as soon as it sees done.
  done->cv.notify_all();
}

// noexcept: a task that throws ends the process, as on a thread of its own.
void Main(std::function<void()> task, std::shared_ptr<PooledThread::Completion> done) noexcept {
  Cache& c = TheCache();
  Parked self;
  for (;;) {
    task();
    // The closure goes before its owner hears of the end: what it holds may
    // belong to the owner.
    task = nullptr;
    // Parked before the owner hears of the end, so that its next task finds
    // this thread waiting rather than making another.
    bool park = false;
    {
      std::lock_guard<std::mutex> lock(c.mutex);
      park = c.idle.size() < MaxIdle(c);
      if (park) {
        try {
          c.idle.push_back(&self);
        } catch (...) {
          park = false;  // no memory to list it: the thread leaves instead
        }
      }
      if (!park) --c.live;
    }
    Finish(std::move(done));
    if (!park) return;
    WaitAwake([&self] { return self.handed.load(std::memory_order_acquire); });
    std::unique_lock<std::mutex> lock(c.mutex);
    const auto since = std::chrono::steady_clock::now();
    // The timeout is read again on every wake: a shorter one applies at once.
    while (self.task == nullptr) {
      if (self.leave) {
        --c.live;
        return;
      }
      if (std::chrono::steady_clock::now() >= since + c.timeout) {
        c.idle.erase(std::find(c.idle.begin(), c.idle.end(), &self));
        --c.live;
        return;
      }
      self.wake.wait_until(lock, since + c.timeout);
    }
    task = std::move(self.task);
    self.task = nullptr;
    done = std::move(self.done);
    self.handed.store(false, std::memory_order_relaxed);
  }
}

}  // namespace

PooledThread::PooledThread(std::function<void()> task) {
  auto done = std::make_shared<Completion>();
  Cache& c = TheCache();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.idle.empty()) {
      Parked* p = c.idle.back();
      c.idle.pop_back();
      p->task = std::move(task);
      p->done = done;
      p->handed.store(true, std::memory_order_release);
      p->wake.notify_one();
      done_ = std::move(done);
      return;
    }
    ++c.live;
    ++c.created;
  }
  try {
    std::thread(Main, std::move(task), done).detach();
  } catch (...) {
    std::lock_guard<std::mutex> lock(c.mutex);
    --c.live;
    --c.created;
    throw;
  }
  done_ = std::move(done);
}

PooledThread::~PooledThread() {
  if (joinable()) join();
}

PooledThread& PooledThread::operator=(PooledThread&& other) noexcept {
  if (this != &other) {
    if (joinable()) join();
    done_ = std::move(other.done_);
  }
  return *this;
}

void PooledThread::join() {
  if (!done_) return;
  Completion& done = *done_;
  if (!WaitAwake([&done] { return done.finished.load(std::memory_order_acquire); })) {
    std::unique_lock<std::mutex> lock(done_->mutex);
    done_->cv.wait(lock, [this] { return done_->done; });
  }
  done_.reset();
}

namespace thread_cache {

Stats Current() {
  Cache& c = TheCache();
  std::lock_guard<std::mutex> lock(c.mutex);
  return Stats{c.created, c.idle.size(), c.live};
}

void SetIdleTimeout(std::chrono::milliseconds timeout) {
  Cache& c = TheCache();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.timeout = timeout;
  for (Parked* p : c.idle) p->wake.notify_one();
}

void SetMaxIdle(size_t threads) {
  Cache& c = TheCache();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.maxIdle = threads;
  // The longest parked leave first.
  const size_t keep = MaxIdle(c);
  while (c.idle.size() > keep) {
    Parked* p = c.idle.front();
    c.idle.erase(c.idle.begin());
    p->leave = true;
    p->wake.notify_one();
  }
}

}  // namespace thread_cache

}  // namespace ape
