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

// Values between rolls. Larger than the 512 a roll needs at least: a roll
// copies order entries twice, so fewer of them make it cheaper.
inline constexpr int32_t kFilterWindow = 2048;

// Elements from an input to its step: the window rounded up to whole
// 32-byte lines.
constexpr int32_t FilterStride(int32_t order) { return (order + kFilterWindow + 15) & ~15; }

// The working state of one filter. The past outputs (saturated to 16 bits)
// and their adaptation steps live in one allocation, the steps
// FilterStride(order) elements after their inputs, so one cursor serves both
// rolling windows: the `order` entries before the cursor are the taps, and
// when the cursor reaches order + kFilterWindow the last `order` entries of
// both move to the front.
struct FilterState {
  int16_t* coefficients = nullptr;  // order entries, 64-byte aligned
  int16_t* inputs = nullptr;        // order + kFilterWindow entries
  int16_t* cursor = nullptr;        // into inputs
  int32_t averageMagnitude = 0;     // from version 3980
};

// The adaptation step of a new output, versions 3980 and later: by magnitude
// against the running average, which it updates. Later halved when 1, 2 and
// 8 values old.
[[gnu::always_inline]] static inline int32_t MagnitudeStep(int32_t out, int32_t& averageMagnitude) {
  // |INT32_MIN| wraps, as the 32-bit arithmetic of the format does.
  const int32_t m = out < 0 ? NegWrap(out) : out;
  const int32_t average = averageMagnitude;
  averageMagnitude = AddWrap(average, SubWrap(m, average) / 16);
  if (static_cast<uint32_t>(average) < (1u << 28)) [[likely]] {
    // Then m > (4 * average) / 3 (rounded down) is 3m > 4 * average, with no
    // wrap below 3 * average, and an output of 0 (the only m <= 0 here but
    // INT32_MIN) gets no step.
    const auto um = static_cast<uint32_t>(m);
    const auto ua = static_cast<uint32_t>(average);
    int32_t size = 3 * um > 4 * ua ? 16 : 8;
    if (m > 3 * average) size = 32;
    if (m <= 0) size = 0;
    return out < 0 ? size : -size;
  }
  int32_t size = m > 0 ? 8 : 0;
  if (m > MulWrap(average, 4) / 3) size = 16;
  if (m > MulWrap(average, 3)) size = 32;
  return out < 0 ? size : (out > 0 ? -size : 0);
}

// Before 3980: +-4, later halved when 4 and 8 values old.
[[gnu::always_inline]] static inline int32_t FixedStep(int32_t out) {
  return out < 0 ? 4 : (out > 0 ? -4 : 0);
}

// The steps 1, 2 and 8 entries before a new one halve.
[[gnu::always_inline]] static inline void HalveOlderSteps(int16_t* step) {
  // The two neighbours halve as one pair of lanes: a load, a shift and a
  // store where two of each would do.
  using Pair = int16_t __attribute__((vector_size(4)));
  Pair pair;
  std::memcpy(&pair, step - 2, sizeof pair);
  pair >>= 1;
  std::memcpy(step - 2, &pair, sizeof pair);
  step[-8] = static_cast<int16_t>(step[-8] >> 1);
}

[[gnu::always_inline]] static inline void StoreMagnitudeStep(int16_t* step, int32_t out,
                                                             int32_t& averageMagnitude) {
  step[0] = static_cast<int16_t>(MagnitudeStep(out, averageMagnitude));
  HalveOlderSteps(step);
}

[[gnu::always_inline]] static inline void StoreFixedStep(int16_t* step, int32_t out) {
  step[0] = static_cast<int16_t>(FixedStep(out));
  step[-4] = static_cast<int16_t>(step[-4] >> 1);
  step[-8] = static_cast<int16_t>(step[-8] >> 1);
}

static inline void RollFilterWindows(FilterState& s, int32_t order) {
  // The areas overlap when the order exceeds the window.
  const size_t bytes = static_cast<size_t>(order) * sizeof(int16_t);
  std::memmove(s.inputs, s.inputs + kFilterWindow, bytes);
  int16_t* steps = s.inputs + FilterStride(order);
  std::memmove(steps, steps + kFilterWindow, bytes);
  s.cursor = s.inputs + order;
}

// One value through a filter, in two halves (a vector kernel hands back
// partial sums, which its caller reduces in between). The first: the fused
// kernel dot(input, coefficients, steps, direction) on the taps.
template <typename Dot>
[[gnu::always_inline]] inline auto FilterProduct(FilterState& s, int32_t order, int32_t input,
                                                 Dot dot) {
  const int16_t* x = s.cursor;
  // The update's direction is known before the product: r > 0 subtracts the
  // steps, r < 0 adds them.
  const int32_t direction = input > 0 ? -1 : (input < 0 ? 1 : 0);
  return dot(x - order, s.coefficients, x + FilterStride(order) - order, direction);
}

// The second: the output from the product's sum, and the new entries of both
// windows. Returns the input plus the rounded prediction.
// CheckRoll false: the caller steps in segments that end before the roll is
// due (FilterRoom) and rolls in between (RollFilterIfDue).
template <bool ByMagnitude, bool CheckRoll = true>
[[gnu::always_inline]] inline int32_t FilterFinish(FilterState& s, int32_t order, int32_t shift,
                                                   int32_t input, int32_t sum) {
  int16_t* x = s.cursor;
  int16_t* a = x + FilterStride(order);
  const int32_t out =
      AddWrap(input, Sar(AddWrap(sum, static_cast<int32_t>(1u << (shift - 1))), shift));
  x[0] = Saturate16(out);
  if constexpr (ByMagnitude) {
    StoreMagnitudeStep(a, out, s.averageMagnitude);
  } else {
    StoreFixedStep(a, out);
  }
  s.cursor = x + 1;
  if constexpr (CheckRoll) {
    if (s.cursor == s.inputs + order + kFilterWindow) [[unlikely]] {
      RollFilterWindows(s, order);
    }
  }
  return out;
}

// Steps left before the windows must roll.
inline int32_t FilterRoom(const FilterState& s, int32_t order) {
  return static_cast<int32_t>(s.inputs + order + kFilterWindow - s.cursor);
}

inline void RollFilterIfDue(FilterState& s, int32_t order) {
  if (s.cursor == s.inputs + order + kFilterWindow) RollFilterWindows(s, order);
}

template <bool ByMagnitude, typename Dot>
[[gnu::always_inline]] inline int32_t FilterStep(FilterState& s, int32_t order, int32_t shift,
                                                 int32_t input, Dot dot) {
  return FilterFinish<ByMagnitude>(s, order, shift, input, FilterProduct(s, order, input, dot));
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
  const int16_t* InputHistory() const { return state_.cursor - order_; }
  const int16_t* StepHistory() const { return state_.cursor + FilterStride(order_) - order_; }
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
