// The worker pool, the cutting of the window into runs and the hand-over of
// their PCM in order. What a decoder does with its helper threads is its own.
#include "decoder/parallel/ParallelDecoder.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace ape {

namespace {

std::atomic<bool> splitting{true};

// Runs of more than this many blocks are not worth cutting for balance.
constexpr int32_t kMaxRunBlocks = 65536;
// Runs per worker aimed at, so that workers finish close together.
constexpr int64_t kRunsPerWorker = 4;
// Helper threads are handed out as if there were this many times the
// workers: a split frame leaves threads idle at times (its pieces are
// uneven), and the system shares the cores out among the busy ones.
constexpr int kHelperShare = 3;
constexpr size_t kMaxArenaBytes = size_t{256} << 20;

}  // namespace

void ParallelDecoder::EnableFrameSplitting(bool on) { splitting.store(on); }

namespace {

// Pages of 2 MiB, where the system lends them on request, spare thousands
// of page faults as the workers first fill a large arena, and make its
// release at the end cheap. A small arena (a short window, tiny frames) takes
// ordinary pages: a huge page for it would be mostly zeroed for nothing.
constexpr size_t kLargePage = size_t{2} << 20;
constexpr size_t kLargePagesFrom = size_t{8} << 20;

uint8_t* MapArena(size_t* bytes) {
#if defined(__linux__)
  const long system = sysconf(_SC_PAGESIZE);
  const bool large = *bytes >= kLargePagesFrom;
  const size_t page = large ? kLargePage : (system > 0 ? static_cast<size_t>(system) : 4096);
  const size_t size = (*bytes + page - 1) / page * page;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if (large) (void)madvise(p, size, MADV_HUGEPAGE);
  *bytes = size;
  return static_cast<uint8_t*>(p);
#else
  return new (std::nothrow) uint8_t[*bytes];
#endif
}

}  // namespace

void PcmArenaRelease::operator()(uint8_t* p) const {
#if defined(__linux__)
  munmap(p, bytes);
#else
  delete[] p;
#endif
}

