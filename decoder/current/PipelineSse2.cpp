// The prediction runs with the SSE2 kernel. Compiled with -msse2.
#include "decoder/current/KernelsSse2.h"
#include "decoder/current/PredictionPipeline.h"

namespace ape::pipeline {

PredictionRuns RunsSse2(int32_t version, int32_t level) {
  return RunsFor<sse2::Kernel>(version, level);
}

}  // namespace ape::pipeline
