// The long sign-adaptive FIR stage of the higher compression levels: 16-bit
// history, steps and coefficients, a dot product summed modulo 2^32 and a
// sign-driven coefficient update, both done in one pass by a fused kernel.
// Which filters a level chains, and in which order, is the predictors'
// business.
//
// The per-value step is the template FilterStep below, shared by
// AdaptiveFilter::Reconstruct (kernel from the table of FilterKernels.h) and
// the frame pipelines, which inline it with the tap count, shift and kernel
// fixed at compile time. The helpers below are static so that every
// translation unit keeps its own copy, compiled for its own instruction set.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "decoder/container/Conventions.h"
#include "decoder/container/WrapMath.h"
#include "decoder/current/FilterKernels.h"

namespace ape {

// The working state of one filter. The past outputs (saturated to 16 bits)
// and their adaptation steps live in one allocation, the steps `stride`
// elements after their inputs, so one cursor serves both rolling windows:
// the `order` entries before the cursor are the taps, and when the cursor
// reaches order + kFilterWindow the last `order` entries of both move to the
// front.
struct FilterState {
  int16_t* coefficients = nullptr;  // order entries, 32-byte aligned
  int16_t* inputs = nullptr;        // order + kFilterWindow entries
  int32_t stride = 0;               // from an input to its step
  int32_t cursor = 0;
  int32_t averageMagnitude = 0;  // from version 3980
};

// Values between rolls. Larger than the 512 a roll needs at least: a roll
// copies order entries twice, so fewer of them make it cheaper.
inline constexpr int32_t kFilterWindow = 2048;

// The adaptation steps of versions 3980 and later: by magnitude against the
// running average, halved when 1, 2 and 8 values old.
static inline void StoreMagnitudeStep(int16_t* step, int32_t out, int32_t& averageMagnitude) {
  // |INT32_MIN| wraps, as the 32-bit arithmetic of the format does.
  const int32_t m = out < 0 ? NegWrap(out) : out;
  const int32_t average = averageMagnitude;
  int32_t size = m > 0 ? 8 : 0;
  if (m > MulWrap(average, 4) / 3) size = 16;
  if (m > MulWrap(average, 3)) size = 32;
  step[0] = static_cast<int16_t>(out < 0 ? size : (out > 0 ? -size : 0));
  averageMagnitude = AddWrap(average, SubWrap(m, average) / 16);
  step[-1] = static_cast<int16_t>(step[-1] >> 1);
  step[-2] = static_cast<int16_t>(step[-2] >> 1);
  step[-8] = static_cast<int16_t>(step[-8] >> 1);
}

// Before 3980: +-4, halved when 4 and 8 values old.
static inline void StoreFixedStep(int16_t* step, int32_t out) {
  step[0] = static_cast<int16_t>(out < 0 ? 4 : (out > 0 ? -4 : 0));
  step[-4] = static_cast<int16_t>(step[-4] >> 1);
  step[-8] = static_cast<int16_t>(step[-8] >> 1);
}

static inline void RollFilterWindows(FilterState& s, int32_t order) {
  // The areas overlap when the order exceeds the window.
  std::memmove(s.inputs, s.inputs + kFilterWindow, static_cast<size_t>(order) * sizeof(int16_t));
  int16_t* steps = s.inputs + s.stride;
  std::memmove(steps, steps + kFilterWindow, static_cast<size_t>(order) * sizeof(int16_t));
  s.cursor = order;
}

// One value through a filter: dot(input, coefficients, steps, direction) is
// the fused kernel. Returns the input plus the rounded prediction.
template <bool ByMagnitude, typename Dot>
inline int32_t FilterStep(FilterState& s, int32_t order, int32_t shift, int32_t input, Dot dot) {
  int16_t* x = s.inputs + s.cursor;
  int16_t* a = x + s.stride;
  // The update's direction is known before the product: r > 0 subtracts the
  // steps, r < 0 adds them.
  const int32_t direction = input > 0 ? -1 : (input < 0 ? 1 : 0);
  const int32_t sum = dot(x - order, s.coefficients, a - order, direction);
  const int32_t out =
      AddWrap(input, Sar(AddWrap(sum, static_cast<int32_t>(1u << (shift - 1))), shift));
  x[0] = Saturate16(out);
  if constexpr (ByMagnitude) {
    StoreMagnitudeStep(a, out, s.averageMagnitude);
  } else {
    StoreFixedStep(a, out);
  }
  if (++s.cursor == order + kFilterWindow) RollFilterWindows(s, order);
  return out;
}

class AdaptiveFilter {
 public:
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
  int32_t Reconstruct(int32_t input);

  int32_t Order() const { return order_; }
  int32_t Shift() const { return shift_; }
  int32_t Version() const { return version_; }
  bool AdaptsByMagnitude() const { return adaptByMagnitude_; }
  CpuLevel KernelLevel() const { return kernels_->level; }
  // State, for tests that compare filters across kernel forms.
  const int16_t* Coefficients() const { return state_.coefficients; }
  // The last order entries before the cursor, oldest first.
  const int16_t* InputHistory() const { return state_.inputs + state_.cursor - order_; }
  const int16_t* StepHistory() const {
    return state_.inputs + state_.stride + state_.cursor - order_;
  }
  int32_t AverageMagnitude() const { return state_.averageMagnitude; }

  // For the frame pipelines, which step the filter themselves.
  FilterState& State() { return state_; }

 private:
  AdaptiveFilter(int32_t order, int32_t shift, int32_t version, const FilterKernels* kernels);

  int32_t order_;
  int32_t shift_;
  int32_t version_;
  bool adaptByMagnitude_;  // version 3980 and later
  const FilterKernels* kernels_;
  FilterState state_;
  int16_t* memory_ = nullptr;  // coefficients, then both windows
};

}  // namespace ape