ParallelDecoder::ParallelDecoder(DecoderFactory factory, const Stream& stream, int threads,
                                 int32_t startBlock, int32_t finishBlock, Limits limits)
    : factory_(std::move(factory)), stream_(stream) {
  const int32_t total = std::max<int32_t>(0, stream.totalBlocks);
  start_ = startBlock < 0 ? 0 : std::min(startBlock, total);
  finish_ = finishBlock < 0 ? total : std::min(finishBlock, total);
  if (finish_ < start_) finish_ = start_;
  workers_ = std::max(1, threads);
  const int32_t bpf = std::max<int32_t>(1, stream.blocksPerFrame);
  firstRunStart_ = start_ / bpf * bpf;
  // Runs are decoded in whole frames, also where the window begins or ends
  // inside one (the decoders read those frames whole anyway): a frame then
  // goes straight into the run's buffer, never through a decoder's own.
  lastRunFinish_ = static_cast<int32_t>(
      std::min<int64_t>(total, (static_cast<int64_t>(finish_) + bpf - 1) / bpf * bpf));
  if (finish_ > start_) {
    // Whole frames per run: small frames are grouped so that a run is worth
    // a seek, but never so many that some workers would run out of work.
    const int64_t frames = (static_cast<int64_t>(finish_) - firstRunStart_ + bpf - 1) / bpf;
    const int64_t balanced = (frames + workers_ * kRunsPerWorker - 1) / (workers_ * kRunsPerWorker);
    const int64_t runFrames =
        std::max<int64_t>(1, std::min<int64_t>(kMaxRunBlocks / bpf, balanced));
    runBlocks_ = static_cast<int32_t>(std::min<int64_t>(runFrames * bpf, int64_t{1} << 30));
    runCount_ =
        static_cast<int32_t>((finish_ - firstRunStart_ + int64_t{runBlocks_} - 1) / runBlocks_);
  }
  // Fewer runs ahead than workers would leave workers waiting for nothing.
  maxAhead_ = limits.ahead > 0 ? static_cast<size_t>(std::max(limits.ahead, workers_))
                               : static_cast<size_t>(workers_) * 2;
  baseHelpers_ = std::max(0, limits.helpers);
  spreadTail_ = limits.spreadTail;
  if (runCount_ > 0 && stream.blockAlign > 0) {
    const size_t slot = static_cast<size_t>(runBlocks_) * static_cast<size_t>(stream.blockAlign);
    const size_t slots = std::min<size_t>(maxAhead_ + 1, static_cast<size_t>(runCount_) + 1);
    if (slot <= kMaxArenaBytes / slots) {
      size_t bytes = slot * slots;
      uint8_t* p = MapArena(&bytes);
      if (p != nullptr) {
        arena_ = std::unique_ptr<uint8_t, PcmArenaRelease>(p, PcmArenaRelease{bytes});
        try {
          spare_.reserve(slots);
        } catch (...) {
          arena_.reset();  // each run then gets a buffer of its own
        }
      }
      for (size_t i = 0; arena_ && i < slots; ++i) {
        Buffer b;
        b.bytes = arena_.get() + i * slot;
        b.capacity = slot;
        spare_.push_back(std::move(b));
      }
    }
  }
  // Every worker has a run of its own to begin with, so that none waits for
  // a lock, and all begin together once every thread exists: threads made
  // while others already decode (and fault in their pages) take many times
  // longer to make.
  const int count = std::min<int>(workers_, runCount_);
  std::vector<std::shared_ptr<Run>> first;
  try {
    threads_.resize(static_cast<size_t>(count));
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < count; ++i) first.push_back(StartRun());
    firstHelpers_ = HelpersNow();
    firstRuns_ = std::move(first);
    liveWorkers_ = count;
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.clear();
    firstRuns_.clear();
    inFlight_.clear();
    nextToStart_ = 0;
    noWorkers_ = runCount_ > 0;
    return;
  }
  for (int i = 0; i < count; ++i) Spawn(i);
  go_.store(1, std::memory_order_release);
  go_.notify_all();
}

ParallelDecoder::~ParallelDecoder() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  workReady_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void ParallelDecoder::Spawn(int index) {
  try {
    threads_[static_cast<size_t>(index)] = PooledThread([this, index] {
      go_.wait(0, std::memory_order_acquire);
      Worker(firstRuns_[static_cast<size_t>(index)]);
    });
  } catch (...) {
    // No thread for this worker: its first run fails (and comes out as
    // silence); the others take the rest.
    std::lock_guard<std::mutex> lock(mutex_);
    Run& run = *firstRuns_[static_cast<size_t>(index)];
    run.result = ErrorCode::OutOfMemory;
    run.done = true;
    ++runsFinished_;
    WorkerGone();
  }
}

std::shared_ptr<ParallelDecoder::Run> ParallelDecoder::StartRun() {
  // Nothing changes until both allocations have succeeded.
  auto run = std::make_shared<Run>();
  inFlight_.push_back(run);
  run->index = nextToStart_++;
  const int64_t from = firstRunStart_ + static_cast<int64_t>(run->index) * runBlocks_;
  run->start = static_cast<int32_t>(from);
  run->finish = static_cast<int32_t>(std::min<int64_t>(lastRunFinish_, from + runBlocks_));
  if (!spare_.empty()) {
    run->pcm = std::move(spare_.back());
    spare_.pop_back();
  }
  return run;
}

