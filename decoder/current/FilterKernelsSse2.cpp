// SSE2 form of the fused filter kernel: pmaddwd sums pairs of 16 x 16-bit
// products into 32-bit lanes (the one overflowing pair, -32768 squared twice,
// wraps to 2^31 exactly as the sum modulo 2^32 wants), and paddw/psubw wrap
// the coefficients at 16 bits. Only kernels here; compiled with -msse2.
#include <emmintrin.h>

#include <cstdint>

#include "decoder/current/FilterKernels.h"

namespace ape {

int32_t DotAndAdaptSse2(const int16_t* input, int16_t* coefficients, const int16_t* steps,
                        int32_t taps, int32_t direction) {
  __m128i sum0 = _mm_setzero_si128();
  __m128i sum1 = _mm_setzero_si128();
  auto* coef = reinterpret_cast<__m128i*>(coefficients);
  const auto* in = reinterpret_cast<const __m128i*>(input);
  const auto* step = reinterpret_cast<const __m128i*>(steps);
  const int32_t blocks = taps / 16;
  if (direction > 0) {
    for (int32_t b = 0; b < blocks; ++b) {
      const __m128i c0 = _mm_loadu_si128(coef + 2 * b);
      const __m128i c1 = _mm_loadu_si128(coef + 2 * b + 1);
      sum0 = _mm_add_epi32(sum0, _mm_madd_epi16(c0, _mm_loadu_si128(in + 2 * b)));
      sum1 = _mm_add_epi32(sum1, _mm_madd_epi16(c1, _mm_loadu_si128(in + 2 * b + 1)));
      _mm_storeu_si128(coef + 2 * b, _mm_add_epi16(c0, _mm_loadu_si128(step + 2 * b)));
      _mm_storeu_si128(coef + 2 * b + 1, _mm_add_epi16(c1, _mm_loadu_si128(step + 2 * b + 1)));
    }
  } else if (direction < 0) {
    for (int32_t b = 0; b < blocks; ++b) {
      const __m128i c0 = _mm_loadu_si128(coef + 2 * b);
      const __m128i c1 = _mm_loadu_si128(coef + 2 * b + 1);
      sum0 = _mm_add_epi32(sum0, _mm_madd_epi16(c0, _mm_loadu_si128(in + 2 * b)));
      sum1 = _mm_add_epi32(sum1, _mm_madd_epi16(c1, _mm_loadu_si128(in + 2 * b + 1)));
      _mm_storeu_si128(coef + 2 * b, _mm_sub_epi16(c0, _mm_loadu_si128(step + 2 * b)));
      _mm_storeu_si128(coef + 2 * b + 1, _mm_sub_epi16(c1, _mm_loadu_si128(step + 2 * b + 1)));
    }
  } else {
    for (int32_t b = 0; b < blocks; ++b) {
      sum0 = _mm_add_epi32(
          sum0, _mm_madd_epi16(_mm_loadu_si128(coef + 2 * b), _mm_loadu_si128(in + 2 * b)));
      sum1 = _mm_add_epi32(
          sum1, _mm_madd_epi16(_mm_loadu_si128(coef + 2 * b + 1), _mm_loadu_si128(in + 2 * b + 1)));
    }
  }
  __m128i sum = _mm_add_epi32(sum0, sum1);
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(sum);
}

}  // namespace ape
