// The pieces of a frame's decoding that can run on different threads: the
// residuals of a run of blocks (the range decoder, strictly serial), each
// channel's adaptive filters (they depend only on that channel's residuals
// and their own state), and the short predictor stage, which joins the
// channels. Each piece takes its part of the predictor state, steps it with
// the same per-value steps as the fused runs of PredictionPipeline.h, and
// stores only that part back, so that pieces of different channels or
// filters never touch the same state. FrameSplitter chains them over chunks
// of blocks; the front end decides when a frame is worth splitting.
//
// Each instruction set's translation unit (SplitScalar.cpp, SplitSse2.cpp,
// SplitAvx2.cpp, SplitAvx512.cpp) includes this with its kernel policy and exports its table.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "decoder/container/CpuFeatures.h"
#include "decoder/current/PredictionPipeline.h"

namespace ape {

struct SplitRuns {
  // n residuals in the order of the stream into rx (and ry): from 3950 Y's
  // before X's, before it X's first.
  void (*residualsMono)(RangeReader& reader, ResidualState& sx, int32_t* rx, int32_t n) = nullptr;
  void (*residualsStereo)(RangeReader& reader, ResidualState& sx, ResidualState& sy, int32_t* rx,
                          int32_t* ry, int32_t n) = nullptr;
  // One channel's filters, in place: all of them, or (level 5000) the two
  // small ones and the large one apart, in that order.
  void (*filtersAll)(ChannelPredictor& p, int32_t* v, int32_t n) = nullptr;
  void (*filtersSmall)(ChannelPredictor& p, int32_t* v, int32_t n) = nullptr;
  void (*filtersLarge)(ChannelPredictor& p, int32_t* v, int32_t n) = nullptr;
  // The short predictor on filtered values, in place: mono (cross 0), and
  // stereo (from 3950 Y from the previous X, X from this Y; lastX updated).
  void (*stageMono)(ChannelPredictor& px, int32_t* x, int32_t n) = nullptr;
  void (*stageStereo)(ChannelPredictor& px, ChannelPredictor& py, int32_t* x, int32_t* y, int32_t n,
                      int32_t& lastX) = nullptr;
  int32_t filters = 0;  // how many the level has (0 to 3)
  int32_t largestTaps = 0;
  int32_t totalTaps = 0;
  CpuLevel level = CpuLevel::Scalar;
};

// Null entries for a level the version refuses; the instruction set is the
// best one up to `cpu` that the processor offers.
SplitRuns SplitRunsFor(CpuLevel cpu, int32_t version, int32_t level);

namespace pipeline {

SplitRuns SplitScalar(int32_t version, int32_t level);
SplitRuns SplitSse2(int32_t version, int32_t level);
SplitRuns SplitAvx2(int32_t version, int32_t level);
SplitRuns SplitAvx512(int32_t version, int32_t level);

template <class C>
using F1Of = std::remove_reference_t<decltype(std::declval<C&>().f1)>;
template <class C>
using F2Of = std::remove_reference_t<decltype(std::declval<C&>().f2)>;
template <class C>
using F3Of = std::remove_reference_t<decltype(std::declval<C&>().f3)>;
template <class C>
using StageOf = std::remove_reference_t<decltype(std::declval<C&>().stage)>;

template <class F>
inline constexpr bool kIsFilter = !std::is_same_v<F, NoFilter>;

template <class F, class Predictor>
F LoadFilter(Predictor& q, int index) {
  if constexpr (kIsFilter<F>) {
    return F(q.MutableFilter(index)->State());
  } else {
    return F(FilterState{});
  }
}

template <class F, class Predictor>
void StoreFilter(const F& f, Predictor& q, int index) {
  if constexpr (kIsFilter<F>) f.Store(q.MutableFilter(index)->State());
}

template <class K, RangeModel Model>
void ResidualsMonoRun(RangeReader& reader, ResidualState& sx, int32_t* rx, int32_t n) {
  RangeReader::Coder c = reader.BeginValues();
  ResidualState s = sx;
  for (int32_t i = 0; i < n; ++i) rx[i] = reader.DecodeWith<Model, K>(c, s);
  sx = s;
  reader.EndValues(c);
}

template <class K, RangeModel Model, bool YFirst>
void ResidualsStereoRun(RangeReader& reader, ResidualState& sx, ResidualState& sy, int32_t* rx,
                        int32_t* ry, int32_t n) {
  RangeReader::Coder c = reader.BeginValues();
  ResidualState a = sx;
  ResidualState b = sy;
  for (int32_t i = 0; i < n; ++i) {
    if constexpr (YFirst) {
      ry[i] = reader.DecodeWith<Model, K>(c, b);
      rx[i] = reader.DecodeWith<Model, K>(c, a);
    } else {
      rx[i] = reader.DecodeWith<Model, K>(c, a);
      ry[i] = reader.DecodeWith<Model, K>(c, b);
    }
  }
  sx = a;
  sy = b;
  reader.EndValues(c);
}

// Parts: bit 0 the smallest filter (f3), bit 1 f2, bit 2 the largest (f1);
// applied smallest first, as in Chain::Step.
template <class K, class Predictor, int32_t Level, bool ByMagnitude, unsigned Parts>
void FilterPartsRun(ChannelPredictor& p, int32_t* v, int32_t n) {
  using C = Chain<K, Predictor, Level, ByMagnitude>;
  using G1 = std::conditional_t<(Parts & 4u) != 0, F1Of<C>, NoFilter>;
  using G2 = std::conditional_t<(Parts & 2u) != 0, F2Of<C>, NoFilter>;
  using G3 = std::conditional_t<(Parts & 1u) != 0, F3Of<C>, NoFilter>;
  auto& q = static_cast<Predictor&>(p);
  G1 f1 = LoadFilter<G1>(q, 1);
  G2 f2 = LoadFilter<G2>(q, 2);
  G3 f3 = LoadFilter<G3>(q, 3);
  for (int32_t i = 0; i < n; ++i) v[i] = f1.Step(f2.Step(f3.Step(v[i])));
  StoreFilter(f1, q, 1);
  StoreFilter(f2, q, 2);
  StoreFilter(f3, q, 3);
}

template <class K, class Predictor, int32_t Level, bool ByMagnitude>
void StageMonoRun(ChannelPredictor& p, int32_t* x, int32_t n) {
  using S = StageOf<Chain<K, Predictor, Level, ByMagnitude>>;
  auto& q = static_cast<Predictor&>(p);
  S s(q.Stage());
  for (int32_t i = 0; i < n; ++i) x[i] = s.Step(x[i], 0);
  s.Store(q.Stage());
}

template <class K, class Predictor, int32_t Level, bool ByMagnitude>
void StageStereoRun(ChannelPredictor& px, ChannelPredictor& py, int32_t* x, int32_t* y, int32_t n,
                    int32_t& lastX) {
  using S = StageOf<Chain<K, Predictor, Level, ByMagnitude>>;
  auto& qx = static_cast<Predictor&>(px);
  auto& qy = static_cast<Predictor&>(py);
  S sx(qx.Stage());
  S sy(qy.Stage());
  if constexpr (std::is_same_v<Predictor, Predictor3950>) {
    int32_t last = lastX;
    for (int32_t i = 0; i < n; ++i) {
      const int32_t vy = sy.Step(y[i], last);
      const int32_t vx = sx.Step(x[i], vy);
      y[i] = vy;
      x[i] = vx;
      last = vx;
    }
    lastX = last;
  } else {
    for (int32_t i = 0; i < n; ++i) {
      x[i] = sx.Step(x[i], 0);
      y[i] = sy.Step(y[i], 0);
    }
  }
  sx.Store(qx.Stage());
  sy.Store(qy.Stage());
}

template <class K, RangeModel Model, class Predictor, int32_t Level, bool ByMagnitude>
SplitRuns SplitFamily() {
  using C = Chain<K, Predictor, Level, ByMagnitude>;
  SplitRuns runs;
  runs.level = K::kLevel;
  runs.residualsMono = &ResidualsMonoRun<K, Model>;
  runs.residualsStereo = &ResidualsStereoRun<K, Model, std::is_same_v<Predictor, Predictor3950>>;
  runs.filtersAll = &FilterPartsRun<K, Predictor, Level, ByMagnitude, 7u>;
  runs.filtersSmall = &FilterPartsRun<K, Predictor, Level, ByMagnitude, 3u>;
  runs.filtersLarge = &FilterPartsRun<K, Predictor, Level, ByMagnitude, 4u>;
  runs.stageMono = &StageMonoRun<K, Predictor, Level, ByMagnitude>;
  runs.stageStereo = &StageStereoRun<K, Predictor, Level, ByMagnitude>;
  runs.filters =
      int32_t{kIsFilter<F1Of<C>>} + int32_t{kIsFilter<F2Of<C>>} + int32_t{kIsFilter<F3Of<C>>};
  return runs;
}

template <class K, int32_t Level>
SplitRuns SplitForLevel(int32_t version) {
  // Taps of the level's filters, largest first, for the planning of threads.
  constexpr FilterSet kFilters = FiltersOf(Level);
  constexpr int32_t kLargest = kFilters.count > 0 ? kFilters.filters[0].order : 0;
  constexpr int32_t kTotal =
      kFilters.filters[0].order + kFilters.filters[1].order + kFilters.filters[2].order;
  SplitRuns runs;
  runs.level = K::kLevel;
  if (version < 3950) {
    if constexpr (Level != 5000) {
      runs = SplitFamily<K, RangeModel::V3910, Predictor3930, Level, false>();
    }
  } else if (version < 3980 && Level != 5000) {
    runs = SplitFamily<K, RangeModel::V3910, Predictor3950, Level, false>();
  } else if (version < 3990) {
    runs = SplitFamily<K, RangeModel::V3910, Predictor3950, Level, true>();
  } else {
    runs = SplitFamily<K, RangeModel::V3990, Predictor3950, Level, true>();
  }
  runs.largestTaps = kLargest;
  runs.totalTaps = kTotal;
  return runs;
}

template <class K>
SplitRuns SplitFor(int32_t version, int32_t level) {
  switch (level) {
    case 1000:
      return SplitForLevel<K, 1000>(version);
    case 2000:
      return SplitForLevel<K, 2000>(version);
    case 3000:
      return SplitForLevel<K, 3000>(version);
    case 4000:
      return SplitForLevel<K, 4000>(version);
    case 5000:
      return SplitForLevel<K, 5000>(version);
    default: {
      SplitRuns none;
      none.level = K::kLevel;
      return none;
    }
  }
}

}  // namespace pipeline
}  // namespace ape
