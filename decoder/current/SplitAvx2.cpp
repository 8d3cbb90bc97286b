// The split pieces with the AVX2 kernel. Compiled with -mavx2.
#include "decoder/current/KernelsAvx2.h"
#include "decoder/current/SplitRuns.h"

namespace ape::pipeline {

SplitRuns SplitAvx2(int32_t version, int32_t level) {
  return SplitFor<avx2::Kernel>(version, level);
}

}  // namespace ape::pipeline
