// Decoding one stretch of a frame on several threads at once: the residuals
// are range-decoded on the calling thread, each channel's filters run on
// threads of their own, and the short predictor with the sample assembly
// follows, all over chunks of blocks that pass through a small ring of slots.
// The counters of finished chunks are the only shared state between the
// stages; every piece of predictor state has one thread that steps it, so
// the result is the one of the fused runs, bit for bit. The helper threads
// belong to the splitter and sleep between stretches. Which stretches are
// split, and what becomes of the blocks, is the front end's.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "decoder/container/ThreadCache.h"
#include "decoder/current/SplitRuns.h"

namespace ape {

class FrameSplitter {
 public:
  static constexpr int32_t kChunkBlocks = 1024;
  static constexpr int32_t kSlots = 16;
  static constexpr int kMaxStages = 8;
  static constexpr int kMaxGroups = 6;

  struct Work {
    const SplitRuns* runs = nullptr;
    RangeReader* reader = nullptr;
    ResidualState* sx = nullptr;
    ResidualState* sy = nullptr;
    ChannelPredictor* px = nullptr;
    ChannelPredictor* py = nullptr;  // null: the first channel only
    int32_t* lastX = nullptr;
    // Takes n finished blocks in order (y null for the first channel only)
    // and returns how many it took; fewer than n ends the stretch.
    int32_t (*emit)(void* context, const int32_t* x, const int32_t* y, int32_t n) = nullptr;
    void* context = nullptr;
    // The helper threads the stretch may use; it may change while the
    // stretch runs (another thread's doing), which ends the stretch early
    // when the pieces would then be placed otherwise.
    const std::atomic<int>* helpers = nullptr;
  };

  // Shorter stretches are not worth waking threads for.
  static constexpr int32_t kMinBlocks = 4 * kChunkBlocks;

  FrameSplitter() = default;
  ~FrameSplitter();
  FrameSplitter(const FrameSplitter&) = delete;
  FrameSplitter& operator=(const FrameSplitter&) = delete;

  // Decodes up to n blocks of the current frame when splitting them is
  // worth it and can be set up; false (nothing done) leaves them to the
  // caller. processed: the blocks decoded (fewer than n when the helpers
  // changed); emitted: those of them the sink took.
  bool Decode(const Work& work, int32_t n, int32_t* processed, int32_t* emitted);

 private:
  enum class Kind : uint8_t { Residuals, Filters, Stage };
  struct Stage {
    Kind kind = Kind::Residuals;
    bool second = false;  // the filters of Y
    void (*filters)(ChannelPredictor&, int32_t*, int32_t) = nullptr;
    int deps[2] = {-1, -1};
  };
  struct Member {
    int stage = 0;
    int lag = 0;
  };
  struct Group {
    Member members[4];
    int count = 0;
    int lag = 0;  // the largest lag
  };
  struct Plan {
    Stage stages[kMaxStages];
    int stageCount = 0;
    Group groups[kMaxGroups];
    int groupCount = 0;
  };
  struct alignas(64) Counter {
    std::atomic<int32_t> value{0};
  };
  struct Slot {
    int32_t x[kChunkBlocks];
    int32_t y[kChunkBlocks];
  };

  // The best placing of the pieces on up to `threads` threads (an index
  // into the shapes the planner knows); -1 when none is worth it.
  static int ChooseShape(const Work& work, int threads);
  static void BuildPlan(const Work& work, int shape, Plan* plan);
  // Whether the residuals should end the stretch here for a new plan.
  bool ShouldReplan(int32_t chunk);
  bool EnsureHelpers(int count);
  struct Helper;
  // Never looks into helpers_, which grows while helpers run.
  void HelperLoop(Helper& self, int index);
  void RunGroup(const Group& group);
  // False once the stage is past the end of the stretch.
  bool RunChunk(int stage, int32_t chunk);

  // The stretch under way; written before the helpers are woken.
  Plan plan_;
  int shape_ = -1;
  int seenHelpers_ = 0;
  Work work_;
  int32_t blocks_ = 0;
  int32_t chunks_ = 0;
  int32_t emitted_ = 0;  // by the stage thread
  std::atomic<bool> abort_{false};
  std::atomic<int32_t> end_{0};  // the first chunk not decoded, once known
  Counter done_[kMaxStages];
  std::unique_ptr<Slot[]> slots_;

  // Helpers: a step of a helper's go counter starts its part of a stretch;
  // each reports in finished_ when done.
  struct Helper {
    PooledThread thread;
    Counter go;
  };
  std::vector<std::unique_ptr<Helper>> helpers_;
  Counter finished_;
  bool stopping_ = false;
};

}  // namespace ape
