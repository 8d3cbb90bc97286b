// The two predictor families and the filter table by compression level.
#include "decoder/current/Predictor.h"

#include <new>

#include "decoder/container/WrapMath.h"

namespace ape {

namespace {

constexpr int32_t kWindow = 512;
constexpr int32_t kHistory = 8;

struct FilterSpec {
  int32_t order;
  int32_t shift;
};

// Filters of a level in order of creation, largest first (Reconstruct applies
// them in reverse). Level 5000 exists only from version 3950.
struct LevelFilters {
  int32_t count;
  FilterSpec filters[3];
};

bool FiltersForLevel(int32_t level, int32_t version, LevelFilters* out) {
  switch (level) {
    case 1000:
      *out = {0, {}};
      return true;
    case 2000:
      *out = {1, {{16, 11}}};
      return true;
    case 3000:
      *out = {1, {{64, 11}}};
      return true;
    case 4000:
      *out = {2, {{256, 13}, {32, 10}}};
      return true;
    case 5000:
      if (version < 3950) return false;
      *out = {3, {{1280, 15}, {256, 13}, {16, 11}}};
      return true;
    default:
      return false;
  }
}

// Level 5000 filters always adapt as version 3990 does, whatever the stream.
int32_t FilterVersion(int32_t level, int32_t version) { return level == 5000 ? 3990 : version; }

template <size_t N>
bool MakeFilters(int32_t level, int32_t version, std::unique_ptr<AdaptiveFilter> (&slots)[N],
                 ErrorCode* errorOut) {
  LevelFilters table;
  if (!FiltersForLevel(level, version, &table) || table.count > static_cast<int32_t>(N)) {
    *errorOut = ErrorCode::UnsupportedLevel;
    return false;
  }
  for (int32_t i = 0; i < table.count; ++i) {
    slots[i] = AdaptiveFilter::Create(table.filters[i].order, table.filters[i].shift,
                                      FilterVersion(level, version), errorOut);
    if (slots[i] == nullptr) return false;
  }
  return true;
}

// +1 for v >= 0, -1 below.
inline int32_t SignCountingZero(int32_t v) { return v < 0 ? -1 : 1; }
// -1 for v > 0, +1 for v < 0, 0 for 0.
inline int32_t NegatedSign(int32_t v) { return v > 0 ? -1 : (v < 0 ? 1 : 0); }
inline int32_t Decay31(int32_t v) { return Sar(MulWrap(v, 31), 5); }

}  // namespace

ErrorCode CheckPredictorLevel(int32_t level, int32_t version) {
  LevelFilters table;
  return FiltersForLevel(level, version, &table) ? ErrorCode::Ok : ErrorCode::UnsupportedLevel;
}

std::unique_ptr<ChannelPredictor> CreateChannelPredictor(int32_t level, int32_t version,
                                                         ErrorCode* errorOut) {
  if (version >= 3950) return Predictor3950::Create(level, version, errorOut);
  return Predictor3930::Create(level, version, errorOut);
}

// ---- Predictor3930 ----

std::unique_ptr<Predictor3930> Predictor3930::Create(int32_t level, int32_t version,
                                                     ErrorCode* errorOut) {
  ErrorCode ignored;
  if (errorOut == nullptr) errorOut = &ignored;
  *errorOut = ErrorCode::Ok;
  std::unique_ptr<Predictor3930> p(new (std::nothrow) Predictor3930());
  if (p == nullptr || !p->history_.Allocate(kWindow, kHistory)) {
    *errorOut = ErrorCode::OutOfMemory;
    return nullptr;
  }
  // This family has no level 5000, whatever the version it is asked for.
  std::unique_ptr<AdaptiveFilter> filters[2];
  if (level == 5000) {
    *errorOut = ErrorCode::UnsupportedLevel;
    return nullptr;
  }
  if (!MakeFilters(level, version, filters, errorOut)) return nullptr;
  p->filter1_ = std::move(filters[0]);
  p->filter2_ = std::move(filters[1]);
  p->Reset();
  return p;
}

int32_t Predictor3930::Reset() {
  if (filter1_) filter1_->Reset();
  if (filter2_) filter2_->Reset();
  history_.Reset();
  coefficients_[0] = 360;
  coefficients_[1] = 317;
  coefficients_[2] = -109;
  coefficients_[3] = 98;
  lastOutput_ = 0;
  return 0;
}

int32_t Predictor3930::Reconstruct(int32_t r, int32_t) {
  if (filter2_) r = filter2_->Reconstruct(r);
  if (filter1_) r = filter1_->Reconstruct(r);
  const int32_t x1 = history_[-1];
  const int32_t x2 = history_[-2];
  const int32_t x3 = history_[-3];
  const int32_t x4 = history_[-4];
  const int32_t taps[4] = {x1, SubWrap(x1, x2), SubWrap(x2, x3), SubWrap(x3, x4)};
  int32_t sum = 0;
  for (int i = 0; i < 4; ++i) sum = AddWrap(sum, MulWrap(coefficients_[i], taps[i]));
  const int32_t h = AddWrap(r, Sar(sum, 9));
  history_[0] = h;
  if (r > 0) {
    for (int i = 0; i < 4; ++i) {
      coefficients_[i] = AddWrap(coefficients_[i], SignCountingZero(taps[i]));
    }
  } else if (r < 0) {
    for (int i = 0; i < 4; ++i) {
      coefficients_[i] = SubWrap(coefficients_[i], SignCountingZero(taps[i]));
    }
  }
  const int32_t out = AddWrap(h, Decay31(lastOutput_));
  lastOutput_ = out;
  history_.Advance();
  return out;
}

// ---- Predictor3950 ----

std::unique_ptr<Predictor3950> Predictor3950::Create(int32_t level, int32_t version,
                                                     ErrorCode* errorOut) {
  ErrorCode ignored;
  if (errorOut == nullptr) errorOut = &ignored;
  *errorOut = ErrorCode::Ok;
  std::unique_ptr<Predictor3950> p(new (std::nothrow) Predictor3950());
  if (p == nullptr || !p->stageHistory_.Allocate(kWindow, kHistory) ||
      !p->crossHistory_.Allocate(kWindow, kHistory)) {
    *errorOut = ErrorCode::OutOfMemory;
    return nullptr;
  }
  std::unique_ptr<AdaptiveFilter> filters[3];
  if (!MakeFilters(level, version, filters, errorOut)) return nullptr;
  p->filter1_ = std::move(filters[0]);
  p->filter2_ = std::move(filters[1]);
  p->filter3_ = std::move(filters[2]);
  p->Reset();
  return p;
}

int32_t Predictor3950::Reset() {
  if (filter1_) filter1_->Reset();
  if (filter2_) filter2_->Reset();
  if (filter3_) filter3_->Reset();
  coefA_[0] = 360;
  coefA_[1] = 317;
  coefA_[2] = -109;
  coefA_[3] = 98;
  for (int32_t& c : coefB_) c = 0;
  stageHistory_.Reset();
  crossHistory_.Reset();
  lastOutput_ = 0;
  lastCross_ = 0;
  lastStage_ = 0;
  return 0;
}

int32_t Predictor3950::Reconstruct(int32_t r, int32_t cross) {
  if (filter3_) r = filter3_->Reconstruct(r);
  if (filter2_) r = filter2_->Reconstruct(r);
  if (filter1_) r = filter1_->Reconstruct(r);

  // The taps are formed in registers and only then stored: reading back
  // entries just written would stall on store forwarding.
  RollingWindow<int32_t>& a = stageHistory_;
  const int32_t at[4] = {lastStage_, SubWrap(lastStage_, a[-1]), a[-2], a[-3]};
  a[0] = at[0];
  a[-1] = at[1];

  RollingWindow<int32_t>& b = crossHistory_;
  const int32_t t = SubWrap(cross, Decay31(lastCross_));
  lastCross_ = cross;
  const int32_t bt[5] = {t, SubWrap(t, b[-1]), b[-2], b[-3], b[-4]};
  b[0] = bt[0];
  b[-1] = bt[1];

  int32_t predA = 0;
  for (int i = 0; i < 4; ++i) predA = AddWrap(predA, MulWrap(coefA_[i], at[i]));
  int32_t predB = 0;
  for (int i = 0; i < 5; ++i) predB = AddWrap(predB, MulWrap(coefB_[i], bt[i]));
  const int32_t e = AddWrap(r, Sar(AddWrap(predA, Sar(predB, 1)), 10));

  if (r > 0) {
    for (int i = 0; i < 4; ++i) coefA_[i] = SubWrap(coefA_[i], NegatedSign(at[i]));
    for (int i = 0; i < 5; ++i) coefB_[i] = SubWrap(coefB_[i], NegatedSign(bt[i]));
  } else if (r < 0) {
    for (int i = 0; i < 4; ++i) coefA_[i] = AddWrap(coefA_[i], NegatedSign(at[i]));
    for (int i = 0; i < 5; ++i) coefB_[i] = AddWrap(coefB_[i], NegatedSign(bt[i]));
  }

  const int32_t out = AddWrap(e, Decay31(lastOutput_));
  lastOutput_ = out;
  lastStage_ = e;
  a.Advance();
  b.Advance();
  return out;
}

}  // namespace ape
