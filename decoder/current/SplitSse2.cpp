// The split pieces with the SSE2 kernel. Compiled with -msse2.
#include "decoder/current/KernelsSse2.h"
#include "decoder/current/SplitRuns.h"

namespace ape::pipeline {

SplitRuns SplitSse2(int32_t version, int32_t level) {
  return SplitFor<sse2::Kernel>(version, level);
}

}  // namespace ape::pipeline
