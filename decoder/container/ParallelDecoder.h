// Whole-stream decoding on a pool of worker threads. Frames decode
// independently once a reader stands at their first bit, so the window is cut
// into runs of whole frames; each worker decodes one run at a time with a
// decoder of its own (its own stream, reader, predictors and filters), and
// the runs are handed out strictly in order. Memory stays bounded: at most
// two runs per worker are decoded ahead of the reader, and their buffers are
// used again rather than freed (allocating and releasing large blocks on
// every run keeps the threads waiting on the kernel's page mappings).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "decoder/container/BlockDecoder.h"
#include "decoder/container/Conventions.h"

namespace ape {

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

  // threads <= 1 still runs one worker beside the caller. startBlock and
  // finishBlock as for the decoders (negative: the stream's start and end).
  ParallelDecoder(DecoderFactory factory, const Stream& stream, int threads, int32_t startBlock,
                  int32_t finishBlock);
  ~ParallelDecoder();
  ParallelDecoder(const ParallelDecoder&) = delete;
  ParallelDecoder& operator=(const ParallelDecoder&) = delete;

  // Like BlockDecoder::GetData: fewer blocks only at the end of the window.
  // FrameCorrupt when a damaged frame (delivered as silence) was met; another
  // code when a run could not be decoded at all (its blocks are then missing).
  ErrorCode GetData(void* buffer, int32_t blocks, int32_t* retrieved);
  std::vector<int32_t> TakeCorruptFrames();
  int32_t WindowBlocks() const { return finish_ - start_; }

 private:
  struct Run {
    int32_t index = 0;
    int32_t start = 0;
    int32_t finish = 0;
    bool done = false;
    ErrorCode result = ErrorCode::Ok;
    std::vector<uint8_t> pcm;
    std::vector<int32_t> corrupt;
  };

  void Worker();

  DecoderFactory factory_;
  Stream stream_;
  int32_t start_ = 0;
  int32_t finish_ = 0;
  int32_t runBlocks_ = 0;
  int32_t runCount_ = 0;
  size_t maxAhead_ = 2;

  std::mutex mutex_;
  std::condition_variable workReady_;
  std::condition_variable runDone_;
  int32_t nextToStart_ = 0;
  int32_t nextToTake_ = 0;
  std::deque<std::shared_ptr<Run>> inFlight_;  // in run order, from nextToTake_
  std::vector<std::vector<uint8_t>> spare_;    // buffers of runs already handed out
  bool stopping_ = false;

  std::shared_ptr<Run> current_;
  size_t currentOffset_ = 0;
  std::vector<int32_t> corruptFrames_;
  std::vector<std::thread> workers_;
};

}  // namespace ape
