// Construction and reset of the adaptive filter; the per-value step is inline
// in the header because it runs once per sample and filter.
#include "decoder/current/AdaptiveFilter.h"

#include <cstring>
#include <new>

namespace ape {

AdaptiveFilter::AdaptiveFilter(int32_t order, int32_t shift, int32_t version,
                               const FilterKernels* kernels)
    : order_(order),
      shift_(shift),
      version_(version),
      roundBias_(static_cast<int32_t>(1u << (shift - 1))),
      adaptByMagnitude_(version >= 3980),
      kernels_(kernels) {}

std::unique_ptr<AdaptiveFilter> AdaptiveFilter::Create(int32_t order, int32_t shift,
                                                       int32_t version, ErrorCode* errorOut,
                                                       const FilterKernels* kernels) {
  if (errorOut != nullptr) *errorOut = ErrorCode::Ok;
  if (order < 16 || order % 16 != 0 || order > (1 << 20) || shift < 1 || shift > 31) {
    if (errorOut != nullptr) *errorOut = ErrorCode::UnsupportedLevel;
    return nullptr;
  }
  if (kernels == nullptr) kernels = &ActiveFilterKernels();
  std::unique_ptr<AdaptiveFilter> filter(new (std::nothrow)
                                             AdaptiveFilter(order, shift, version, kernels));
  if (filter == nullptr || !filter->inputs_.Allocate(kWindow, order) ||
      !filter->steps_.Allocate(kWindow, order)) {
    if (errorOut != nullptr) *errorOut = ErrorCode::OutOfMemory;
    return nullptr;
  }
  filter->coefficients_ = static_cast<int16_t*>(
      ::operator new(static_cast<size_t>(order) * sizeof(int16_t),
                     std::align_val_t(RollingWindow<int16_t>::kAlignment), std::nothrow));
  if (filter->coefficients_ == nullptr) {
    if (errorOut != nullptr) *errorOut = ErrorCode::OutOfMemory;
    return nullptr;
  }
  filter->Reset();
  return filter;
}

AdaptiveFilter::~AdaptiveFilter() {
  if (coefficients_ != nullptr) {
    ::operator delete(coefficients_, std::align_val_t(RollingWindow<int16_t>::kAlignment));
  }
}

void AdaptiveFilter::Reset() {
  std::memset(coefficients_, 0, static_cast<size_t>(order_) * sizeof(int16_t));
  inputs_.Reset();
  steps_.Reset();
  averageMagnitude_ = 0;
}

}  // namespace ape
