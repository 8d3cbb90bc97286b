// Whole-stream decoding on a pool of worker threads. Frames decode
// independently once a reader stands at their first bit, so the window is cut
// into runs of whole frames; each worker keeps one decoder of its own (its
// own stream, reader, predictors and filters) for the whole window, seeks it
// to each run it takes, and the runs are handed out strictly in order. When
// fewer runs are left than workers, a worker lets its decoder spread each
// frame over helper threads as well, so that short files and the last frames
// of long ones still use every core; as runs finish, the decoders still at
// work are told that they may take more. Memory stays bounded: at most two runs
// per worker (or as few as the caller asks) are decoded ahead of the reader, and their buffers are
// used again rather than freed (allocating, zero-filling and releasing large blocks on every run
// keeps the threads waiting on the kernel's page mappings).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "decoder/container/BlockDecoder.h"
#include "decoder/container/Conventions.h"
#include "decoder/container/ThreadCache.h"

namespace ape {

// Releases the thread pool's block of run buffers.
struct PcmArenaRelease {
  size_t bytes = 0;
  void operator()(uint8_t* p) const;
};

// For callers that run several pools at once and must keep their memory
// down: each run decoded ahead costs a run of PCM, each helper thread little.
struct ParallelLimits {
  int ahead = 0;    // runs decoded ahead of the reader; 0: two per worker
  int helpers = 0;  // helper threads every decoder has from the start
  // More helpers for the last runs, when they are fewer than the workers:
  // worth it when this pool is all that runs.
  bool spreadTail = true;
};

class ParallelDecoder {
 public:
  // Makes a decoder for blocks [start, finish) of the stream, on a stream of
  // its own (workers call it concurrently). Null with errorOut set on failure.
  using DecoderFactory =
      std::function<std::unique_ptr<BlockDecoder>(int32_t start, int32_t finish, ErrorCode*)>;

  struct Stream {
    int32_t totalBlocks = 0;
    int32_t blocksPerFrame = 0;
    int32_t blockAlign = 0;
    int32_t bitsPerSample = 16;  // chooses the silence byte for missing blocks
  };

  using Limits = ParallelLimits;

  // threads <= 1 still runs one worker beside the caller. startBlock and
  // finishBlock as for the decoders (negative: the stream's start and end).
  ParallelDecoder(DecoderFactory factory, const Stream& stream, int threads, int32_t startBlock,
                  int32_t finishBlock, Limits limits = {});
  ~ParallelDecoder();
  ParallelDecoder(const ParallelDecoder&) = delete;
  ParallelDecoder& operator=(const ParallelDecoder&) = delete;

  // Like BlockDecoder::GetData: fewer blocks only at the end of the window.
  // FrameCorrupt when a damaged frame (delivered as silence) was met; another
  // code when a run could not be decoded at all (its blocks are then missing).
  ErrorCode GetData(void* buffer, int32_t blocks, int32_t* retrieved);
  std::vector<int32_t> TakeCorruptFrames();
  int32_t WindowBlocks() const { return finish_ - start_; }

  // Whether workers may spread a frame over helper threads (on by default).
  static void EnableFrameSplitting(bool on);

 private:
  // A run's PCM, a slot of the arena or a block of its own; the bytes are
  // not cleared when it is made or used again.
  struct Buffer {
    uint8_t* bytes = nullptr;
    std::unique_ptr<uint8_t[]> owned;
    size_t capacity = 0;
  };
  struct Run {
    int32_t index = 0;
    int32_t start = 0;
    int32_t finish = 0;
    bool done = false;
    ErrorCode result = ErrorCode::Ok;
    Buffer pcm;
    size_t used = 0;  // decoded bytes in pcm
    std::vector<int32_t> corrupt;
  };

  // Starts worker `index` on its first run.
  void Spawn(int index);
  // The next run, in flight from now on; under mutex_.
  std::shared_ptr<Run> StartRun();
  void Worker(std::shared_ptr<Run> run);
  // A worker ends (or never began); under mutex_.
  void WorkerGone();
  void DecodeRun(Run& run, std::unique_ptr<BlockDecoder>& decoder, int helpers);
  // Helper threads per decoder for the runs not yet finished; under mutex_.
  int HelpersNow() const;

  DecoderFactory factory_;
  Stream stream_;
  int32_t start_ = 0;
  int32_t finish_ = 0;
  int32_t firstRunStart_ = 0;  // the frame boundary where run 0 begins
  int32_t lastRunFinish_ = 0;  // where the last run ends: a frame boundary or the stream's end
  int32_t runBlocks_ = 0;
  int32_t runCount_ = 0;
  int workers_ = 1;
  size_t maxAhead_ = 2;
  int baseHelpers_ = 0;
  bool spreadTail_ = true;
  bool noWorkers_ = false;  // runs are left that no worker will start (under mutex_)
  int liveWorkers_ = 0;     // under mutex_
  std::vector<std::shared_ptr<Run>> firstRuns_;  // one per worker, fixed once workers start
  int firstHelpers_ = 0;
  std::atomic<int> go_{0};  // set once every worker thread exists

  std::mutex mutex_;
  std::condition_variable workReady_;
  std::condition_variable runDone_;
  int32_t nextToStart_ = 0;
  int32_t nextToTake_ = 0;
  int32_t runsFinished_ = 0;
  std::vector<BlockDecoder*> active_;          // the workers' decoders, told of new helper counts
  std::deque<std::shared_ptr<Run>> inFlight_;  // in run order, from nextToTake_
  std::vector<Buffer> spare_;                  // buffers of runs already handed out
  // One block for the buffers of all runs in flight when it is not too
  // large: one mapping instead of one per buffer (of large pages where the
  // system has them), and one release.
  std::unique_ptr<uint8_t, PcmArenaRelease> arena_;
  bool stopping_ = false;

  std::shared_ptr<Run> current_;
  size_t currentOffset_ = 0;  // in current_'s buffer, up to currentEnd_
  size_t currentEnd_ = 0;
  std::vector<int32_t> corruptFrames_;
  std::vector<PooledThread> threads_;
};

}  // namespace ape
