// The long sign-adaptive FIR stage of the higher compression levels: 16-bit
// history, steps and coefficients, a dot product summed modulo 2^32 and a
// sign-driven coefficient update, both done in one pass by the kernel table
// of FilterKernels.h. Which filters a level chains, and in which order, is
// the predictors' business.
#pragma once

#include <cstdint>
#include <memory>

#include "decoder/container/Conventions.h"
#include "decoder/container/WrapMath.h"
#include "decoder/current/FilterKernels.h"
#include "decoder/current/RollingWindow.h"

namespace ape {

class AdaptiveFilter {
 public:
  static constexpr int32_t kWindow = 512;

  // order must be a positive multiple of 16. Null, with the reason in
  // errorOut (UnsupportedLevel for a bad order, OutOfMemory), on failure.
  // The kernels default to those of ActiveCpuLevel().
  static std::unique_ptr<AdaptiveFilter> Create(int32_t order, int32_t shift, int32_t version,
                                                ErrorCode* errorOut,
                                                const FilterKernels* kernels = nullptr);
  ~AdaptiveFilter();
  AdaptiveFilter(const AdaptiveFilter&) = delete;
  AdaptiveFilter& operator=(const AdaptiveFilter&) = delete;

  // Coefficients, both windows and the running magnitude start afresh.
  void Reset();
  // The decoded value: input plus the rounded prediction.
  int32_t Reconstruct(int32_t input) {
    // The update's direction is known before the product: r > 0 subtracts
    // the steps, r < 0 adds them.
    const int32_t direction = input > 0 ? -1 : (input < 0 ? 1 : 0);
    const int32_t dot = kernels_->dotAndAdapt(inputs_.Cursor() - order_, coefficients_,
                                              steps_.Cursor() - order_, order_, direction);
    const int32_t out = AddWrap(input, Sar(AddWrap(dot, roundBias_), shift_));
    inputs_[0] = Saturate16(out);
    if (adaptByMagnitude_) {
      StoreMagnitudeStep(out);
    } else {
      steps_[0] = static_cast<int16_t>(out < 0 ? 4 : (out > 0 ? -4 : 0));
      steps_[-4] = static_cast<int16_t>(steps_[-4] >> 1);
      steps_[-8] = static_cast<int16_t>(steps_[-8] >> 1);
    }
    inputs_.Advance();
    steps_.Advance();
    return out;
  }

  int32_t Order() const { return order_; }
  int32_t Shift() const { return shift_; }
  int32_t Version() const { return version_; }
  CpuLevel KernelLevel() const { return kernels_->level; }
  // State, for tests that compare filters across kernel forms.
  const int16_t* Coefficients() const { return coefficients_; }
  // The last order entries before the cursor, oldest first.
  const int16_t* InputHistory() const { return inputs_.Cursor() - order_; }
  const int16_t* StepHistory() const { return steps_.Cursor() - order_; }
  int32_t AverageMagnitude() const { return averageMagnitude_; }

 private:
  AdaptiveFilter(int32_t order, int32_t shift, int32_t version, const FilterKernels* kernels);

  void StoreMagnitudeStep(int32_t out) {
    // |INT32_MIN| wraps, as the 32-bit arithmetic of the format does.
    const int32_t m = out < 0 ? NegWrap(out) : out;
    int16_t step = 0;
    if (m > MulWrap(averageMagnitude_, 3)) {
      step = 32;
    } else if (m > MulWrap(averageMagnitude_, 4) / 3) {
      step = 16;
    } else if (m > 0) {
      step = 8;
    }
    steps_[0] = static_cast<int16_t>(out < 0 ? step : (out > 0 ? -step : 0));
    averageMagnitude_ = AddWrap(averageMagnitude_, SubWrap(m, averageMagnitude_) / 16);
    steps_[-1] = static_cast<int16_t>(steps_[-1] >> 1);
    steps_[-2] = static_cast<int16_t>(steps_[-2] >> 1);
    steps_[-8] = static_cast<int16_t>(steps_[-8] >> 1);
  }

  int32_t order_;
  int32_t shift_;
  int32_t version_;
  int32_t roundBias_;
  bool adaptByMagnitude_;  // version 3980 and later
  const FilterKernels* kernels_;
  int32_t averageMagnitude_ = 0;
  RollingWindow<int16_t> inputs_;
  RollingWindow<int16_t> steps_;
  int16_t* coefficients_ = nullptr;  // 32-byte aligned
};

}  // namespace ape
