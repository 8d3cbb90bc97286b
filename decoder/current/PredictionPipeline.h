// The prediction chain of a run of blocks with everything fixed at compile
// time: the filters of the compression level (tap counts, shifts, adaptation
// rule), the predictor family and the fused kernel of one instruction set.
// The per-value steps are the ones the predictor and filter classes use
// (FilterStep, StageStep); here they run inline with the state copied into
// locals for the run, so a block costs no call, no virtual dispatch and no
// tap-count loop bounds.
//
// Each instruction set's translation unit (PipelineScalar.cpp,
// PipelineSse2.cpp, PipelineAvx2.cpp, PipelineAvx512.cpp) includes this with its kernel policy
// and exports the table PredictionRunsFor picks from. The front end chooses
// the runs once per stream and assembles the samples after each run.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <type_traits>

#include "decoder/base/FormatRules.h"
#include "decoder/container/CpuFeatures.h"
#include "decoder/current/AdaptiveFilter.h"
#include "decoder/current/Predictor.h"
#include "decoder/current/RangeReader.h"

namespace ape {

// The runs of one stream: n blocks, channel values out.
//
// decodeMono and decodeStereo read the residuals themselves, in the order of
// the stream, in the same loop as the prediction: the range decoder's chain
// of divisions and the filters' chain of products then overlap. Mono runs
// (also the first channel of pseudo-stereo frames) take x only, with cross
// 0. Stereo runs from 3950 take Y's residual first, Y from it and the
// previous block's X (lastX, updated), then X from its residual and that Y;
// before 3950 X comes first and the channels do not meet.
//
// mono and stereo are the prediction alone, on residuals already decoded
// (stereo from 3950 only), for tests and benchmarks of that stage.
struct PredictionRuns {
  void (*decodeMono)(RangeReader& reader, ResidualState& sx, ChannelPredictor& x, int32_t* outX,
                     int32_t n) = nullptr;
  void (*decodeStereo)(RangeReader& reader, ResidualState& sx, ResidualState& sy,
                       ChannelPredictor& x, ChannelPredictor& y, int32_t* outX, int32_t* outY,
                       int32_t n, int32_t& lastX) = nullptr;
  void (*mono)(ChannelPredictor& x, const int32_t* rx, int32_t* outX, int32_t n) = nullptr;
  void (*stereo)(ChannelPredictor& x, ChannelPredictor& y, const int32_t* rx, const int32_t* ry,
                 int32_t* outX, int32_t* outY, int32_t n, int32_t& lastX) = nullptr;
  CpuLevel level = CpuLevel::Scalar;
};

// The runs for a stream (null entries for a level the version refuses). The
// instruction set is the best one up to `cpu` that the processor offers.
PredictionRuns PredictionRunsFor(CpuLevel cpu, int32_t version, int32_t level);

namespace pipeline {

// The tables each instruction set's translation unit defines.
PredictionRuns RunsScalar(int32_t version, int32_t level);
PredictionRuns RunsSse2(int32_t version, int32_t level);
PredictionRuns RunsAvx2(int32_t version, int32_t level);
PredictionRuns RunsAvx512(int32_t version, int32_t level);

// Whether a kernel policy keeps the coefficients of a filter of this length
// in registers over a run (K::kHolds, K::Held, K::ProductHeld).
template <class K, int32_t Taps>
constexpr bool HoldsCoefficients() {
  if constexpr (requires { K::template kHolds<Taps>; }) {
    return K::template kHolds<Taps>;
  } else {
    return false;
  }
}
struct NothingHeld {
  explicit NothingHeld(const int16_t*) {}
  void Store(int16_t*) const {}
};
template <class K, int32_t Taps, bool = HoldsCoefficients<K, Taps>()>
struct HeldFor {
  using Type = NothingHeld;
};
template <class K, int32_t Taps>
struct HeldFor<K, Taps, true> {
  using Type = typename K::template Held<Taps>;
};

// A filter of the level stepped through the shared FilterStep with the
// kernel of the instruction set.
template <class K, int32_t Taps, int32_t Shift, bool ByMagnitude>
class FilterFor {
 public:
  static constexpr int32_t kTaps = Taps;
  static constexpr int32_t kShift = Shift;
  static constexpr bool kByMagnitude = ByMagnitude;
  static constexpr bool kHeld = HoldsCoefficients<K, Taps>();
  explicit FilterFor(const FilterState& s)
      : coefficients_(s.coefficients),
        cursor_(s.cursor),
        averageMagnitude_(s.averageMagnitude),
        held_(s.coefficients) {}
  void Store(FilterState& s) const {
    held_.Store(coefficients_);
    s = State();
  }
  // r < 0 adds the steps, r > 0 subtracts them; the kernel branches on the
  // direction or puts it in its lanes.
  [[gnu::always_inline]] typename K::Partial Product(int32_t r) {
    const int16_t* x = cursor_;
    const int16_t* input = x - Taps;
    const int16_t* steps = x + FilterStride(Taps) - Taps;
    const int32_t direction = static_cast<int32_t>(r < 0) - static_cast<int32_t>(r > 0);
    if constexpr (kHeld) {
      return K::template ProductHeld<Taps>(input, held_, steps, direction);
    } else {
      return K::template Product<Taps>(input, coefficients_, steps, direction);
    }
  }
  template <bool CheckRoll = true>
  [[gnu::always_inline]] int32_t Finish(int32_t r, int32_t sum) {
    FilterState s = State();
    const int32_t out = FilterFinish<ByMagnitude, CheckRoll>(s, Taps, Shift, r, sum);
    cursor_ = s.cursor;
    averageMagnitude_ = s.averageMagnitude;
    return out;
  }
  [[gnu::always_inline]] int32_t Step(int32_t r) { return Finish(r, K::Reduce(Product(r))); }
  // Segments: steps without the roll check, at most Room() of them, then
  // RollIfDue.
  [[gnu::always_inline]] int32_t StepInSegment(int32_t r) {
    return Finish<false>(r, K::Reduce(Product(r)));
  }
  int32_t Room() const { return FilterRoom(State(), Taps); }
  void RollIfDue() {
    FilterState s = State();
    RollFilterIfDue(s, Taps);
    cursor_ = s.cursor;
  }

