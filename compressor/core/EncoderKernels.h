// The encoder's adaptive-filter inner loop. The decoder knows the direction
// of a coefficient update before it takes the dot product; the encoder learns
// it only from the residual that the dot product yields. So the encoder
// defers each update by one sample and fuses it with the next dot product:
// update first, then multiply. One table per instruction set, chosen from
// ActiveCpuLevel(); the scalar form is the reference the others must match.
#pragma once

#include <cstdint>

#include "decoder/container/CpuFeatures.h"

namespace ape::enc {

struct EncoderKernels {
  // First coefficients[j] += steps[j] when direction > 0, -= steps[j] when
  // direction < 0 (16-bit wrap), nothing when 0; then returns
  // sum(coefficients[j] * input[j]) mod 2^32 with the updated coefficients.
  // taps is a positive multiple of 16; the arrays need no alignment.
  int32_t (*adaptAndDot)(const int16_t* input, int16_t* coefficients, const int16_t* steps,
                         int32_t taps, int32_t direction);
  CpuLevel level;
};

// The table for a level (the best available at or below it).
const EncoderKernels& EncoderKernelsFor(CpuLevel level);
// The table for ActiveCpuLevel().
const EncoderKernels& ActiveEncoderKernels();

int32_t AdaptAndDotScalar(const int16_t* input, int16_t* coefficients, const int16_t* steps,
                          int32_t taps, int32_t direction);
#if defined(__x86_64__) || defined(__i386__)
int32_t AdaptAndDotSse2(const int16_t* input, int16_t* coefficients, const int16_t* steps,
                        int32_t taps, int32_t direction);
int32_t AdaptAndDotAvx2(const int16_t* input, int16_t* coefficients, const int16_t* steps,
                        int32_t taps, int32_t direction);
#endif

}  // namespace ape::enc
