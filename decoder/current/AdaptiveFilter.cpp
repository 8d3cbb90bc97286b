// Construction, reset and the table-driven step of the adaptive filter. The
// step is out of line on purpose: it must be compiled once, here, for every
// processor, while the frame pipelines inline their own copies per
// instruction set.
#include "decoder/current/AdaptiveFilter.h"

#include <cstring>
#include <new>

namespace ape {

namespace {

constexpr size_t kAlignment = 64;  // one cache line: no coefficient load straddles two

}  // namespace

AdaptiveFilter::AdaptiveFilter(int32_t order, int32_t shift, int32_t version,
                               const FilterKernels* kernels)
    : order_(order),
      shift_(shift),
      version_(version),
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
  const size_t elements = static_cast<size_t>(order) + 2 * static_cast<size_t>(FilterStride(order));
  if (filter != nullptr) {
    filter->memory_ = static_cast<int16_t*>(
        ::operator new(elements * sizeof(int16_t), std::align_val_t(kAlignment), std::nothrow));
  }
  if (filter == nullptr || filter->memory_ == nullptr) {
    if (errorOut != nullptr) *errorOut = ErrorCode::OutOfMemory;
    return nullptr;
  }
  std::memset(filter->memory_, 0, elements * sizeof(int16_t));
  filter->state_.coefficients = filter->memory_;
  // The frame pipelines find the windows right after the coefficients.
  filter->state_.inputs = filter->memory_ + order;
  filter->Reset();
  return filter;
}

AdaptiveFilter::~AdaptiveFilter() {
  if (memory_ != nullptr) ::operator delete(memory_, std::align_val_t(kAlignment));
}

void AdaptiveFilter::Reset() {
  std::memset(state_.coefficients, 0, static_cast<size_t>(order_) * sizeof(int16_t));
  // The taps and the entry at the cursor of both windows.
  const size_t head = (static_cast<size_t>(order_) + 1) * sizeof(int16_t);
  std::memset(state_.inputs, 0, head);
  std::memset(state_.inputs + FilterStride(order_), 0, head);
  state_.cursor = state_.inputs + order_;
  state_.averageMagnitude = 0;
}

int32_t AdaptiveFilter::Reconstruct(int32_t input) {
  const auto dot = [taps = order_, kernel = kernels_->dotAndAdapt](
                       const int16_t* x, int16_t* c, const int16_t* a, int32_t direction) {
    return kernel(x, c, a, taps, direction);
  };
  if (adaptByMagnitude_) return FilterStep<true>(state_, order_, shift_, input, dot);
  return FilterStep<false>(state_, order_, shift_, input, dot);
}

}  // namespace ape
