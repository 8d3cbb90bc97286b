// The sign-adaptive FIR inner loops: a 16 x 16-bit dot product summed modulo
// 2^32, fused with the coefficient update whose direction is known before the
// product is taken. Shared by the adaptive filter and the legacy level-4000
// window. One table per instruction set, chosen from ActiveCpuLevel(); the
// scalar form is the reference every other form must match bit for bit.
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
#else
#define APE_HAVE_X86_KERNELS 0
#endif

}  // namespace ape
