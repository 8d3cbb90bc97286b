// The split pieces with the AVX-512 kernel. Compiled with -mavx512f
// -mavx512bw.
#include "decoder/current/KernelsAvx512.h"
#include "decoder/current/SplitRuns.h"

namespace ape::pipeline {

SplitRuns SplitAvx512(int32_t version, int32_t level) {
  return SplitFor<avx512::Kernel>(version, level);
}

}  // namespace ape::pipeline
