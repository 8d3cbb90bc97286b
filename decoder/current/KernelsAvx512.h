// The fused filter kernel in AVX-512 (F and BW), on 32 taps per 512-bit
// register: the same vpmaddwd pairs and 16-bit wrapping updates as the AVX2
// form, half the instructions per tap. The partial sums fold to 256 bits
// before the reduction, so everything after the product (the reductions,
// the paired finish, the short predictor) is the AVX2 kernel's, compiled
// here in a namespace of its own. Include only from translation units
// compiled with -mavx512f -mavx512bw.
#pragma once

#include <immintrin.h>

#include <cstdint>

#define APE_AVX2_NAMESPACE avx512_narrow
#include "decoder/current/KernelsAvx2.h"
#undef APE_AVX2_NAMESPACE

namespace ape::avx512 {

namespace narrow = avx512_narrow;

// The two halves added. The zero-masked extracts with every lane kept are
// the plain ones; GCC 12 warns of the undefined register in those.
inline __m256i Fold(__m512i v) {
  return _mm256_add_epi32(_mm512_maskz_extracti64x4_epi64(0xFF, v, 0),
                          _mm512_maskz_extracti64x4_epi64(0xFF, v, 1));
}

// One block of 32 taps and its update. Sign > 0 adds the steps, < 0
// subtracts, 0 keeps.
template <int Sign>
[[gnu::always_inline]] inline __m512i Block(const int16_t* input, int16_t* coefficients,
                                            const int16_t* steps) {
  __m512i coef = _mm512_loadu_si512(coefficients);
  // Keeps the coefficients in the register they came in (see the AVX2 form).
  __asm__("" : "+v"(coef));
  const __m512i products = _mm512_madd_epi16(coef, _mm512_loadu_si512(input));
  if constexpr (Sign > 0) {
    _mm512_storeu_si512(coefficients, _mm512_add_epi16(coef, _mm512_loadu_si512(steps)));
  } else if constexpr (Sign < 0) {
    _mm512_storeu_si512(coefficients, _mm512_sub_epi16(coef, _mm512_loadu_si512(steps)));
  }
  return products;
}

// 32 taps with the direction as two masks (all lanes or none): no branch on
// the input's sign. AVX-512 has no word sign instruction; the masked add and
// subtract do its work.
[[gnu::always_inline]] inline __m512i BlockBy(const int16_t* input, int16_t* coefficients,
                                              const int16_t* steps, __mmask32 add, __mmask32 sub) {
  __m512i coef = _mm512_loadu_si512(coefficients);
  __asm__("" : "+v"(coef));
  const __m512i products = _mm512_madd_epi16(coef, _mm512_loadu_si512(input));
  const __m512i step = _mm512_loadu_si512(steps);
  _mm512_storeu_si512(
      coefficients,
      _mm512_mask_sub_epi16(_mm512_mask_add_epi16(coef, add, coef, step), sub, coef, step));
  return products;
}

// Filters of a multiple of 64 taps: four blocks a step summed into one
// accumulator.
template <int Sign, int32_t Taps>
[[gnu::always_inline]] inline __m512i RunLong(const int16_t* input, int16_t* coefficients,
                                              const int16_t* steps) {
  static_assert(Taps % 64 == 0);
  if constexpr (Taps == 64) {
    return _mm512_add_epi32(Block<Sign>(input, coefficients, steps),
                            Block<Sign>(input + 32, coefficients + 32, steps + 32));
  } else {
    static_assert(Taps % 128 == 0);
    __m512i sum = _mm512_setzero_si512();
#pragma GCC unroll 4
    for (int32_t j = 0; j < Taps; j += 128) {
      const __m512i p0 = Block<Sign>(input + j, coefficients + j, steps + j);
      const __m512i p1 = Block<Sign>(input + j + 32, coefficients + j + 32, steps + j + 32);
      const __m512i p2 = Block<Sign>(input + j + 64, coefficients + j + 64, steps + j + 64);
      const __m512i p3 = Block<Sign>(input + j + 96, coefficients + j + 96, steps + j + 96);
      sum = _mm512_add_epi32(sum,
                             _mm512_add_epi32(_mm512_add_epi32(p0, p1), _mm512_add_epi32(p2, p3)));
    }
    return sum;
  }
}

template <int Sign>
inline int32_t RunAny(const int16_t* input, int16_t* coefficients, const int16_t* steps,
                      int32_t taps) {
  __m512i sum = _mm512_setzero_si512();
  int32_t j = 0;
  for (; j + 32 <= taps; j += 32) {
    sum = _mm512_add_epi32(sum, Block<Sign>(input + j, coefficients + j, steps + j));
  }
  __m256i folded = Fold(sum);
  if (j < taps) {
    folded = _mm256_add_epi32(folded, narrow::Block<Sign>(input + j, coefficients + j, steps + j));
  }
  return narrow::HorizontalSum(folded);
}

// Kernel policy of the AVX-512 pipeline: the 512-bit products, the rest from
// the AVX2 policy.
struct Kernel : narrow::Kernel {
  static constexpr CpuLevel kLevel = CpuLevel::Avx512;
  template <int32_t Taps>
  [[gnu::always_inline]] static __m256i Product(const int16_t* input, int16_t* coefficients,
                                                const int16_t* steps, int32_t direction) {
    if constexpr (Taps == 16) {
      return narrow::Kernel::Product<16>(input, coefficients, steps, direction);
    } else if constexpr (Taps == 32) {
      const auto add = static_cast<__mmask32>(-static_cast<uint32_t>(direction > 0));
      const auto sub = static_cast<__mmask32>(-static_cast<uint32_t>(direction < 0));
      return Fold(BlockBy(input, coefficients, steps, add, sub));
    } else {
      if (direction > 0) return Fold(RunLong<1, Taps>(input, coefficients, steps));
      if (direction < 0) return Fold(RunLong<-1, Taps>(input, coefficients, steps));
      return Fold(RunLong<0, Taps>(input, coefficients, steps));
    }
  }
};

}  // namespace ape::avx512