void ParallelDecoder::Worker(std::shared_ptr<Run> run) {
  // One decoder for every run this worker takes: making one per run costs a
  // file opening and fresh buffers each time.
  std::unique_ptr<BlockDecoder> decoder;
  int helpers = firstHelpers_;
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  for (;;) {
    try {
      DecodeRun(*run, decoder, helpers);
    } catch (...) {
      // Memory ran out in a decoder or its factory: the run fails (as
      // silence) instead of ending the process, and a fresh decoder takes
      // the next one.
      run->result = ErrorCode::OutOfMemory;
      if (decoder) {
        std::lock_guard<std::mutex> guard(mutex_);
        active_.erase(std::remove(active_.begin(), active_.end(), decoder.get()), active_.end());
      }
      decoder.reset();
    }
    lock.lock();
    ++runsFinished_;
    run->done = true;
    // The reader waits for the oldest run only.
    if (!inFlight_.empty() && inFlight_.front() == run) runDone_.notify_all();
    run.reset();
    // Fewer runs left: the decoders still at work may take more helpers.
    const int more = HelpersNow();
    for (BlockDecoder* d : active_) d->SetHelperThreads(more);

    workReady_.wait(lock, [this] {
      return stopping_ || nextToStart_ >= runCount_ || inFlight_.size() < maxAhead_;
    });
    if (stopping_ || nextToStart_ >= runCount_) break;
    try {
      run = StartRun();
    } catch (...) {
      break;  // out of memory: the other workers go on, if any
    }
    helpers = HelpersNow();
    lock.unlock();
  }
  WorkerGone();
  if (decoder) {
    active_.erase(std::remove(active_.begin(), active_.end(), decoder.get()), active_.end());
  }
  lock.unlock();
  decoder.reset();
}

void ParallelDecoder::WorkerGone() {
  // Runs that no worker will start any more are failures for the reader.
  if (--liveWorkers_ <= 0 && nextToStart_ < runCount_) noWorkers_ = true;
  runDone_.notify_all();
}

int ParallelDecoder::HelpersNow() const {
  // The last runs are too few for the workers: spread each frame over the
  // threads that would otherwise idle.
  const int32_t left = runCount_ - runsFinished_;
  if (!splitting.load(std::memory_order_relaxed)) return 0;
  if (!spreadTail_ || left >= workers_ || left <= 0) return baseHelpers_;
  return std::max(baseHelpers_, (kHelperShare * workers_ + left - 1) / left - 1);
}

void ParallelDecoder::DecodeRun(Run& run, std::unique_ptr<BlockDecoder>& decoder, int helpers) {
  const int32_t blocks = run.finish - run.start;
  const size_t need = static_cast<size_t>(blocks) * static_cast<size_t>(stream_.blockAlign);
  if (run.pcm.capacity < need) {
    run.pcm.owned.reset(new (std::nothrow) uint8_t[need]);
    run.pcm.bytes = run.pcm.owned.get();
    run.pcm.capacity = run.pcm.bytes ? need : 0;
  }
  if (!run.pcm.bytes) {
    run.result = ErrorCode::OutOfMemory;
    return;
  }
  if (!decoder) {
    ErrorCode made = ErrorCode::Ok;
    decoder = factory_(firstRunStart_, lastRunFinish_, &made);
    if (!decoder) {
      run.result = made == ErrorCode::Ok ? ErrorCode::Failed : made;
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      active_.push_back(decoder.get());
    } catch (...) {
      // It then keeps the helpers it is given at each run.
    }
  }
  decoder->SetHelperThreads(helpers);
  BlockDecoder* use = decoder.get();
  std::unique_ptr<BlockDecoder> fresh;
  if (decoder->Seek(run.start - firstRunStart_) != ErrorCode::Ok) {
    // Decoders may refuse a seek into a damaged frame; a decoder made for
    // just this run then reports the run as it would on its own.
    (void)decoder->TakeCorruptFrames();
    ErrorCode made = ErrorCode::Ok;
    fresh = factory_(run.start, run.finish, &made);
    if (!fresh) {
      run.result = made == ErrorCode::Ok ? ErrorCode::Failed : made;
      return;
    }
    fresh->SetHelperThreads(helpers);
    use = fresh.get();
  }
  int32_t got = 0;
  const ErrorCode rc = use->GetData(run.pcm.bytes, blocks, &got);
  if (got < 0 || got > blocks) got = 0;
  run.used = static_cast<size_t>(got) * static_cast<size_t>(stream_.blockAlign);
  run.result = rc;
  if (rc == ErrorCode::Ok && got < blocks) run.result = ErrorCode::Failed;
  // Only the run's own frames within the window: a decoder that looked ahead
  // must not name a frame that the next run reports again.
  const int64_t bpf = std::max<int32_t>(1, stream_.blocksPerFrame);
  const int32_t from = std::max(run.start, start_);
  const int32_t to = std::min(run.finish, finish_);
  for (int32_t frame : use->TakeCorruptFrames()) {
    const int64_t begin = frame * bpf;
    if (begin < to && begin + bpf > from) {
      try {
        run.corrupt.push_back(frame);
      } catch (...) {
        // The list is only informative; the silence is in place.
      }
    }
  }
}

