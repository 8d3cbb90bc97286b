// AVX-512 entry of the kernel table: the tap counts in use get loops unrolled
// for them, any other multiple of 16 the general loop. Only kernels here;
// compiled with -mavx512f -mavx512bw.
#include "decoder/current/FilterKernels.h"
#include "decoder/current/KernelsAvx512.h"

namespace ape {

namespace {

template <int Sign>
int32_t Run(const int16_t* input, int16_t* coefficients, const int16_t* steps, int32_t taps) {
  switch (taps) {
    case 16:
      return avx512::narrow::RunFixed<Sign, 16>(input, coefficients, steps);
    case 32:
      return avx512::narrow::HorizontalSum(
          avx512::Fold(avx512::Block<Sign>(input, coefficients, steps)));
    case 64:
      return avx512::narrow::HorizontalSum(
          avx512::Fold(avx512::RunLong<Sign, 64>(input, coefficients, steps)));
    case 128:
      return avx512::narrow::HorizontalSum(
          avx512::Fold(avx512::RunLong<Sign, 128>(input, coefficients, steps)));
    case 256:
      return avx512::narrow::HorizontalSum(
          avx512::Fold(avx512::RunLongAligned<Sign, 256>(input, coefficients, steps)));
    case 1280:
      return avx512::narrow::HorizontalSum(
          avx512::Fold(avx512::RunLongAligned<Sign, 1280>(input, coefficients, steps)));
    default:
      return avx512::RunAny<Sign>(input, coefficients, steps, taps);
  }
}

}  // namespace

int32_t DotAndAdaptAvx512(const int16_t* input, int16_t* coefficients, const int16_t* steps,
                          int32_t taps, int32_t direction) {
  if (direction > 0) return Run<1>(input, coefficients, steps, taps);
  if (direction < 0) return Run<-1>(input, coefficients, steps, taps);
  return Run<0>(input, coefficients, steps, taps);
}

}  // namespace ape
