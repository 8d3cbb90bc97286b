// The split pieces with the plain kernel, and the choice of instruction set.
#include "decoder/current/FilterKernels.h"
#include "decoder/current/SplitRuns.h"

namespace ape {

namespace pipeline {
SplitRuns SplitScalar(int32_t version, int32_t level) {
  return SplitFor<ScalarKernel>(version, level);
}
}  // namespace pipeline

SplitRuns SplitRunsFor(CpuLevel cpu, int32_t version, int32_t level) {
  cpu = UsableCpuLevel(cpu);
#if APE_HAVE_X86_KERNELS
  switch (cpu) {
    case CpuLevel::Avx512:
      return pipeline::SplitAvx512(version, level);
    case CpuLevel::Avx2:
      return pipeline::SplitAvx2(version, level);
    case CpuLevel::Sse2:
      return pipeline::SplitSse2(version, level);
    case CpuLevel::Scalar:
      break;
  }
#endif
  return pipeline::SplitScalar(version, level);
}

}  // namespace ape
