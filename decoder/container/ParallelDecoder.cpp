/*
 * Decodes a window of blocks on several threads and returns the PCM in stream order. The
 * constructor cuts the window into runs and starts the workers, which claim runs by rising index,
 * queue them in inFlight_ and decode them outside the lock. GetData waits for the front run to be
 * done, pops it and copies from it, and its buffer goes back through spare_. One mutex guards the
 * queue, the counters and the spare buffers; the current run and the corrupt-frame list belong to
 * the calling thread, so GetData and TakeCorruptFrames must not overlap.
 */
#include "decoder/container/ParallelDecoder.h"

#include <algorithm>
#include <cstring>

namespace ape {

ParallelDecoder::ParallelDecoder(DecoderFactory factory, const Stream& stream, int threads,
                                 int32_t startBlock, int32_t finishBlock)
    : factory_(std::move(factory)), stream_(stream) {
  const int32_t total = std::max<int32_t>(0, stream.totalBlocks);
  start_ = startBlock < 0 ? 0 : std::min(startBlock, total);
  finish_ = finishBlock < 0 ? total : std::min(finishBlock, total);
  if (finish_ < start_) finish_ = start_;
  const int32_t bpf = std::max<int32_t>(1, stream.blocksPerFrame);
  // Runs of whole frames, at least 64 Ki blocks, so that small frames do not
  // cost a decoder set-up each.
  const int32_t frames = std::max<int32_t>(1, 65536 / bpf);
  runBlocks_ =
      static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(frames) * bpf, int64_t{1} << 30));
  if (finish_ > start_) {
    // Runs are aligned to multiples of runBlocks_ from block 0, not to start_, so only the
    // window's ends can cut into a run. With runBlocks_ 73728 and window 100000 to 200000, first
    // is 73728 and runCount_ 2: blocks 100000 to 147456, then 147456 to 200000.
    const int64_t first = static_cast<int64_t>(start_ / runBlocks_) * runBlocks_;
    runCount_ = static_cast<int32_t>((finish_ - first + runBlocks_ - 1) / runBlocks_);
  }
  const int workers = std::max(1, threads);
  maxAhead_ = static_cast<size_t>(workers) * 2;
  for (int i = 0; i < workers && i < runCount_; ++i) workers_.emplace_back([this] { Worker(); });
}

ParallelDecoder::~ParallelDecoder() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  // Wakes workers waiting for room; one in the middle of a run finishes it before it sees
  // stopping_, so the joins can take that long.
  workReady_.notify_all();
  for (auto& t : workers_) t.join();
}

void ParallelDecoder::Worker() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    workReady_.wait(lock, [this] {
      return stopping_ || nextToStart_ >= runCount_ || inFlight_.size() < maxAhead_;
    });
    if (stopping_ || nextToStart_ >= runCount_) return;
    auto run = std::make_shared<Run>();
    run->index = nextToStart_++;
    const int64_t first = static_cast<int64_t>(start_ / runBlocks_) * runBlocks_;
    const int64_t from = first + static_cast<int64_t>(run->index) * runBlocks_;
    run->start = static_cast<int32_t>(std::max<int64_t>(start_, from));
    run->finish = static_cast<int32_t>(std::min<int64_t>(finish_, from + runBlocks_));
    if (!spare_.empty()) {
      run->pcm = std::move(spare_.back());
      spare_.pop_back();
    }
    // Queued under the same lock that handed out the index, so the deque stays in run order
    // however the decodes finish.
    inFlight_.push_back(run);
    lock.unlock();

    const int32_t blocks = run->finish - run->start;
    ErrorCode made = ErrorCode::Ok;
    std::unique_ptr<BlockDecoder> decoder = factory_(run->start, run->finish, &made);
    if (!decoder) {
      run->result = made == ErrorCode::Ok ? ErrorCode::Failed : made;
      run->pcm.clear();
    } else {
      // A buffer used before has the size already: no zero fill.
      run->pcm.resize(static_cast<size_t>(blocks) * static_cast<size_t>(stream_.blockAlign));
      int32_t got = 0;
      const ErrorCode rc = decoder->GetData(run->pcm.data(), blocks, &got);
      run->corrupt = decoder->TakeCorruptFrames();
      // A count outside the request is treated as nothing decoded; a short count reported as Ok
      // becomes Failed below.
      if (got < 0 || got > blocks) got = 0;
      run->pcm.resize(static_cast<size_t>(got) * static_cast<size_t>(stream_.blockAlign));
      run->result = rc;
      if (rc == ErrorCode::Ok && got < blocks) run->result = ErrorCode::Failed;
    }
    decoder.reset();

    lock.lock();
    // Set under the mutex after the last write to the run, so the reader may use it without the
    // lock once it has seen done.
    run->done = true;
    runDone_.notify_all();
  }
}

ErrorCode ParallelDecoder::GetData(void* buffer, int32_t blocks, int32_t* retrieved) {
  if (retrieved) *retrieved = 0;
  auto* out = static_cast<uint8_t*>(buffer);
  const auto align = static_cast<size_t>(stream_.blockAlign);
  ErrorCode result = ErrorCode::Ok;
  int32_t delivered = 0;
  while (delivered < blocks) {
    if (!current_ || currentOffset_ >= current_->pcm.size()) {
      std::unique_lock<std::mutex> lock(mutex_);
      if (current_) {
        // Returning the buffer here lets a later run reuse its memory; the cap bounds how many
        // idle buffers are kept.
        if (spare_.size() < maxAhead_) spare_.push_back(std::move(current_->pcm));
        current_.reset();
      }
      if (nextToTake_ >= runCount_) break;
      runDone_.wait(lock, [this] { return !inFlight_.empty() && inFlight_.front()->done; });
      current_ = inFlight_.front();
      inFlight_.pop_front();
      ++nextToTake_;
      lock.unlock();
      // The pop freed a place under maxAhead_, which a worker may be waiting for.
      workReady_.notify_all();
      currentOffset_ = 0;
      const size_t want = static_cast<size_t>(current_->finish - current_->start) * align;
      if (current_->pcm.size() < want) {
        // What could not be decoded at all stays in time as silence.
        const uint8_t silence = stream_.bitsPerSample == 8 ? 127 : 0;
        current_->pcm.resize(want, silence);
      }
      corruptFrames_.insert(corruptFrames_.end(), current_->corrupt.begin(),
                            current_->corrupt.end());
      // The first error is kept, except that FrameCorrupt gives way to a graver code. Only the
      // call that takes up the run reports it; later calls copying the rest of that run do not.
      if (current_->result != ErrorCode::Ok &&
          (result == ErrorCode::Ok || result == ErrorCode::FrameCorrupt))
        result = current_->result;
      if (current_->pcm.empty()) continue;
    }
    const size_t available = (current_->pcm.size() - currentOffset_) / align;
    const auto n =
        static_cast<int32_t>(std::min<size_t>(available, static_cast<size_t>(blocks - delivered)));
    std::memcpy(out, current_->pcm.data() + currentOffset_, static_cast<size_t>(n) * align);
    out += static_cast<size_t>(n) * align;
    currentOffset_ += static_cast<size_t>(n) * align;
    delivered += n;
  }
  if (retrieved) *retrieved = delivered;
  return result;
}

std::vector<int32_t> ParallelDecoder::TakeCorruptFrames() {
  std::vector<int32_t> frames;
  frames.swap(corruptFrames_);
  return frames;
}

}  // namespace ape
