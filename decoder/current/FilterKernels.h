// The sign-adaptive FIR inner loops: a 16 x 16-bit dot product summed modulo
// 2^32, fused with the coefficient update whose direction is known before the
// product is taken. Shared by the adaptive filter and the legacy level-4000
// window. One table per instruction set, chosen from ActiveCpuLevel(); the
// scalar form is the reference every other form must match bit for bit.
//
// The same loops also exist as inline templates on a fixed tap count (the
// kernel policies of KernelsSse2.h, KernelsAvx2.h and KernelsAvx512.h),
// which the frame pipeline of each instruction set inlines into its
// per-sample loop.
#pragma once

#include <cstdint>

#include "decoder/container/CpuFeatures.h"

namespace ape {

struct FilterKernels {
  // Returns sum(coefficients[j] * input[j]) mod 2^32 over j < taps, taken
  // with the coefficients as they were on entry; then, when direction > 0,
  // coefficients[j] += steps[j], when direction < 0, coefficients[j] -=
  // steps[j] (16-bit wrap), when 0 nothing. taps is a positive multiple of 16.
  int32_t (*dotAndAdapt)(const int16_t* input, int16_t* coefficients, const int16_t* steps,
                         int32_t taps, int32_t direction);
  CpuLevel level;
};

// The table for a level (falls back to the best available below it, and
// never above what the processor offers).
const FilterKernels& FilterKernelsFor(CpuLevel level);
// The table for ActiveCpuLevel().
const FilterKernels& ActiveFilterKernels();

// The literal reference form.
int32_t DotAndAdaptScalar(const int16_t* input, int16_t* coefficients, const int16_t* steps,
                          int32_t taps, int32_t direction);

#if defined(__x86_64__) || defined(__i386__)
#define APE_HAVE_X86_KERNELS 1
// Vector forms; call them only when the processor offers the instruction set
// (FilterKernelsFor never hands out more than DetectedCpuLevel()).
int32_t DotAndAdaptSse2(const int16_t* input, int16_t* coefficients, const int16_t* steps,
                        int32_t taps, int32_t direction);
int32_t DotAndAdaptAvx2(const int16_t* input, int16_t* coefficients, const int16_t* steps,
                        int32_t taps, int32_t direction);
int32_t DotAndAdaptAvx512(const int16_t* input, int16_t* coefficients, const int16_t* steps,
                          int32_t taps, int32_t direction);
#else
#define APE_HAVE_X86_KERNELS 0
#endif

// The reference loops, inline so the scalar pipeline can fix the tap count.
inline int32_t DotAndAdaptPlain(const int16_t* input, int16_t* coefficients, const int16_t* steps,
                                int32_t taps, int32_t direction) {
  uint32_t sum = 0;
  for (int32_t j = 0; j < taps; ++j) {
    sum += static_cast<uint32_t>(static_cast<int32_t>(coefficients[j]) * input[j]);
  }
  if (direction > 0) {
    for (int32_t j = 0; j < taps; ++j) {
      coefficients[j] = static_cast<int16_t>(static_cast<uint16_t>(coefficients[j] + steps[j]));
    }
  } else if (direction < 0) {
    for (int32_t j = 0; j < taps; ++j) {
      coefficients[j] = static_cast<int16_t>(static_cast<uint16_t>(coefficients[j] - steps[j]));
    }
  }
  return static_cast<int32_t>(sum);
}

// Kernel policy of the scalar pipeline: the product is the sum itself.
struct ScalarKernel {
  static constexpr CpuLevel kLevel = CpuLevel::Scalar;
  using Partial = int32_t;
  template <int32_t Taps>
  static int32_t Product(const int16_t* input, int16_t* coefficients, const int16_t* steps,
                         int32_t direction) {
    return DotAndAdaptPlain(input, coefficients, steps, Taps, direction);
  }
  static int32_t Reduce(int32_t sum) { return sum; }
  static void Reduce2(int32_t a, int32_t b, int32_t& sumA, int32_t& sumB) {
    sumA = a;
    sumB = b;
  }
};

}  // namespace ape
