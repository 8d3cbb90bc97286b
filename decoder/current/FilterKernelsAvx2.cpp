// AVX2 form of the fused filter kernel: the SSE2 arithmetic on 16 taps per
// instruction (vpmaddwd, vpaddw/vpsubw, all wrapping). Only kernels here;
// compiled with -mavx2.
#include <immintrin.h>

#include <cstdint>

#include "decoder/current/FilterKernels.h"

namespace ape {

namespace {

// Folds the eight lanes in three halvings: upper four onto lower four, then pair onto pair, then
// neighbour onto neighbour. Lanes 1 to 8 become 6, 8, 10, 12, then 16, 20, then 36.
inline int32_t HorizontalSum(__m256i v) {
  __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(sum);
}

// Sign > 0 adds the steps, < 0 subtracts them, 0 leaves the coefficients.
template <int Sign>
inline int32_t Run(const int16_t* input, int16_t* coefficients, const int16_t* steps,
                   int32_t taps) {
  auto* coef = reinterpret_cast<__m256i*>(coefficients);
  const auto* in = reinterpret_cast<const __m256i*>(input);
  const auto* step = reinterpret_cast<const __m256i*>(steps);
  // A remainder below 16 would be dropped, neither summed nor adapted, hence the multiple-of-16
  // rule for taps.
  const int32_t blocks = taps / 16;
  __m256i sum0 = _mm256_setzero_si256();
  __m256i sum1 = _mm256_setzero_si256();
  int32_t b = 0;
  // Two accumulators hide the latency of vpmaddwd on the long filters.
  for (; b + 1 < blocks; b += 2) {
    // Loaded once and used for both product and update, so the sum sees the coefficients as they
    // were before the steps are applied.
    const __m256i c0 = _mm256_loadu_si256(coef + b);
    const __m256i c1 = _mm256_loadu_si256(coef + b + 1);
    sum0 = _mm256_add_epi32(sum0, _mm256_madd_epi16(c0, _mm256_loadu_si256(in + b)));
    sum1 = _mm256_add_epi32(sum1, _mm256_madd_epi16(c1, _mm256_loadu_si256(in + b + 1)));
    if constexpr (Sign > 0) {
      // The add must wrap, not saturate, to match the scalar form: 32767 + 1 gives -32768.
      _mm256_storeu_si256(coef + b, _mm256_add_epi16(c0, _mm256_loadu_si256(step + b)));
      _mm256_storeu_si256(coef + b + 1, _mm256_add_epi16(c1, _mm256_loadu_si256(step + b + 1)));
    } else if constexpr (Sign < 0) {
      _mm256_storeu_si256(coef + b, _mm256_sub_epi16(c0, _mm256_loadu_si256(step + b)));
      _mm256_storeu_si256(coef + b + 1, _mm256_sub_epi16(c1, _mm256_loadu_si256(step + b + 1)));
    }
  }
  // An odd block count leaves one block: 48 taps make 3 blocks, the loop takes 0 and 1, and block
  // 2 is done here.
  if (b < blocks) {
    const __m256i c0 = _mm256_loadu_si256(coef + b);
    sum0 = _mm256_add_epi32(sum0, _mm256_madd_epi16(c0, _mm256_loadu_si256(in + b)));
    if constexpr (Sign > 0) {
      _mm256_storeu_si256(coef + b, _mm256_add_epi16(c0, _mm256_loadu_si256(step + b)));
    } else if constexpr (Sign < 0) {
      _mm256_storeu_si256(coef + b, _mm256_sub_epi16(c0, _mm256_loadu_si256(step + b)));
    }
  }
  // Addition modulo 2^32 gives the same total in any order, so splitting the sum over lanes and
  // accumulators still matches the scalar result bit for bit.
  return HorizontalSum(_mm256_add_epi32(sum0, sum1));
}

}  // namespace

int32_t DotAndAdaptAvx2(const int16_t* input, int16_t* coefficients, const int16_t* steps,
                        int32_t taps, int32_t direction) {
  // Only the sign of direction counts. Choosing the template here keeps that test out of the loop.
  if (direction > 0) return Run<1>(input, coefficients, steps, taps);
  if (direction < 0) return Run<-1>(input, coefficients, steps, taps);
  return Run<0>(input, coefficients, steps, taps);
}

}  // namespace ape