  // The windows follow the coefficients in one allocation (AdaptiveFilter),
  // so their start need not take a register of its own.
  FilterState State() const {
    return {coefficients_, coefficients_ + Taps, cursor_, averageMagnitude_};
  }
  // Takes back what a step on State() moved.
  void Adopt(const FilterState& s) {
    cursor_ = s.cursor;
    averageMagnitude_ = s.averageMagnitude;
  }

 private:
  int16_t* coefficients_;
  int16_t* cursor_;
  int32_t averageMagnitude_;
  typename HeldFor<K, Taps>::Type held_;
};

// The same filter of both channels, one step each, their sums reduced
// together (half the reduction work of two separate steps).
// A kernel policy may finish both in its vector registers (FinishPair, for
// the adaptation by magnitude).
template <class F, class K>
[[gnu::always_inline]] inline void PairStepInSegment(F& fy, F& fx, int32_t& ry, int32_t& rx) {
  const auto py = fy.Product(ry);
  const auto px = fx.Product(rx);
  if constexpr (F::kByMagnitude && requires { K::kFinishesPairs; }) {
    FilterState y = fy.State();
    FilterState x = fx.State();
    K::template FinishPair<F::kTaps, F::kShift>(y, x, py, px, ry, rx);
    fy.Adopt(y);
    fx.Adopt(x);
  } else {
    int32_t sy, sx;
    K::Reduce2(py, px, sy, sx);
    ry = fy.template Finish<false>(ry, sy);
    rx = fx.template Finish<false>(rx, sx);
  }
}

// The short predictor of 3950 on: the kernel policy's vector form when it
// has one, else the scalar steps.
template <class K>
struct Stage3950Of {
  using Type = StageRunner3950;
};
template <class K>
requires requires { typename K::Stage3950; }
struct Stage3950Of<K> {
  using Type = typename K::Stage3950;
};

// One channel's chain for a run: filters applied smallest first, then the
// short predictor. ByMagnitude is the adaptation rule of levels 2000 to
// 4000 (from version 3980); level 5000 always adapts by magnitude.
// No filter (level 1000, and the unused slots).
struct NoFilter {
  explicit NoFilter(const FilterState&) {}
  void Store(FilterState&) const {}
  int32_t Step(int32_t r) const { return r; }
  int32_t StepInSegment(int32_t r) const { return r; }
  int32_t Room() const { return INT32_MAX; }
  void RollIfDue() {}
};

// Filter I of a level (from the format's table), or none.
template <class K, int32_t Level, int I, bool ByMagnitude,
          bool Present = (I < FiltersOf(Level).count)>
struct FilterSlot {
  using Type = NoFilter;
};
template <class K, int32_t Level, int I, bool ByMagnitude>
struct FilterSlot<K, Level, I, ByMagnitude, true> {
  using Type = FilterFor<K, FiltersOf(Level).filters[I].order, FiltersOf(Level).filters[I].shift,
                         ByMagnitude || FilterAdaptationVersion(Level, 0) >= 3980>;
};

template <class K, int32_t Level, bool ByMagnitude>
struct LevelFilters {
  using F1 = typename FilterSlot<K, Level, 0, ByMagnitude>::Type;
  using F2 = typename FilterSlot<K, Level, 1, ByMagnitude>::Type;
  using F3 = typename FilterSlot<K, Level, 2, ByMagnitude>::Type;
};

template <class K, class Predictor, int32_t Level, bool ByMagnitude>
struct Chain {
  using Kernel = K;
  using Stage = std::conditional_t<std::is_same_v<Predictor, Predictor3930>, StageRunner3930,
                                   typename Stage3950Of<K>::Type>;
  using Filters = LevelFilters<K, Level, ByMagnitude>;
  static constexpr bool kHas1 = !std::is_same_v<typename Filters::F1, NoFilter>;
  static constexpr bool kHas2 = !std::is_same_v<typename Filters::F2, NoFilter>;
  static constexpr bool kHas3 = !std::is_same_v<typename Filters::F3, NoFilter>;

