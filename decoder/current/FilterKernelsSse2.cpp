// SSE2 entry of the kernel table: the tap counts in use get loops unrolled
// for them, any other multiple of 16 the general loop. Only kernels here;
// compiled with -msse2.
#include "decoder/current/FilterKernels.h"
#include "decoder/current/KernelsSse2.h"

namespace ape {

namespace {

template <int Sign>
int32_t Run(const int16_t* input, int16_t* coefficients, const int16_t* steps, int32_t taps) {
  switch (taps) {
    case 16:
      return sse2::RunFixed<Sign, 16>(input, coefficients, steps);
    case 32:
      return sse2::RunFixed<Sign, 32>(input, coefficients, steps);
    case 64:
      return sse2::RunFixed<Sign, 64>(input, coefficients, steps);
    case 128:
      return sse2::RunFixed<Sign, 128>(input, coefficients, steps);
    case 256:
      return sse2::RunFixed<Sign, 256>(input, coefficients, steps);
    case 1280:
      return sse2::RunFixed<Sign, 1280>(input, coefficients, steps);
    default:
      return sse2::RunAny<Sign>(input, coefficients, steps, taps);
  }
}

}  // namespace

int32_t DotAndAdaptSse2(const int16_t* input, int16_t* coefficients, const int16_t* steps,
                        int32_t taps, int32_t direction) {
  if (direction > 0) return Run<1>(input, coefficients, steps, taps);
  if (direction < 0) return Run<-1>(input, coefficients, steps, taps);
  return Run<0>(input, coefficients, steps, taps);
}

}  // namespace ape
