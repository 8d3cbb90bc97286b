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
// and exports the table PredictionRunsFor picks from. The front end decodes
// the residuals before and assembles the samples after.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "decoder/container/CpuFeatures.h"
#include "decoder/current/AdaptiveFilter.h"
#include "decoder/current/Predictor.h"

namespace ape {

// n blocks: residuals in, channel values out. Mono runs (also the first
// channel of pseudo-stereo frames, and each channel of stereo streams before
// 3950, whose channels do not meet) take x only with cross 0. Stereo runs
// (3950 on) take both, in block order: Y from its residual and the previous
// block's X (lastX, updated), then X from its residual and that Y.
struct PredictionRuns {
  void (*mono)(ChannelPredictor& x, const int32_t* rx, int32_t* outX, int32_t n);
  void (*stereo)(ChannelPredictor& x, ChannelPredictor& y, const int32_t* rx, const int32_t* ry,
                 int32_t* outX, int32_t* outY, int32_t n, int32_t& lastX);
  CpuLevel level;
};

// The runs for a stream (null entries for a level the version refuses). The
// instruction set is the best one up to `cpu` that the processor offers.
PredictionRuns PredictionRunsFor(CpuLevel cpu, int32_t version, int32_t level);

namespace pipeline {

// The tables each instruction set's translation unit defines.
PredictionRuns RunsScalar(int32_t version, int32_t level);
PredictionRuns RunsSse2(int32_t version, int32_t level);
PredictionRuns RunsAvx2(int32_t version, int32_t level);

template <class K, int32_t Taps, int32_t Shift, bool ByMagnitude>
inline int32_t Filter(FilterState& s, int32_t r) {
  return FilterStep<ByMagnitude>(
      s, Taps, Shift, r, [](const int16_t* x, int16_t* c, const int16_t* a, int32_t direction) {
        return K::template DotAndAdapt<Taps>(x, c, a, direction);
      });
}

// One channel's chain for a run: filters applied smallest first, then the
// short predictor. ByMagnitude is the adaptation rule of levels 2000 to
// 4000 (from version 3980); level 5000 always adapts by magnitude.
template <class K, class Predictor, int32_t Level, bool ByMagnitude>
struct Chain {
  static constexpr int32_t kFilters = Level == 5000 ? 3 : (Level == 4000 ? 2 : (Level > 1000));
  FilterState f1, f2, f3;
  std::remove_reference_t<decltype(std::declval<Predictor&>().Stage())> stage;

  explicit Chain(ChannelPredictor& p) : stage(static_cast<Predictor&>(p).Stage()) {
    auto& q = static_cast<Predictor&>(p);
    if constexpr (kFilters >= 1) f1 = q.MutableFilter(1)->State();
    if constexpr (kFilters >= 2) f2 = q.MutableFilter(2)->State();
    if constexpr (kFilters >= 3) f3 = q.MutableFilter(3)->State();
  }
  void Store(ChannelPredictor& p) {
    auto& q = static_cast<Predictor&>(p);
    q.Stage() = stage;
    if constexpr (kFilters >= 1) q.MutableFilter(1)->State() = f1;
    if constexpr (kFilters >= 2) q.MutableFilter(2)->State() = f2;
    if constexpr (kFilters >= 3) q.MutableFilter(3)->State() = f3;
  }

  int32_t Filters(int32_t r) {
    if constexpr (Level == 2000) {
      r = Filter<K, 16, 11, ByMagnitude>(f1, r);
    } else if constexpr (Level == 3000) {
      r = Filter<K, 64, 11, ByMagnitude>(f1, r);
    } else if constexpr (Level == 4000) {
      r = Filter<K, 32, 10, ByMagnitude>(f2, r);
      r = Filter<K, 256, 13, ByMagnitude>(f1, r);
    } else if constexpr (Level == 5000) {
      r = Filter<K, 16, 11, true>(f3, r);
      r = Filter<K, 256, 13, true>(f2, r);
      r = Filter<K, 1280, 15, true>(f1, r);
    }
    return r;
  }
};

template <class K, class Predictor, int32_t Level, bool ByMagnitude>
void MonoRun(ChannelPredictor& px, const int32_t* rx, int32_t* outX, int32_t n) {
  Chain<K, Predictor, Level, ByMagnitude> x(px);
  for (int32_t i = 0; i < n; ++i) {
    const int32_t r = x.Filters(rx[i]);
    if constexpr (std::is_same_v<Predictor, Predictor3930>) {
      outX[i] = StageStep(x.stage, r);
    } else {
      outX[i] = StageStep(x.stage, r, 0);
    }
  }
  x.Store(px);
}

template <class K, int32_t Level, bool ByMagnitude>
void StereoRun(ChannelPredictor& px, ChannelPredictor& py, const int32_t* rx, const int32_t* ry,
               int32_t* outX, int32_t* outY, int32_t n, int32_t& lastX) {
  Chain<K, Predictor3950, Level, ByMagnitude> x(px);
  Chain<K, Predictor3950, Level, ByMagnitude> y(py);
  int32_t last = lastX;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t vy = StageStep(y.stage, y.Filters(ry[i]), last);
    const int32_t vx = StageStep(x.stage, x.Filters(rx[i]), vy);
    outY[i] = vy;
    outX[i] = vx;
    last = vx;
  }
  lastX = last;
  x.Store(px);
  y.Store(py);
}

template <class K, int32_t Level>
PredictionRuns RunsForLevel(int32_t version) {
  PredictionRuns runs{nullptr, nullptr, K::kLevel};
  if (version < 3950) {
    if constexpr (Level != 5000) runs.mono = &MonoRun<K, Predictor3930, Level, false>;
  } else if (version < 3980 && Level != 5000) {
    runs.mono = &MonoRun<K, Predictor3950, Level, false>;
    runs.stereo = &StereoRun<K, Level, false>;
  } else {
    runs.mono = &MonoRun<K, Predictor3950, Level, true>;
    runs.stereo = &StereoRun<K, Level, true>;
  }
  return runs;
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
    default:
      return {nullptr, nullptr, K::kLevel};
  }
}

}  // namespace pipeline
}  // namespace ape
