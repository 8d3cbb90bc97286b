// The planning of a split stretch (which pieces go on which thread), the
// helper threads and the chunk loop every thread runs.
#include "decoder/current/FrameSplitter.h"

#include <algorithm>
#include <climits>
#include <new>

namespace ape {

namespace {

// Waits briefly on the spot, then sleeps: a stage usually waits for less
// than a chunk's work, but oversubscribed cores must not be spun away.
void WaitFor(std::atomic<int32_t>& counter, int32_t at_least) {
  for (int spin = 0; spin < 64; ++spin) {
    if (counter.load(std::memory_order_acquire) >= at_least) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  for (;;) {
    const int32_t seen = counter.load(std::memory_order_acquire);
    if (seen >= at_least) return;
    counter.wait(seen, std::memory_order_acquire);
  }
}

void Publish(std::atomic<int32_t>& counter, int32_t value) {
  counter.store(value, std::memory_order_release);
  counter.notify_all();
}

// The pieces a plan is made of; kNone is 0 so that the rows and places a shape leaves out are
// empty.
enum Token : int8_t { kNone = 0, kR, kS, kXa, kYa, kXs, kXl, kYs, kYl, kTokens };

struct Shape {
  bool stereo;
  bool splitLarge;  // level 5000: the large filters apart from the small ones
  int8_t groups[FrameSplitter::kMaxGroups][4];
};

// The caller's group comes first and always holds the residuals; a stage
// piece in it trails them by a few chunks (see RunGroup). Streams without
// filters are never split: range decoding alone takes as long as the whole
// decode on one thread, where the short predictor hides in its latencies.
constexpr Shape kShapes[] = {
    {false, false, {{kR, kS, kNone}, {kXa, kNone}}},
    {false, false, {{kR, kNone}, {kXa, kNone}, {kS, kNone}}},
    {false, true, {{kR, kS, kNone}, {kXs, kNone}, {kXl, kNone}}},
    {false, true, {{kR, kNone}, {kXs, kNone}, {kXl, kNone}, {kS, kNone}}},
    {true, false, {{kR, kS, kNone}, {kXa, kYa, kNone}}},
    {true, false, {{kR, kS, kNone}, {kXa, kNone}, {kYa, kNone}}},
    {true, false, {{kR, kNone}, {kXa, kYa, kNone}, {kS, kNone}}},
    {true, false, {{kR, kNone}, {kXa, kNone}, {kYa, kNone}, {kS, kNone}}},
    {true, true, {{kR, kS, kNone}, {kXs, kYs, kNone}, {kXl, kNone}, {kYl, kNone}}},
    {true, true, {{kR, kNone}, {kXs, kYs, kNone}, {kXl, kNone}, {kYl, kNone}, {kS, kNone}}},
    {true, true, {{kR, kS, kNone}, {kXs, kNone}, {kXl, kNone}, {kYs, kNone}, {kYl, kNone}}},
    {true,
     true,
     {{kR, kNone}, {kXs, kNone}, {kXl, kNone}, {kYs, kNone}, {kYl, kNone}, {kS, kNone}}},
};

int GroupsOf(const Shape& shape) {
  int n = 0;
  while (n < FrameSplitter::kMaxGroups && shape.groups[n][0] != kNone) ++n;
  return n;
}

// Rough cost per block of each piece, measured on the split pieces under
// load: range decoding, the short predictor with assembly, and filters that
// cost a fixed part plus a part per tap.
double Cost(Token t, const SplitRuns& runs, int channels) {
  const auto filter = [](int32_t taps) { return 18.0 + 0.072 * taps; };
  switch (t) {
    case kR:
      return 25.0 * channels;
    case kS:
      return 15.0 * channels;
    case kXa:
    case kYa:
      return filter(runs.totalTaps);
    case kXs:
    case kYs:
      return filter(runs.totalTaps - runs.largestTaps);
    case kXl:
    case kYl:
      return filter(runs.largestTaps);
    default:
      return 0.0;
  }
}

// The stage piece in the caller's group runs this many chunks behind.
constexpr int kStageLag = 2;
static_assert(kStageLag < FrameSplitter::kSlots);

}  // namespace

FrameSplitter::~FrameSplitter() {
  stopping_ = true;
  for (auto& h : helpers_) {
    h->go.value.fetch_add(1, std::memory_order_release);
    h->go.value.notify_all();
  }
  for (auto& h : helpers_) h->thread.join();
}

int FrameSplitter::ChooseShape(const Work& work, int threads) {
  const bool stereo = work.py != nullptr;
  const int channels = stereo ? 2 : 1;
  if (work.runs->filters <= 0) return -1;
  const bool five = work.runs->filtersSmall != nullptr && work.runs->filters == 3;
  const Shape* best = nullptr;
  double bestCost = 0;
  const double serial = Cost(kR, *work.runs, channels) + Cost(kS, *work.runs, channels) +
                        channels * Cost(kXa, *work.runs, channels);
  for (const Shape& shape : kShapes) {
    if (shape.stereo != stereo || (shape.splitLarge && !five)) continue;
    const int groups = GroupsOf(shape);
    if (groups > threads) continue;
    double worst = 0;
    for (int g = 0; g < groups; ++g) {
      double sum = 0;
      for (int m = 0; m < 4 && shape.groups[g][m] != kNone; ++m)
        sum += Cost(static_cast<Token>(shape.groups[g][m]), *work.runs, channels);
      worst = std::max(worst, sum);
    }
    // More threads only for a clear gain.
    if (best == nullptr || worst < bestCost * 0.95) {
      best = &shape;
      bestCost = worst;
    }
  }
  if (best == nullptr || bestCost > serial * 0.8) return -1;
  return static_cast<int>(best - kShapes);
}

void FrameSplitter::BuildPlan(const Work& work, int shape, Plan* plan) {
  const bool stereo = work.py != nullptr;
  const bool five = work.runs->filtersSmall != nullptr && work.runs->filters == 3;
  const Shape* best = &kShapes[shape];
  // Stages: the residuals first, the stage piece last (the residuals wait
  // for it to free a slot), the filters between in the order met.
  Plan p;
  int indexOf[kTokens];
  std::fill(std::begin(indexOf), std::end(indexOf), -1);
  const int groups = GroupsOf(*best);
  indexOf[kR] = p.stageCount++;
  p.stages[indexOf[kR]].kind = Kind::Residuals;
  for (int g = 0; g < groups; ++g) {
    for (int m = 0; m < 4 && best->groups[g][m] != kNone; ++m) {
      const Token t = static_cast<Token>(best->groups[g][m]);
      if (t == kR || t == kS) continue;
      Stage& s = p.stages[indexOf[t] = p.stageCount++];
      s.kind = Kind::Filters;
      s.second = t == kYa || t == kYs || t == kYl;
      s.filters = t == kXa || t == kYa   ? work.runs->filtersAll
                  : t == kXs || t == kYs ? work.runs->filtersSmall
                                         : work.runs->filtersLarge;
    }
  }
  for (int g = 0; g < groups; ++g) {
    for (int m = 0; m < 4 && best->groups[g][m] != kNone; ++m) {
      const Token t = static_cast<Token>(best->groups[g][m]);
      if (t == kXa || t == kYa || t == kXs || t == kYs) p.stages[indexOf[t]].deps[0] = indexOf[kR];
      if (t == kXl) p.stages[indexOf[t]].deps[0] = indexOf[kXs];
      if (t == kYl) p.stages[indexOf[t]].deps[0] = indexOf[kYs];
    }
  }
  indexOf[kS] = p.stageCount++;
  Stage& stage = p.stages[indexOf[kS]];
  stage.kind = Kind::Stage;
  stage.deps[0] = five && indexOf[kXl] >= 0 ? indexOf[kXl] : indexOf[kXa];
  if (stereo) stage.deps[1] = five && indexOf[kYl] >= 0 ? indexOf[kYl] : indexOf[kYa];
  for (int g = 0; g < groups; ++g) {
    Group& group = p.groups[p.groupCount++];
    for (int m = 0; m < 4 && best->groups[g][m] != kNone; ++m) {
      const Token t = static_cast<Token>(best->groups[g][m]);
      Member& member = group.members[group.count++];
      member.stage = indexOf[t];
      member.lag = (g == 0 && t == kS) ? kStageLag : 0;
      group.lag = std::max(group.lag, member.lag);
    }
  }
  *plan = p;
}

bool FrameSplitter::EnsureHelpers(int count) {
  while (static_cast<int>(helpers_.size()) < count) {
    try {
      auto helper = std::make_unique<Helper>();
      const int index = static_cast<int>(helpers_.size());
      Helper* h = helper.get();
      helpers_.push_back(std::move(helper));
      try {
        h->thread = PooledThread([this, h, index] { HelperLoop(*h, index); });
      } catch (...) {
        helpers_.pop_back();
        throw;
      }
    } catch (...) {
      // No more threads to be had: split over the ones there are.
      return false;
    }
  }
  return true;
}

void FrameSplitter::HelperLoop(Helper& self, int index) {
  int32_t seen = 0;
  for (;;) {
    for (;;) {
      const int32_t now = self.go.value.load(std::memory_order_acquire);
      if (now != seen) {
        seen = now;
        break;
      }
      self.go.value.wait(now, std::memory_order_acquire);
    }
    if (stopping_) return;
    RunGroup(plan_.groups[index + 1]);
    finished_.value.fetch_add(1, std::memory_order_acq_rel);
    finished_.value.notify_all();
  }
}

bool FrameSplitter::ShouldReplan(int32_t chunk) {
  if (work_.helpers == nullptr) return false;
  const int now = work_.helpers->load(std::memory_order_relaxed);
  if (now == seenHelpers_) return false;
  seenHelpers_ = now;
  // Only for a different placing, and with enough left to win it back.
  if (chunks_ - chunk < 2 * (kMinBlocks / kChunkBlocks)) return false;
  return ChooseShape(work_, 1 + std::max(0, now)) != shape_;
}

void FrameSplitter::RunGroup(const Group& group) {
  bool over[4] = {};
  int running = group.count;
  for (int32_t t = 0; running > 0; ++t) {
    for (int m = 0; m < group.count; ++m) {
      const int32_t chunk = t - group.members[m].lag;
      if (over[m] || chunk < 0) continue;
      if (!RunChunk(group.members[m].stage, chunk)) {
        over[m] = true;
        --running;
      }
    }
  }
}

bool FrameSplitter::RunChunk(int index, int32_t chunk) {
  const Stage& stage = plan_.stages[index];
  if (stage.kind == Kind::Residuals) {
    // The residuals decide where the stretch ends; the others learn it from
    // their inputs, which then count as complete.
    if (chunk >= chunks_ || abort_.load(std::memory_order_relaxed) || ShouldReplan(chunk)) {
      end_.store(chunk, std::memory_order_relaxed);
      Publish(done_[index].value, INT32_MAX);
      return false;
    }
    // The slot must have been through the last stage.
    if (chunk >= kSlots) WaitFor(done_[plan_.stageCount - 1].value, chunk - kSlots + 1);
  } else {
    for (int dep : stage.deps)
      if (dep >= 0) WaitFor(done_[dep].value, chunk + 1);
    if (chunk >= end_.load(std::memory_order_acquire)) {
      Publish(done_[index].value, INT32_MAX);
      return false;
    }
  }
  const int32_t n = std::min(kChunkBlocks, blocks_ - chunk * kChunkBlocks);
  Slot& slot = slots_[static_cast<size_t>(chunk % kSlots)];
  if (!abort_.load(std::memory_order_relaxed)) {
    const Work& w = work_;
    switch (stage.kind) {
      case Kind::Residuals:
        if (w.py != nullptr) {
          w.runs->residualsStereo(*w.reader, *w.sx, *w.sy, slot.x, slot.y, n);
        } else {
          w.runs->residualsMono(*w.reader, *w.sx, slot.x, n);
        }
        break;
      case Kind::Filters:
        stage.filters(stage.second ? *w.py : *w.px, stage.second ? slot.y : slot.x, n);
        break;
      case Kind::Stage: {
        if (w.py != nullptr) {
          w.runs->stageStereo(*w.px, *w.py, slot.x, slot.y, n, *w.lastX);
        } else {
          w.runs->stageMono(*w.px, slot.x, n);
        }
        const int32_t took = w.emit(w.context, slot.x, w.py != nullptr ? slot.y : nullptr, n);
        emitted_ += took;
        // The rest of the stretch is of no use once the sink refuses blocks.
        if (took < n) abort_.store(true, std::memory_order_relaxed);
        break;
      }
    }
  }
  Publish(done_[index].value, chunk + 1);
  return true;
}

bool FrameSplitter::Decode(const Work& work, int32_t n, int32_t* processed, int32_t* emitted) {
  *processed = *emitted = 0;
  if (work.helpers == nullptr || work.runs == nullptr || work.runs->residualsMono == nullptr)
    return false;
  if (n < kMinBlocks) return false;
  const int wanted = work.helpers->load(std::memory_order_relaxed);
  if (wanted <= 0) return false;
  // Threads only for the pieces of the placing chosen, and the placing
  // again if fewer could be had.
  int shape = ChooseShape(work, 1 + std::min(wanted, kMaxGroups - 1));
  if (shape < 0) return false;
  if (!EnsureHelpers(GroupsOf(kShapes[shape]) - 1)) {
    shape = ChooseShape(work, 1 + static_cast<int>(helpers_.size()));
    if (shape < 0) return false;
  }
  if (!slots_) {
    slots_.reset(new (std::nothrow) Slot[kSlots]);
    if (!slots_) return false;
  }

  BuildPlan(work, shape, &plan_);
  shape_ = shape;
  seenHelpers_ = wanted;
  work_ = work;
  blocks_ = n;
  chunks_ = (n + kChunkBlocks - 1) / kChunkBlocks;
  emitted_ = 0;
  abort_.store(false, std::memory_order_relaxed);
  end_.store(chunks_, std::memory_order_relaxed);
  for (auto& d : done_) d.value.store(0, std::memory_order_relaxed);
  finished_.value.store(0, std::memory_order_relaxed);
  const int used = plan_.groupCount - 1;
  for (int h = 0; h < used; ++h) {
    helpers_[static_cast<size_t>(h)]->go.value.fetch_add(1, std::memory_order_release);
    helpers_[static_cast<size_t>(h)]->go.value.notify_all();
  }
  RunGroup(plan_.groups[0]);
  WaitFor(finished_.value, used);
  *processed = std::min(n, end_.load(std::memory_order_relaxed) * kChunkBlocks);
  *emitted = emitted_;
  return true;
}

}  // namespace ape
