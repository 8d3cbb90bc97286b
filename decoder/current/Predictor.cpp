// The two predictor families, with the filters of each compression level.
#include "decoder/current/Predictor.h"

#include <new>

#include "decoder/base/FormatRules.h"

namespace ape {

namespace {

// Fills slots from the front and leaves the rest null, which Reset and Reconstruct take as a stage
// to skip. After a failure slots may be partly filled; the caller's local array then frees them.
// errorOut must not be null here.
template <size_t N>
bool MakeFilters(int32_t level, int32_t version, std::unique_ptr<AdaptiveFilter> (&slots)[N],
                 ErrorCode* errorOut) {
  FilterSet table;
  // The count test keeps the loop inside slots: a table of three filters is refused when N is 2.
  if (!FiltersForLevel(level, version, &table) || table.count > static_cast<int32_t>(N)) {
    *errorOut = ErrorCode::UnsupportedLevel;
    return false;
  }
  for (int32_t i = 0; i < table.count; ++i) {
    slots[i] = AdaptiveFilter::Create(table.filters[i].order, table.filters[i].shift,
                                      FilterAdaptationVersion(level, version), errorOut);
    if (slots[i] == nullptr) return false;
  }
  return true;
}

}  // namespace

ErrorCode CheckPredictorLevel(int32_t level, int32_t version) {
  // Only the lookup's verdict is used and no filter is allocated, so creating the predictor can
  // still fail with OutOfMemory.
  FilterSet table;
  return FiltersForLevel(level, version, &table) ? ErrorCode::Ok : ErrorCode::UnsupportedLevel;
}

std::unique_ptr<ChannelPredictor> CreateChannelPredictor(int32_t level, int32_t version,
                                                         ErrorCode* errorOut) {
  // 3949 still gets Predictor3930; 3950 is the first version to get Predictor3950.
  if (version >= 3950) return Predictor3950::Create(level, version, errorOut);
  return Predictor3930::Create(level, version, errorOut);
}

// ---- Predictor3930 ----

std::unique_ptr<Predictor3930> Predictor3930::Create(int32_t level, int32_t version,
                                                     ErrorCode* errorOut) {
  // Gives a null errorOut somewhere to point, since the code below and MakeFilters write through
  // it unconditionally.
  ErrorCode ignored;
  if (errorOut == nullptr) errorOut = &ignored;
  *errorOut = ErrorCode::Ok;
  // This family has no level 5000, whatever the version it is asked for.
  if (level == 5000) {
    *errorOut = ErrorCode::UnsupportedLevel;
    return nullptr;
  }
  // nothrow turns a failed allocation into a null that can be reported as an error code.
  std::unique_ptr<Predictor3930> p(new (std::nothrow) Predictor3930());
  if (p == nullptr) {
    *errorOut = ErrorCode::OutOfMemory;
    return nullptr;
  }
  std::unique_ptr<AdaptiveFilter> filters[2];
  if (!MakeFilters(level, version, filters, errorOut)) return nullptr;
  p->filter1_ = std::move(filters[0]);
  p->filter2_ = std::move(filters[1]);
  p->Reset();
  return p;
}

int32_t Predictor3930::Reset() {
  if (filter1_) filter1_->Reset();
  if (filter2_) filter2_->Reset();
  // Brings back the starting coefficients and clears the history, so nothing adapted in one frame
  // reaches the next.
  stage_ = StageState3930{};
  return 0;
}

int32_t Predictor3930::Reconstruct(int32_t r, int32_t) {
  // The filters run in reverse slot order, each on the previous one's output. They keep adaptive
  // state, so swapping them would change the decoded values.
  if (filter2_) r = filter2_->Reconstruct(r);
  if (filter1_) r = filter1_->Reconstruct(r);
  return StageStep(stage_, r);
}

// ---- Predictor3950 ----

std::unique_ptr<Predictor3950> Predictor3950::Create(int32_t level, int32_t version,
                                                     ErrorCode* errorOut) {
  ErrorCode ignored;
  if (errorOut == nullptr) errorOut = &ignored;
  *errorOut = ErrorCode::Ok;
  std::unique_ptr<Predictor3950> p(new (std::nothrow) Predictor3950());
  if (p == nullptr) {
    *errorOut = ErrorCode::OutOfMemory;
    return nullptr;
  }
  std::unique_ptr<AdaptiveFilter> filters[3];
  if (!MakeFilters(level, version, filters, errorOut)) return nullptr;
  // Table order decides the slot: the first entry becomes filter1_, which Reconstruct applies
  // last.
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
  stage_ = StageState3950{};
  return 0;
}

int32_t Predictor3950::Reconstruct(int32_t r, int32_t cross) {
  // cross bypasses the filters and enters only in StageStep, which also keeps it for the next
  // call.
  if (filter3_) r = filter3_->Reconstruct(r);
  if (filter2_) r = filter2_->Reconstruct(r);
  if (filter1_) r = filter1_->Reconstruct(r);
  return StageStep(stage_, r, cross);
}

}  // namespace ape
