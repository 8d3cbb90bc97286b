// The scalar reference of the fused filter loop and the dispatch table.
#include "compressor/core/EncoderKernels.h"

namespace ape::enc {

int32_t AdaptAndDotScalar(const int16_t* input, int16_t* coefficients, const int16_t* steps,
                          int32_t taps, int32_t direction) {
  uint32_t sum = 0;
  for (int32_t j = 0; j < taps; ++j) {
    int32_t c = coefficients[j];
    if (direction > 0) c += steps[j];
    if (direction < 0) c -= steps[j];
    coefficients[j] = static_cast<int16_t>(static_cast<uint16_t>(c));
    sum += static_cast<uint32_t>(coefficients[j] * input[j]);
  }
  return static_cast<int32_t>(sum);
}

namespace {
constexpr EncoderKernels kScalar{AdaptAndDotScalar, CpuLevel::Scalar};
#if defined(__x86_64__) || defined(__i386__)
constexpr EncoderKernels kSse2{AdaptAndDotSse2, CpuLevel::Sse2};
constexpr EncoderKernels kAvx2{AdaptAndDotAvx2, CpuLevel::Avx2};
#endif
}  // namespace

const EncoderKernels& EncoderKernelsFor(CpuLevel level) {
  CpuLevel usable = level < DetectedCpuLevel() ? level : DetectedCpuLevel();
#if defined(__x86_64__) || defined(__i386__)
  if (usable >= CpuLevel::Avx2) return kAvx2;
  if (usable >= CpuLevel::Sse2) return kSse2;
#else
  (void)usable;
#endif
  return kScalar;
}

const EncoderKernels& ActiveEncoderKernels() { return EncoderKernelsFor(ActiveCpuLevel()); }

}  // namespace ape::enc