  typename Filters::F1 f1;
  typename Filters::F2 f2;
  typename Filters::F3 f3;
  Stage stage;

  explicit Chain(ChannelPredictor& p)
      : f1(StateOf(p, 1, kHas1)),
        f2(StateOf(p, 2, kHas2)),
        f3(StateOf(p, 3, kHas3)),
        stage(static_cast<Predictor&>(p).Stage()) {}

  void Store(ChannelPredictor& p) {
    auto& q = static_cast<Predictor&>(p);
    stage.Store(q.Stage());
    if constexpr (kHas1) f1.Store(q.MutableFilter(1)->State());
    if constexpr (kHas2) f2.Store(q.MutableFilter(2)->State());
    if constexpr (kHas3) f3.Store(q.MutableFilter(3)->State());
  }

  // Smallest filter first.
  [[gnu::always_inline]] int32_t Step(int32_t r, int32_t cross) {
    return stage.Step(f1.Step(f2.Step(f3.Step(r))), cross);
  }
  [[gnu::always_inline]] int32_t StepInSegment(int32_t r, int32_t cross) {
    return stage.Step(f1.StepInSegment(f2.StepInSegment(f3.StepInSegment(r))), cross);
  }
  // Every filter of a chain moves one entry a step; the windows roll between
  // segments.
  int32_t Room() const { return std::min({f1.Room(), f2.Room(), f3.Room()}); }
  void RollIfDue() {
    f1.RollIfDue();
    f2.RollIfDue();
    f3.RollIfDue();
  }

