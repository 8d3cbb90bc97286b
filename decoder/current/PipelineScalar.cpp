// The prediction runs with the plain kernel: the reference for the vector
// pipelines, and what runs where no vector instruction set is available.
#include "decoder/current/FilterKernels.h"
#include "decoder/current/PredictionPipeline.h"

namespace ape {

namespace pipeline {
PredictionRuns RunsScalar(int32_t version, int32_t level) {
  return RunsFor<ScalarKernel>(version, level);
}
}  // namespace pipeline

PredictionRuns PredictionRunsFor(CpuLevel cpu, int32_t version, int32_t level) {
  cpu = UsableCpuLevel(cpu);
#if APE_HAVE_X86_KERNELS
  switch (cpu) {
    case CpuLevel::Avx512:
      return pipeline::RunsAvx512(version, level);
    case CpuLevel::Avx2:
      return pipeline::RunsAvx2(version, level);
    case CpuLevel::Sse2:
      return pipeline::RunsSse2(version, level);
    case CpuLevel::Scalar:
      break;
  }
#endif
  return pipeline::RunsScalar(version, level);
}

}  // namespace ape
