// The plain reference form of the fused filter kernel and the table that
// picks a form for a CPU level. The vector forms live in their own files,
// each compiled for its instruction set.
#include "decoder/current/FilterKernels.h"

namespace ape {

int32_t DotAndAdaptScalar(const int16_t* input, int16_t* coefficients, const int16_t* steps,
                          int32_t taps, int32_t direction) {
  return DotAndAdaptPlain(input, coefficients, steps, taps, direction);
}

namespace {

constexpr FilterKernels kScalar{DotAndAdaptScalar, CpuLevel::Scalar};
#if APE_HAVE_X86_KERNELS
constexpr FilterKernels kSse2{DotAndAdaptSse2, CpuLevel::Sse2};
constexpr FilterKernels kAvx2{DotAndAdaptAvx2, CpuLevel::Avx2};
constexpr FilterKernels kAvx512{DotAndAdaptAvx512, CpuLevel::Avx512};
#endif

}  // namespace

const FilterKernels& FilterKernelsFor(CpuLevel level) {
  level = UsableCpuLevel(level);
#if APE_HAVE_X86_KERNELS
  switch (level) {
    case CpuLevel::Avx512:
      return kAvx512;
    case CpuLevel::Avx2:
      return kAvx2;
    case CpuLevel::Sse2:
      return kSse2;
    case CpuLevel::Scalar:
      break;
  }
#endif
  return kScalar;
}

const FilterKernels& ActiveFilterKernels() { return FilterKernelsFor(ActiveCpuLevel()); }

}  // namespace ape
