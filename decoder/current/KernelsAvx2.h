// The fused filter kernel in AVX2, on 16 taps per 256-bit register: vpmaddwd
// sums pairs of 16 x 16-bit products into 32-bit lanes (the one pair that
// overflows, -32768 squared twice, wraps to 2^31 exactly as the sum modulo
// 2^32 wants) and vpaddw/vpsubw wrap the coefficients at 16 bits. Per 16 taps:
// a coefficient load, a multiply-add with the inputs from memory, an add to
// an accumulator, an add or subtract of the steps from memory and a store.
// Include only from translation units compiled with -mavx2.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "decoder/container/CpuFeatures.h"

namespace ape::avx2 {

inline int32_t HorizontalSum(__m256i v) {
  __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(sum);
}

// One block of 16 taps. Sign > 0 adds the steps, < 0 subtracts, 0 keeps.
template <int Sign>
inline __m256i Block(const int16_t* input, int16_t* coefficients, const int16_t* steps,
                     __m256i sum) {
  auto* c = reinterpret_cast<__m256i*>(coefficients);
  const __m256i coef = _mm256_loadu_si256(c);
  sum = _mm256_add_epi32(
      sum, _mm256_madd_epi16(coef, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(input))));
  if constexpr (Sign > 0) {
    _mm256_storeu_si256(
        c, _mm256_add_epi16(coef, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(steps))));
  } else if constexpr (Sign < 0) {
    _mm256_storeu_si256(
        c, _mm256_sub_epi16(coef, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(steps))));
  }
  return sum;
}

// Blocks in groups of up to four with independent accumulators.
template <int Sign, int32_t Taps>
inline int32_t RunFixed(const int16_t* input, int16_t* coefficients, const int16_t* steps) {
  constexpr int32_t kBlocks = Taps / 16;
  static_assert(Taps > 0 && Taps % 16 == 0);
  __m256i s0 = _mm256_setzero_si256();
  if constexpr (kBlocks == 1) {
    s0 = Block<Sign>(input, coefficients, steps, s0);
    return HorizontalSum(s0);
  } else {
    __m256i s1 = _mm256_setzero_si256();
    constexpr int32_t kGroup = kBlocks % 4 == 0 ? 4 : (kBlocks % 2 == 0 ? 2 : 1);
    if constexpr (kGroup == 4) {
      __m256i s2 = _mm256_setzero_si256();
      __m256i s3 = _mm256_setzero_si256();
      for (int32_t j = 0; j < Taps; j += 64) {
        s0 = Block<Sign>(input + j, coefficients + j, steps + j, s0);
        s1 = Block<Sign>(input + j + 16, coefficients + j + 16, steps + j + 16, s1);
        s2 = Block<Sign>(input + j + 32, coefficients + j + 32, steps + j + 32, s2);
        s3 = Block<Sign>(input + j + 48, coefficients + j + 48, steps + j + 48, s3);
      }
      s0 = _mm256_add_epi32(s0, s2);
      s1 = _mm256_add_epi32(s1, s3);
    } else {
      for (int32_t j = 0; j < Taps; j += 16 * kGroup) {
        s0 = Block<Sign>(input + j, coefficients + j, steps + j, s0);
        if constexpr (kGroup == 2) {
          s1 = Block<Sign>(input + j + 16, coefficients + j + 16, steps + j + 16, s1);
        }
      }
    }
    return HorizontalSum(_mm256_add_epi32(s0, s1));
  }
}

template <int Sign>
inline int32_t RunAny(const int16_t* input, int16_t* coefficients, const int16_t* steps,
                      int32_t taps) {
  __m256i s0 = _mm256_setzero_si256();
  __m256i s1 = _mm256_setzero_si256();
  int32_t j = 0;
  for (; j + 32 <= taps; j += 32) {
    s0 = Block<Sign>(input + j, coefficients + j, steps + j, s0);
    s1 = Block<Sign>(input + j + 16, coefficients + j + 16, steps + j + 16, s1);
  }
  if (j < taps) s0 = Block<Sign>(input + j, coefficients + j, steps + j, s0);
  return HorizontalSum(_mm256_add_epi32(s0, s1));
}

// Kernel policy of the AVX2 pipeline.
struct Kernel {
  static constexpr CpuLevel kLevel = CpuLevel::Avx2;
  template <int32_t Taps>
  static int32_t DotAndAdapt(const int16_t* input, int16_t* coefficients, const int16_t* steps,
                             int32_t direction) {
    if (direction > 0) return RunFixed<1, Taps>(input, coefficients, steps);
    if (direction < 0) return RunFixed<-1, Taps>(input, coefficients, steps);
    return RunFixed<0, Taps>(input, coefficients, steps);
  }
};

}  // namespace ape::avx2
