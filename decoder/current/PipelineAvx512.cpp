// The prediction runs with the AVX-512 kernel. Compiled with -mavx512f
// -mavx512bw.
#include "decoder/current/KernelsAvx512.h"
#include "decoder/current/PredictionPipeline.h"

namespace ape::pipeline {

PredictionRuns RunsAvx512(int32_t version, int32_t level) {
  return RunsFor<avx512::Kernel>(version, level);
}

}  // namespace ape::pipeline
