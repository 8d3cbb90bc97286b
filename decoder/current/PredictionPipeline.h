// The prediction chain of a run of blocks with everything fixed at compile
// time: the filters of the compression level (tap counts, shifts, adaptation
// rule), the predictor family and the fused kernel of one instruction set.
// The per-value steps are the ones the predictor and filter classes use
// (FilterStep, StageStep); here they run inline with the state copied into
// locals for the run, so a block costs no call, no virtual dispatch and no
// tap-count loop bounds.
//
// Each instruction set's translation unit (PipelineScalar.cpp,
// PipelineSse2.cpp, PipelineAvx2.cpp) includes this with its kernel policy
// and exports the table PredictionRunsFor picks from. The front end chooses
// the runs once per stream and assembles the samples after each run.
#pragma once

#include <cstdint>
#include <type_traits>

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

// A filter of the level stepped through the shared FilterStep with the
// kernel of the instruction set.
template <class K, int32_t Taps, int32_t Shift, bool ByMagnitude>
class FilterFor {
 public:
  explicit FilterFor(const FilterState& s)
      : coefficients_(s.coefficients), cursor_(s.cursor), averageMagnitude_(s.averageMagnitude) {}
  void Store(FilterState& s) const { s = State(); }
  [[gnu::always_inline]] typename K::Partial Product(int32_t r) {
    FilterState s = State();
    return FilterProduct(s, Taps, r,
                         [](const int16_t* x, int16_t* c, const int16_t* a, int32_t direction) {
                           return K::template Product<Taps>(x, c, a, direction);
                         });
  }
  [[gnu::always_inline]] int32_t Finish(int32_t r, int32_t sum) {
    FilterState s = State();
    const int32_t out = FilterFinish<ByMagnitude>(s, Taps, Shift, r, sum);
    cursor_ = s.cursor;
    averageMagnitude_ = s.averageMagnitude;
    return out;
  }
  [[gnu::always_inline]] int32_t Step(int32_t r) { return Finish(r, K::Reduce(Product(r))); }

 private:
  // The windows follow the coefficients in one allocation (AdaptiveFilter),
  // so their start need not take a register of its own.
  FilterState State() const {
    return {coefficients_, coefficients_ + Taps, cursor_, averageMagnitude_};
  }

  int16_t* coefficients_;
  int16_t* cursor_;
  int32_t averageMagnitude_;
};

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
};

template <class K, int32_t Level, bool ByMagnitude>
struct LevelFilters;
template <class K, bool B>
struct LevelFilters<K, 1000, B> {
  using F1 = NoFilter;
  using F2 = NoFilter;
  using F3 = NoFilter;
};
template <class K, bool B>
struct LevelFilters<K, 2000, B> {
  using F1 = FilterFor<K, 16, 11, B>;
  using F2 = NoFilter;
  using F3 = NoFilter;
};
template <class K, bool B>
struct LevelFilters<K, 3000, B> {
  using F1 = FilterFor<K, 64, 11, B>;
  using F2 = NoFilter;
  using F3 = NoFilter;
};
template <class K, bool B>
struct LevelFilters<K, 4000, B> {
  using F1 = FilterFor<K, 256, 13, B>;
  using F2 = FilterFor<K, 32, 10, B>;
  using F3 = NoFilter;
};
template <class K, bool B>
struct LevelFilters<K, 5000, B> {
  using F1 = FilterFor<K, 1280, 15, true>;
  using F2 = FilterFor<K, 256, 13, true>;
  using F3 = FilterFor<K, 16, 11, true>;
};

template <class K, class Predictor, int32_t Level, bool ByMagnitude>
struct Chain {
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

template <class K, int32_t Level, bool ByMagnitude>
void StereoRun(ChannelPredictor& px, ChannelPredictor& py, const int32_t* rx, const int32_t* ry,
               int32_t* outX, int32_t* outY, int32_t n, int32_t& lastX) {
  Chain<K, Predictor3950, Level, ByMagnitude> x(px);
  Chain<K, Predictor3950, Level, ByMagnitude> y(py);
  int32_t last = lastX;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t vy = y.Step(ry[i], last);
    const int32_t vx = x.Step(rx[i], vy);
    outY[i] = vy;
    outX[i] = vx;
    last = vx;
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
  for (int32_t i = 0; i < n; ++i) outX[i] = x.Step(reader.DecodeWith<Model, K>(c, s), 0);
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
  for (int32_t i = 0; i < n; ++i) {
    const int32_t ry = reader.DecodeWith<Model, K>(c, b);
    const int32_t rx = reader.DecodeWith<Model, K>(c, a);
    // Each channel's filters on their own: X's can run while Y's residual
    // is still being decoded, which pairing their reductions would prevent.
    const int32_t vy = y.Step(ry, last);
    const int32_t vx = x.Step(rx, vy);
    outY[i] = vy;
    outX[i] = vx;
    last = vx;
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