 private:
  static FilterState StateOf(ChannelPredictor& p, int index, bool present) {
    return present ? static_cast<Predictor&>(p).MutableFilter(index)->State() : FilterState{};
  }
};

template <class K, class Predictor, int32_t Level, bool ByMagnitude>
void MonoRun(ChannelPredictor& px, const int32_t* rx, int32_t* outX, int32_t n) {
  Chain<K, Predictor, Level, ByMagnitude> x(px);
  for (int32_t i = 0; i < n; ++i) outX[i] = x.Step(rx[i], 0);
  x.Store(px);
}

// One block of a stereo run from 3950, inside a segment: each filter of Y
// beside the same one of X, smallest first, then Y's short predictor from
// the previous X and X's from this Y. Returns Y; X through rx. at(p) runs
// other work at place p among the steps: 0 before the filters and k after
// the k-th filter applied (the places past the last filter come before the
// short predictors).
template <class C, class At>
[[gnu::always_inline]] inline int32_t StereoBlockWith(C& x, C& y, int32_t ry, int32_t& rx,
                                                      int32_t lastX, At at) {
  using K = typename C::Kernel;
  int place = 0;
  at(place);
  if constexpr (C::kHas3) {
    PairStepInSegment<decltype(y.f3), K>(y.f3, x.f3, ry, rx);
    at(++place);
  }
  if constexpr (C::kHas2) {
    PairStepInSegment<decltype(y.f2), K>(y.f2, x.f2, ry, rx);
    at(++place);
  }
  if constexpr (C::kHas1) {
    PairStepInSegment<decltype(y.f1), K>(y.f1, x.f1, ry, rx);
    at(++place);
  }
  while (place < 3) at(++place);
  const int32_t vy = y.stage.Step(ry, lastX);
  rx = x.stage.Step(rx, vy);
  return vy;
}

// StereoBlockWith with nothing put between the steps.
template <class C>
[[gnu::always_inline]] inline int32_t StereoBlock(C& x, C& y, int32_t ry, int32_t& rx,
                                                  int32_t lastX) {
  return StereoBlockWith(x, y, ry, rx, lastX, [](int) __attribute__((always_inline)){});
}

// Where a stereo run from 3950 reads the next block's residuals, Y's and
// X's, among the steps of this block (places of StereoBlockWith). Spread
// over the filters, the range decoder's chain of steps finds room beside
// theirs in the processor's window of work in flight (measured: level 4000
// decodes 10 % faster reading Y after the 32 taps and X after the 256,
// levels 3000 and 5000 some 3 to 6 % faster reading X after the first
// filter; levels 1000 and 2000 read both first).
struct ReadPlaces {
  int y;
  int x;
};
constexpr ReadPlaces ReadPlacesOf(int32_t level) {
  switch (level) {
    case 3000:
    case 5000:
      return {0, 1};
    case 4000:
      return {1, 2};
    default:
      return {0, 0};
  }
}

template <class K, int32_t Level, bool ByMagnitude>
void StereoRun(ChannelPredictor& px, ChannelPredictor& py, const int32_t* rx, const int32_t* ry,
               int32_t* outX, int32_t* outY, int32_t n, int32_t& lastX) {
  Chain<K, Predictor3950, Level, ByMagnitude> x(px);
  Chain<K, Predictor3950, Level, ByMagnitude> y(py);
  int32_t last = lastX;
  for (int32_t i = 0; i < n;) {
    const int32_t stop = i + std::min({n - i, x.Room(), y.Room()});
    for (; i < stop; ++i) {
      int32_t vx = rx[i];
      outY[i] = StereoBlock(x, y, ry[i], vx, last);
      outX[i] = vx;
      last = vx;
    }
    x.RollIfDue();
    y.RollIfDue();
  }
  lastX = last;
  x.Store(px);
  y.Store(py);
}

template <class K, RangeModel Model, class Predictor, int32_t Level, bool ByMagnitude>
void DecodeMonoRun(RangeReader& reader, ResidualState& sx, ChannelPredictor& px, int32_t* outX,
                   int32_t n) {
  Chain<K, Predictor, Level, ByMagnitude> x(px);
  RangeReader::Coder c = reader.BeginValues();
  ResidualState s = sx;
  // The next residual is read before this one is predicted, as in
  // DecodeStereoRun.
  int32_t next = n > 0 ? reader.DecodeWith<Model, K>(c, s) : 0;
  for (int32_t i = 0; i < n;) {
    const int32_t stop = i + std::min(n - i, x.Room());
    for (; i < stop; ++i) {
      const int32_t r = next;
      if (i + 1 < n) [[likely]] {
        next = reader.DecodeWith<Model, K>(c, s);
      }
      outX[i] = x.StepInSegment(r, 0);
    }
    x.RollIfDue();
  }
  sx = s;
  reader.EndValues(c);
  x.Store(px);
}

template <class K, RangeModel Model, int32_t Level, bool ByMagnitude>
void DecodeStereoRun(RangeReader& reader, ResidualState& sx, ResidualState& sy,
                     ChannelPredictor& px, ChannelPredictor& py, int32_t* outX, int32_t* outY,
                     int32_t n, int32_t& lastX) {
  Chain<K, Predictor3950, Level, ByMagnitude> x(px);
  Chain<K, Predictor3950, Level, ByMagnitude> y(py);
  RangeReader::Coder c = reader.BeginValues();
  ResidualState a = sx;
  ResidualState b = sy;
  int32_t last = lastX;
  // The residuals of block i + 1 are read while block i is predicted, at
  // the level's places among its filter steps (ReadPlacesOf): the range
  // decoder's chain of divisions then runs on beside the filters' chains.
  constexpr ReadPlaces kPlaces = ReadPlacesOf(Level);
  static_assert(kPlaces.y <= kPlaces.x, "Y's residual comes first in the stream");
  int32_t nextY = 0;
  int32_t nextX = 0;
  if (n > 0) {
    nextY = reader.DecodeWith<Model, K>(c, b);
    nextX = reader.DecodeWith<Model, K>(c, a);
  }
  for (int32_t i = 0; i < n;) {
    // Up to the next roll of either channel's windows.
    const int32_t stop = i + std::min({n - i, x.Room(), y.Room()});
    for (; i < stop; ++i) {
      const int32_t ry = nextY;
      int32_t vx = nextX;
      const bool more = i + 1 < n;
      outY[i] = StereoBlockWith(
          x, y, ry, vx, last, [&](int place) __attribute__((always_inline)) {
            if (place == kPlaces.y && more) [[likely]] {
              nextY = reader.DecodeWith<Model, K>(c, b);
            }
            if (place == kPlaces.x && more) [[likely]] {
              nextX = reader.DecodeWith<Model, K>(c, a);
            }
          });
      outX[i] = vx;
      last = vx;
    }
    x.RollIfDue();
    y.RollIfDue();
  }
  lastX = last;
  sx = a;
  sy = b;
  reader.EndValues(c);
  x.Store(px);
  y.Store(py);
}

template <class K, RangeModel Model, int32_t Level>
void DecodeStereoRun3930(RangeReader& reader, ResidualState& sx, ResidualState& sy,
                         ChannelPredictor& px, ChannelPredictor& py, int32_t* outX, int32_t* outY,
                         int32_t n, int32_t&) {
  Chain<K, Predictor3930, Level, false> x(px);
  Chain<K, Predictor3930, Level, false> y(py);
  RangeReader::Coder c = reader.BeginValues();
  ResidualState a = sx;
  ResidualState b = sy;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t rx = reader.DecodeWith<Model, K>(c, a);
    const int32_t ry = reader.DecodeWith<Model, K>(c, b);
    outX[i] = x.Step(rx, 0);
    outY[i] = y.Step(ry, 0);
  }
  sx = a;
  sy = b;
  reader.EndValues(c);
  x.Store(px);
  y.Store(py);
}

// One version family of the 3950 predictors.
template <class K, RangeModel Model, int32_t Level, bool ByMagnitude>
PredictionRuns Runs3950() {
  PredictionRuns runs;
  runs.level = K::kLevel;
  runs.decodeMono = &DecodeMonoRun<K, Model, Predictor3950, Level, ByMagnitude>;
  runs.decodeStereo = &DecodeStereoRun<K, Model, Level, ByMagnitude>;
  runs.mono = &MonoRun<K, Predictor3950, Level, ByMagnitude>;
  runs.stereo = &StereoRun<K, Level, ByMagnitude>;
  return runs;
}

template <class K, int32_t Level>
PredictionRuns RunsForLevel(int32_t version) {
  if (version < 3950) {
    PredictionRuns runs;
    runs.level = K::kLevel;
    if constexpr (Level != 5000) {
      runs.decodeMono = &DecodeMonoRun<K, RangeModel::V3910, Predictor3930, Level, false>;
      runs.decodeStereo = &DecodeStereoRun3930<K, RangeModel::V3910, Level>;
      runs.mono = &MonoRun<K, Predictor3930, Level, false>;
    }
    return runs;
  }
  // Level 5000 adapts by magnitude whatever the version.
  if (version < 3980 && Level != 5000) return Runs3950<K, RangeModel::V3910, Level, false>();
  if (version < 3990) return Runs3950<K, RangeModel::V3910, Level, true>();
  return Runs3950<K, RangeModel::V3990, Level, true>();
}

template <class K>
PredictionRuns RunsFor(int32_t version, int32_t level) {
  switch (level) {
    case 1000:
      return RunsForLevel<K, 1000>(version);
    case 2000:
      return RunsForLevel<K, 2000>(version);
    case 3000:
      return RunsForLevel<K, 3000>(version);
    case 4000:
      return RunsForLevel<K, 4000>(version);
    case 5000:
      return RunsForLevel<K, 5000>(version);
    default: {
      PredictionRuns none;
      none.level = K::kLevel;
      return none;
    }
  }
}

}  // namespace pipeline
}  // namespace ape
