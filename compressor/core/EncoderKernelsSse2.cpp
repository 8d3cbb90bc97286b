// SSE2 form of the fused filter loop: eight taps per register, sixteen per
// iteration. Compiled with -msse2; reached only through the dispatch table.
#include <emmintrin.h>

#include "compressor/core/EncoderKernels.h"

namespace ape::enc {

namespace {

template <int Direction>
int32_t Run(const int16_t* input, int16_t* coefficients, const int16_t* steps, int32_t taps) {
  __m128i sum0 = _mm_setzero_si128();
  __m128i sum1 = _mm_setzero_si128();
  for (int32_t j = 0; j < taps; j += 16) {
    auto* c = reinterpret_cast<__m128i*>(coefficients + j);
    __m128i c0 = _mm_loadu_si128(c);
    __m128i c1 = _mm_loadu_si128(c + 1);
    if constexpr (Direction != 0) {
      const auto* s = reinterpret_cast<const __m128i*>(steps + j);
      if constexpr (Direction > 0) {
        c0 = _mm_add_epi16(c0, _mm_loadu_si128(s));
        c1 = _mm_add_epi16(c1, _mm_loadu_si128(s + 1));
      } else {
        c0 = _mm_sub_epi16(c0, _mm_loadu_si128(s));
        c1 = _mm_sub_epi16(c1, _mm_loadu_si128(s + 1));
      }
      _mm_storeu_si128(c, c0);
      _mm_storeu_si128(c + 1, c1);
    }
    const auto* x = reinterpret_cast<const __m128i*>(input + j);
    // pmaddwd wraps only for (-32768)^2 * 2, which is right modulo 2^32.
    sum0 = _mm_add_epi32(sum0, _mm_madd_epi16(c0, _mm_loadu_si128(x)));
    sum1 = _mm_add_epi32(sum1, _mm_madd_epi16(c1, _mm_loadu_si128(x + 1)));
  }
  __m128i sum = _mm_add_epi32(sum0, sum1);
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
  return _mm_cvtsi128_si32(sum);
}

}  // namespace

int32_t AdaptAndDotSse2(const int16_t* input, int16_t* coefficients, const int16_t* steps,
                        int32_t taps, int32_t direction) {
  if (direction > 0) return Run<1>(input, coefficients, steps, taps);
  if (direction < 0) return Run<-1>(input, coefficients, steps, taps);
  return Run<0>(input, coefficients, steps, taps);
}

}  // namespace ape::enc
