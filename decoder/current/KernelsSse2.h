// The fused filter kernel in SSE2, on 8 taps per 128-bit register: pmaddwd
// sums pairs of 16 x 16-bit products into 32-bit lanes (the one pair that
// overflows, -32768 squared twice, wraps to 2^31 exactly as the sum modulo
// 2^32 wants) and paddw/psubw wrap the coefficients at 16 bits. Nothing in
// SSSE3 shortens this loop, so that level uses it too. Include only from
// translation units compiled with -msse2.
#pragma once

#include <emmintrin.h>

#include <cstdint>

#include "decoder/container/CpuFeatures.h"

namespace ape::sse2 {

inline int32_t HorizontalSum(__m128i sum) {
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(sum);
}

// Eight taps. Sign > 0 adds the steps, < 0 subtracts, 0 keeps.
template <int Sign>
inline __m128i Half(const int16_t* input, int16_t* coefficients, const int16_t* steps,
                    __m128i sum) {
  auto* c = reinterpret_cast<__m128i*>(coefficients);
  const __m128i coef = _mm_loadu_si128(c);
  sum = _mm_add_epi32(
      sum, _mm_madd_epi16(coef, _mm_loadu_si128(reinterpret_cast<const __m128i*>(input))));
  if constexpr (Sign > 0) {
    _mm_storeu_si128(c,
                     _mm_add_epi16(coef, _mm_loadu_si128(reinterpret_cast<const __m128i*>(steps))));
  } else if constexpr (Sign < 0) {
    _mm_storeu_si128(c,
                     _mm_sub_epi16(coef, _mm_loadu_si128(reinterpret_cast<const __m128i*>(steps))));
  }
  return sum;
}

// Blocks of 16 taps, two accumulators (four for long filters).
template <int Sign, int32_t Taps>
inline int32_t RunFixed(const int16_t* input, int16_t* coefficients, const int16_t* steps) {
  static_assert(Taps > 0 && Taps % 16 == 0);
  __m128i s0 = _mm_setzero_si128();
  __m128i s1 = _mm_setzero_si128();
  if constexpr (Taps % 32 == 0) {
    __m128i s2 = _mm_setzero_si128();
    __m128i s3 = _mm_setzero_si128();
    for (int32_t j = 0; j < Taps; j += 32) {
      s0 = Half<Sign>(input + j, coefficients + j, steps + j, s0);
      s1 = Half<Sign>(input + j + 8, coefficients + j + 8, steps + j + 8, s1);
      s2 = Half<Sign>(input + j + 16, coefficients + j + 16, steps + j + 16, s2);
      s3 = Half<Sign>(input + j + 24, coefficients + j + 24, steps + j + 24, s3);
    }
    s0 = _mm_add_epi32(s0, s2);
    s1 = _mm_add_epi32(s1, s3);
  } else {
    for (int32_t j = 0; j < Taps; j += 16) {
      s0 = Half<Sign>(input + j, coefficients + j, steps + j, s0);
      s1 = Half<Sign>(input + j + 8, coefficients + j + 8, steps + j + 8, s1);
    }
  }
  return HorizontalSum(_mm_add_epi32(s0, s1));
}

template <int Sign>
inline int32_t RunAny(const int16_t* input, int16_t* coefficients, const int16_t* steps,
                      int32_t taps) {
  __m128i s0 = _mm_setzero_si128();
  __m128i s1 = _mm_setzero_si128();
  for (int32_t j = 0; j < taps; j += 16) {
    s0 = Half<Sign>(input + j, coefficients + j, steps + j, s0);
    s1 = Half<Sign>(input + j + 8, coefficients + j + 8, steps + j + 8, s1);
  }
  return HorizontalSum(_mm_add_epi32(s0, s1));
}

// Kernel policy of the SSE2 pipeline.
struct Kernel {
  static constexpr CpuLevel kLevel = CpuLevel::Sse2;
  template <int32_t Taps>
  static int32_t DotAndAdapt(const int16_t* input, int16_t* coefficients, const int16_t* steps,
                             int32_t direction) {
    if (direction > 0) return RunFixed<1, Taps>(input, coefficients, steps);
    if (direction < 0) return RunFixed<-1, Taps>(input, coefficients, steps);
    return RunFixed<0, Taps>(input, coefficients, steps);
  }
};

}  // namespace ape::sse2
