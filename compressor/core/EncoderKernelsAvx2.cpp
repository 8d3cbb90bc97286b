// AVX2 form of the fused filter loop: sixteen taps per register, two
// accumulators when the tap count allows. Compiled with -mavx2; reached only
// through the dispatch table.
#include <immintrin.h>

#include "compressor/core/EncoderKernels.h"

namespace ape::enc {

namespace {

template <int Direction>
inline __m256i Step(const int16_t* input, int16_t* coefficients, const int16_t* steps) {
  auto* c = reinterpret_cast<__m256i*>(coefficients);
  __m256i v = _mm256_loadu_si256(c);
  if constexpr (Direction > 0) {
    v = _mm256_add_epi16(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(steps)));
    _mm256_storeu_si256(c, v);
  } else if constexpr (Direction < 0) {
    v = _mm256_sub_epi16(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(steps)));
    _mm256_storeu_si256(c, v);
  }
  // vpmaddwd wraps only for (-32768)^2 * 2, which is right modulo 2^32.
  return _mm256_madd_epi16(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(input)));
}

template <int Direction>
int32_t Run(const int16_t* input, int16_t* coefficients, const int16_t* steps, int32_t taps) {
  __m256i sum0 = _mm256_setzero_si256();
  __m256i sum1 = _mm256_setzero_si256();
  int32_t j = 0;
  for (; j + 32 <= taps; j += 32) {
    sum0 = _mm256_add_epi32(sum0, Step<Direction>(input + j, coefficients + j, steps + j));
    sum1 = _mm256_add_epi32(sum1,
                            Step<Direction>(input + j + 16, coefficients + j + 16, steps + j + 16));
  }
  if (j < taps)
    sum0 = _mm256_add_epi32(sum0, Step<Direction>(input + j, coefficients + j, steps + j));
  const __m256i sum = _mm256_add_epi32(sum0, sum1);
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return _mm_cvtsi128_si32(s);
}

}  // namespace

int32_t AdaptAndDotAvx2(const int16_t* input, int16_t* coefficients, const int16_t* steps,
                        int32_t taps, int32_t direction) {
  if (direction > 0) return Run<1>(input, coefficients, steps, taps);
  if (direction < 0) return Run<-1>(input, coefficients, steps, taps);
  return Run<0>(input, coefficients, steps, taps);
}

}  // namespace ape::enc