ErrorCode ParallelDecoder::GetData(void* buffer, int32_t blocks, int32_t* retrieved) {
  if (retrieved) *retrieved = 0;
  auto* out = static_cast<uint8_t*>(buffer);
  const auto align = static_cast<size_t>(stream_.blockAlign);
  const uint8_t silence = stream_.bitsPerSample == 8 ? 127 : 0;
  if (align == 0) return ErrorCode::Failed;
  ErrorCode result = ErrorCode::Ok;
  int32_t delivered = 0;
  while (delivered < blocks) {
    if (!current_ || currentOffset_ >= currentEnd_) {
      std::unique_lock<std::mutex> lock(mutex_);
      if (current_) {
        // The arena's slots always go back; blocks of their own while few.
        if (current_->pcm.bytes && (!current_->pcm.owned || spare_.size() < maxAhead_)) {
          try {
            spare_.push_back(std::move(current_->pcm));
          } catch (...) {
            // Only a buffer of its own can be lost here; the next run makes one.
          }
        }
        current_.reset();
      }
      if (nextToTake_ >= runCount_) break;
      runDone_.wait(
          lock, [this] { return noWorkers_ || (!inFlight_.empty() && inFlight_.front()->done); });
      if (inFlight_.empty() || !inFlight_.front()->done) {
        result = ErrorCode::Failed;  // no worker could be started
        break;
      }
      current_ = inFlight_.front();
      inFlight_.pop_front();
      ++nextToTake_;
      lock.unlock();
      workReady_.notify_all();
      // The window's own blocks of the run.
      currentOffset_ =
          static_cast<size_t>(std::max(current_->start, start_) - current_->start) * align;
      currentEnd_ =
          static_cast<size_t>(std::max(std::min(current_->finish, finish_), current_->start) -
                              current_->start) *
          align;
      try {
        corruptFrames_.insert(corruptFrames_.end(), current_->corrupt.begin(),
                              current_->corrupt.end());
      } catch (...) {
        // The list is only informative; the result still says FrameCorrupt.
      }
      if (current_->result != ErrorCode::Ok &&
          (result == ErrorCode::Ok || result == ErrorCode::FrameCorrupt))
        result = current_->result;
      if (currentOffset_ >= currentEnd_) continue;
    }
    const size_t n =
        std::min(currentEnd_ - currentOffset_, static_cast<size_t>(blocks - delivered) * align);
    // What could not be decoded at all stays in time as silence.
    const size_t real =
        currentOffset_ < current_->used ? std::min(n, current_->used - currentOffset_) : 0;
    if (real > 0) std::memcpy(out, current_->pcm.bytes + currentOffset_, real);
    if (real < n) std::memset(out + real, silence, n - real);
    out += n;
    currentOffset_ += n;
    delivered += static_cast<int32_t>(n / align);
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
