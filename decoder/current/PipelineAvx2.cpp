// The prediction runs with the AVX2 kernel. Compiled with -mavx2.
#include "decoder/current/KernelsAvx2.h"
#include "decoder/current/PredictionPipeline.h"

namespace ape::pipeline {

PredictionRuns RunsAvx2(int32_t version, int32_t level) {
  return RunsFor<avx2::Kernel>(version, level);
}

}  // namespace ape::pipeline
