// Threads that outlive their task: they must be reused, a join must still
// wait for everything the task touches, parked threads must leave in time,
// and decoders on reused threads must give the PCM of one decoder.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "decoder/container/DecoderFactory.h"
#include "decoder/container/ThreadCache.h"
#include "decoder/current/FrameSplitter.h"
#include "decoder/parallel/ParallelDecoder.h"
#include "tests/current/DecoderTestSupport.h"

namespace ape::test {
namespace {

using namespace std::chrono_literals;

// Waits until every one of n tasks has started, so that they run at once.
class Gate {
 public:
  explicit Gate(int n) : left_(n) {}
  void Arrive() {
    left_.fetch_sub(1);
    while (left_.load() > 0) std::this_thread::yield();
  }

 private:
  std::atomic<int> left_;
};

TEST(ThreadCache, JoinWaitsForTheTaskAndTheThreadIsReused) {
  std::thread::id first;
  bool finished = false;  // plain: the join must order it
  {
    PooledThread t([&] {
      std::this_thread::sleep_for(30ms);
      first = std::this_thread::get_id();
      finished = true;
    });
  }
  EXPECT_TRUE(finished);
  const size_t created = thread_cache::Current().created;
  for (int i = 0; i < 20; ++i) {
    std::thread::id id;
    PooledThread t([&] { id = std::this_thread::get_id(); });
    t.join();
    EXPECT_FALSE(t.joinable());
    EXPECT_EQ(id, first);
  }
  EXPECT_EQ(thread_cache::Current().created, created);
}

// Waits up to 10 s for the live threads to come down to n.
bool LiveComesDownTo(size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (thread_cache::Current().live > n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(ThreadCache, ParkedThreadsLeaveInTimeAndAtMostTheCapStay) {
  PooledThread([] {}).join();
  EXPECT_GE(thread_cache::Current().idle, 1u);
  // A shorter timeout applies to those parked already.
  thread_cache::SetIdleTimeout(50ms);
  EXPECT_TRUE(LiveComesDownTo(0));

  thread_cache::SetMaxIdle(2);
  constexpr int kTasks = 5;
  Gate gate(kTasks);
  {
    std::vector<PooledThread> threads;
    for (int i = 0; i < kTasks; ++i) threads.emplace_back([&] { gate.Arrive(); });
  }
  // Those beyond the cap are gone by the time their join returns.
  EXPECT_EQ(thread_cache::Current().idle, 2u);
  EXPECT_EQ(thread_cache::Current().live, 2u);
  // A lower cap sends the surplus away at once.
  thread_cache::SetIdleTimeout(60s);
  thread_cache::SetMaxIdle(1);
  EXPECT_EQ(thread_cache::Current().idle, 1u);
  EXPECT_TRUE(LiveComesDownTo(1));
  // And new threads come when asked for.
  thread_cache::SetMaxIdle(0);
  bool ran = false;
  PooledThread([&] { ran = true; }).join();
  EXPECT_TRUE(ran);
}

TEST(ThreadCache, AChildOfForkMakesThreadsOfItsOwn) {
  PooledThread([] {}).join();
  ASSERT_GE(thread_cache::Current().idle, 1u);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(10);  // a task handed to a parent's thread would never run
    bool ran = false;
    PooledThread([&] { ran = true; }).join();
    _exit(ran && thread_cache::Current().live <= 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A decoder over an in-memory stream that counts itself alive.
class CountedDecoder : public BlockDecoder {
 public:
  CountedDecoder(const std::vector<uint8_t>& bytes, int32_t start, int32_t finish,
                 std::atomic<int>* alive, ErrorCode* error)
      : io_(std::make_unique<MemoryStreamIo>(bytes)), alive_(alive) {
    auto* source = new ApeSource(error, io_.get());
    if (*error != ErrorCode::Ok) {
      delete source;
      return;
    }
    inner_ = CreateBlockDecoder(source, start, finish, error);
    alive_->fetch_add(1);
  }
  ~CountedDecoder() override {
    // Still at work when the pool is gone would show as a count above zero.
    std::this_thread::sleep_for(2ms);
    if (inner_) alive_->fetch_sub(1);
  }
  ErrorCode GetData(void* b, int32_t n, int32_t* got) override {
    return inner_->GetData(b, n, got);
  }
  ErrorCode Seek(int32_t block) override { return inner_->Seek(block); }
  intptr_t GetInfo(InfoKey k, intptr_t a, intptr_t b) override { return inner_->GetInfo(k, a, b); }
  std::vector<int32_t> TakeCorruptFrames() override { return inner_->TakeCorruptFrames(); }
  void SetHelperThreads(int count) override { inner_->SetHelperThreads(count); }
  bool ok() const { return inner_ != nullptr; }

 private:
  std::unique_ptr<MemoryStreamIo> io_;
  std::atomic<int>* alive_;
  std::unique_ptr<BlockDecoder> inner_;
};

struct Pooled {
  std::vector<uint8_t> pcm;
  ErrorCode worst = ErrorCode::Ok;
};

// Decodes the whole stream on a pool, or only its first `reads` reads.
Pooled Decode(const std::vector<uint8_t>& bytes, int threads, std::atomic<int>* alive,
              size_t reads = SIZE_MAX) {
  ParallelDecoder::DecoderFactory factory = [&bytes, alive](int32_t s, int32_t f, ErrorCode* e) {
    auto d = std::make_unique<CountedDecoder>(bytes, s, f, alive, e);
    return d->ok() ? std::unique_ptr<BlockDecoder>(std::move(d)) : nullptr;
  };
  ErrorCode error = ErrorCode::Ok;
  auto probe = factory(-1, -1, &error);
  EXPECT_NE(probe, nullptr);
  ParallelDecoder::Stream stream;
  stream.totalBlocks = static_cast<int32_t>(probe->GetInfo(InfoKey::TotalBlocks));
  stream.blocksPerFrame = static_cast<int32_t>(probe->GetInfo(InfoKey::BlocksPerFrame));
  stream.blockAlign = static_cast<int32_t>(probe->GetInfo(InfoKey::BlockAlign));
  stream.bitsPerSample = static_cast<int32_t>(probe->GetInfo(InfoKey::BitsPerSample));
  probe.reset();
  ParallelDecoder pool(factory, stream, threads, -1, -1);
  Pooled r;
  std::vector<uint8_t> buffer(static_cast<size_t>(3000) * static_cast<size_t>(stream.blockAlign));
  for (size_t call = 0; call < reads; ++call) {
    int32_t got = 0;
    const ErrorCode rc = pool.GetData(buffer.data(), 3000, &got);
    if (rc != ErrorCode::Ok && r.worst == ErrorCode::Ok) r.worst = rc;
    r.pcm.insert(r.pcm.end(), buffer.begin(),
                 buffer.begin() + static_cast<std::ptrdiff_t>(got) * stream.blockAlign);
    if (got < 3000) break;
  }
  return r;
}

TEST(ThreadCache, DecodersOneAfterAnotherAndAtOnceGiveOneDecodersPcm) {
  thread_cache::SetMaxIdle(256);
  const enc::PcmFormat format{44100, 16, 2};
  const auto pcm = MakePcm(format, 30000, Content::Music, 5);
  // Three frames: the tail is spread over helper threads too.
  const auto bytes = Encode(format, pcm, 3990, 4000, 12000);
  std::atomic<int> alive{0};
  const size_t before = thread_cache::Current().created;
  constexpr int kThreads = 4;
  constexpr int kRounds = 12;
  for (int i = 0; i < kRounds; ++i) {
    const Pooled r = Decode(bytes, kThreads, &alive);
    ASSERT_TRUE(r.pcm == pcm) << "round " << i;
    EXPECT_EQ(r.worst, ErrorCode::Ok);
    EXPECT_EQ(alive.load(), 0);
  }
  // At most a worker and its helpers per worker were ever needed at once.
  const size_t peak = kThreads * (1 + FrameSplitter::kMaxGroups - 1);
  EXPECT_LE(thread_cache::Current().created - before, peak);

  constexpr int kAtOnce = 4;
  std::vector<std::thread> callers;
  std::atomic<int> same{0};
  for (int c = 0; c < kAtOnce; ++c) {
    callers.emplace_back([&] {
      for (int i = 0; i < kRounds / 2; ++i) same += Decode(bytes, kThreads, &alive).pcm == pcm;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(same.load(), kAtOnce * (kRounds / 2));
  EXPECT_EQ(alive.load(), 0);
  thread_cache::SetMaxIdle(0);
}

TEST(ThreadCache, APoolLeftEarlyWaitsForItsWorkers) {
  const enc::PcmFormat format{44100, 16, 2};
  const auto pcm = MakePcm(format, 200000, Content::Mixed, 9);
  const auto bytes = Encode(format, pcm, 3990, 3000, 4096);
  std::atomic<int> alive{0};
  for (size_t reads : {size_t{0}, size_t{1}, size_t{5}}) {
    const Pooled r = Decode(bytes, 6, &alive, reads);
    // The workers' decoders are gone once the pool is.
    EXPECT_EQ(alive.load(), 0) << reads << " reads";
    EXPECT_TRUE(std::equal(r.pcm.begin(), r.pcm.end(), pcm.begin()));
  }
}

}  // namespace
}  // namespace ape::test
