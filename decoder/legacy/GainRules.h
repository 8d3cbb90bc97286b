// The gain adaptation rules and small wrap-around helpers shared by the
// anti-predictors and the level-4000 routines of the prediction core. Each
// rule returns the step to add to a gain after it has been used, from the
// driving value a and the term p that the gain multiplied.
#pragma once

#include <cstdint>

#include "decoder/container/WrapMath.h"

namespace ape::legacy {

// A zero term counts as negative.
constexpr int32_t StepN(int32_t a, int32_t p, int32_t step) {
  if (a > 0) return p > 0 ? step : -step;
  if (a < 0) return p > 0 ? -step : step;
  return 0;
}
// A zero term counts as positive.
constexpr int32_t StepP(int32_t a, int32_t p, int32_t step) {
  if (a > 0) return p >= 0 ? step : -step;
  if (a < 0) return p >= 0 ? -step : step;
  return 0;
}
// Adapts at every sample; equal signs with a zero XOR lower the gain.
constexpr int32_t StepX(int32_t a, int32_t p, int32_t step) { return (a ^ p) > 0 ? step : -step; }
constexpr int32_t StepE(int32_t a, int32_t p, int32_t step) { return (a ^ p) >= 0 ? step : -step; }

// (a * b) >> s on the low 32 bits of the product.
constexpr int32_t MulSar(int32_t a, int32_t b, int s) { return Sar(MulWrap(a, b), s); }

// Running sum over the first m values: y[0] = x[0], y[k] = y[k-1] + x[k].
inline void RunningSum(const int32_t* x, int32_t* y, int32_t m) {
  y[0] = x[0];
  for (int32_t k = 1; k < m; ++k) y[k] = AddWrap(y[k - 1], x[k]);
}

}  // namespace ape::legacy
