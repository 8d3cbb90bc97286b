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
// +1, 0 or -1; the adaptation subtracts the negated sign, that is adds this.
inline int32_t Sign(int32_t v) { return (v > 0) - (v < 0); }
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
  const int32_t t1 = SubWrap(x1, x2);
  const int32_t t2 = SubWrap(x2, x3);
  const int32_t t3 = SubWrap(x3, x4);
  int32_t* c = coefficients_;
  const int32_t sum = AddWrap(AddWrap(MulWrap(c[0], x1), MulWrap(c[1], t1)),
                              AddWrap(MulWrap(c[2], t2), MulWrap(c[3], t3)));
  const int32_t h = AddWrap(r, Sar(sum, 9));
  history_[0] = h;
  if (r != 0) {
    const int32_t d = r > 0 ? 1 : -1;
    c[0] = AddWrap(c[0], d * SignCountingZero(x1));
    c[1] = AddWrap(c[1], d * SignCountingZero(t1));
    c[2] = AddWrap(c[2], d * SignCountingZero(t2));
    c[3] = AddWrap(c[3], d * SignCountingZero(t3));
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

  // The taps are formed in registers and only then stored, and everything
  // is spelled out in scalars: small arrays written and read back in one
  // step stall on store forwarding.
  RollingWindow<int32_t>& a = stageHistory_;
  const int32_t a0 = lastStage_;
  const int32_t a1 = SubWrap(lastStage_, a[-1]);
  const int32_t a2 = a[-2];
  const int32_t a3 = a[-3];
  a[0] = a0;
  a[-1] = a1;

  RollingWindow<int32_t>& b = crossHistory_;
  const int32_t b0 = SubWrap(cross, Decay31(lastCross_));
  const int32_t b1 = SubWrap(b0, b[-1]);
  const int32_t b2 = b[-2];
  const int32_t b3 = b[-3];
  const int32_t b4 = b[-4];
  lastCross_ = cross;
  b[0] = b0;
  b[-1] = b1;

  int32_t* ca = coefA_;
  int32_t* cb = coefB_;
  const int32_t predA = AddWrap(AddWrap(MulWrap(ca[0], a0), MulWrap(ca[1], a1)),
                                AddWrap(MulWrap(ca[2], a2), MulWrap(ca[3], a3)));
  const int32_t predB = AddWrap(AddWrap(AddWrap(MulWrap(cb[0], b0), MulWrap(cb[1], b1)),
                                        AddWrap(MulWrap(cb[2], b2), MulWrap(cb[3], b3))),
                                MulWrap(cb[4], b4));
  const int32_t e = AddWrap(r, Sar(AddWrap(predA, Sar(predB, 1)), 10));

  // Each coefficient moves by one toward sign(r) * sign(its input).
  if (r != 0) {
    const int32_t d = r > 0 ? 1 : -1;
    ca[0] = AddWrap(ca[0], d * Sign(a0));
    ca[1] = AddWrap(ca[1], d * Sign(a1));
    ca[2] = AddWrap(ca[2], d * Sign(a2));
    ca[3] = AddWrap(ca[3], d * Sign(a3));
    cb[0] = AddWrap(cb[0], d * Sign(b0));
    cb[1] = AddWrap(cb[1], d * Sign(b1));
    cb[2] = AddWrap(cb[2], d * Sign(b2));
    cb[3] = AddWrap(cb[3], d * Sign(b3));
    cb[4] = AddWrap(cb[4], d * Sign(b4));
  }

  const int32_t out = AddWrap(e, Decay31(lastOutput_));
  lastOutput_ = out;
  lastStage_ = e;
  a.Advance();
  b.Advance();
  return out;
}

}  // namespace ape
