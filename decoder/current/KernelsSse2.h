// The fused filter kernel in SSE2, on 8 taps per 128-bit register: pmaddwd
// sums pairs of 16 x 16-bit products into 32-bit lanes (the one pair that
// overflows, -32768 squared twice, wraps to 2^31 exactly as the sum modulo
// 2^32 wants) and paddw/psubw wrap the coefficients at 16 bits. Include only
// from translation units compiled with -msse2.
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

// The products of eight taps, paired into 32-bit lanes, and their update.
// Sign > 0 adds the steps, < 0 subtracts, 0 keeps.
template <int Sign>
[[gnu::always_inline]] inline __m128i Half(const int16_t* input, int16_t* coefficients,
                                           const int16_t* steps) {
  auto* c = reinterpret_cast<__m128i*>(coefficients);
  __m128i coef = _mm_loadu_si128(c);
  // Keeps the coefficients in the register they came in: otherwise GCC loads
  // them a second time for the update.
  __asm__("" : "+x"(coef));
  const __m128i products =
      _mm_madd_epi16(coef, _mm_loadu_si128(reinterpret_cast<const __m128i*>(input)));
  if constexpr (Sign > 0) {
    _mm_storeu_si128(c,
                     _mm_add_epi16(coef, _mm_loadu_si128(reinterpret_cast<const __m128i*>(steps))));
  } else if constexpr (Sign < 0) {
    _mm_storeu_si128(c,
                     _mm_sub_epi16(coef, _mm_loadu_si128(reinterpret_cast<const __m128i*>(steps))));
  }
  return products;
}

// Sixteen taps.
template <int Sign>
[[gnu::always_inline]] inline __m128i Block(const int16_t* input, int16_t* coefficients,
                                            const int16_t* steps) {
  return _mm_add_epi32(Half<Sign>(input, coefficients, steps),
                       Half<Sign>(input + 8, coefficients + 8, steps + 8));
}

// Sixteen taps with the direction in every 16-bit lane (1 adds, -1
// subtracts, 0 keeps; the product wraps as the subtraction does): no branch
// on the input's sign, which music makes as good as random.
[[gnu::always_inline]] inline __m128i HalfBy(const int16_t* input, int16_t* coefficients,
                                             const int16_t* steps, __m128i direction) {
  auto* c = reinterpret_cast<__m128i*>(coefficients);
  __m128i coef = _mm_loadu_si128(c);
  __asm__("" : "+x"(coef));
  const __m128i products =
      _mm_madd_epi16(coef, _mm_loadu_si128(reinterpret_cast<const __m128i*>(input)));
  const __m128i step =
      _mm_mullo_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(steps)), direction);
  _mm_storeu_si128(c, _mm_add_epi16(coef, step));
  return products;
}

// Two or four blocks a step summed into one accumulator (one loop-carried
// add per step; more accumulators cost GCC a register copy each). Returns
// the four partial sums.
template <int Sign, int32_t Taps>
[[gnu::always_inline]] inline __m128i RunPartial(const int16_t* input, int16_t* coefficients,
                                                 const int16_t* steps) {
  static_assert(Taps == 16 || Taps % 32 == 0);
  if constexpr (Taps == 16) {
    return Block<Sign>(input, coefficients, steps);
  } else if constexpr (Taps % 64 != 0) {
    __m128i sum = _mm_setzero_si128();
    for (int32_t j = 0; j < Taps; j += 32) {
      sum = _mm_add_epi32(
          sum, _mm_add_epi32(Block<Sign>(input + j, coefficients + j, steps + j),
                             Block<Sign>(input + j + 16, coefficients + j + 16, steps + j + 16)));
    }
    return sum;
  } else {
    __m128i sum = _mm_setzero_si128();
    for (int32_t j = 0; j < Taps; j += 64) {
      const __m128i p0 = Block<Sign>(input + j, coefficients + j, steps + j);
      const __m128i p1 = Block<Sign>(input + j + 16, coefficients + j + 16, steps + j + 16);
      const __m128i p2 = Block<Sign>(input + j + 32, coefficients + j + 32, steps + j + 32);
      const __m128i p3 = Block<Sign>(input + j + 48, coefficients + j + 48, steps + j + 48);
      sum = _mm_add_epi32(sum, _mm_add_epi32(_mm_add_epi32(p0, p1), _mm_add_epi32(p2, p3)));
    }
    return sum;
  }
}

template <int Sign, int32_t Taps>
[[gnu::always_inline]] inline int32_t RunFixed(const int16_t* input, int16_t* coefficients,
                                               const int16_t* steps) {
  return HorizontalSum(RunPartial<Sign, Taps>(input, coefficients, steps));
}

template <int Sign>
inline int32_t RunAny(const int16_t* input, int16_t* coefficients, const int16_t* steps,
                      int32_t taps) {
  __m128i sum = _mm_setzero_si128();
  for (int32_t j = 0; j < taps; j += 16) {
    sum = _mm_add_epi32(sum, Block<Sign>(input + j, coefficients + j, steps + j));
  }
  return HorizontalSum(sum);
}

// Kernel policy of the SSE2 pipeline.
struct Kernel {
  static constexpr CpuLevel kLevel = CpuLevel::Sse2;
  using Partial = __m128i;
  template <int32_t Taps>
  [[gnu::always_inline]] static __m128i Product(const int16_t* input, int16_t* coefficients,
                                                const int16_t* steps, int32_t direction) {
    // As in the AVX2 pipeline: the short filters without the branch.
    if constexpr (Taps == 16) {
      const __m128i d = _mm_set1_epi16(static_cast<int16_t>(direction));
      return _mm_add_epi32(HalfBy(input, coefficients, steps, d),
                           HalfBy(input + 8, coefficients + 8, steps + 8, d));
    } else {
      if (direction > 0) return RunPartial<1, Taps>(input, coefficients, steps);
      if (direction < 0) return RunPartial<-1, Taps>(input, coefficients, steps);
      return RunPartial<0, Taps>(input, coefficients, steps);
    }
  }
  static int32_t Reduce(__m128i v) { return HorizontalSum(v); }
  [[gnu::always_inline]] static void Reduce2(__m128i a, __m128i b, int32_t& sumA, int32_t& sumB) {
    // [a0+a2 b0+b2 a1+a3 b1+b3], then its halves added.
    __m128i s = _mm_add_epi32(_mm_unpacklo_epi32(a, b), _mm_unpackhi_epi32(a, b));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    sumA = _mm_cvtsi128_si32(s);
    sumB = _mm_cvtsi128_si32(_mm_srli_si128(s, 4));
  }
};

}  // namespace ape::sse2
