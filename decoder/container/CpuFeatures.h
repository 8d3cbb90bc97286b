// The vector instruction sets the kernels may use, detected once and limited
// by a mask that tests, fuzzers and `apehost --cpu` set, so that every vector
// form can be compared with the plain scalar one on the same machine.
#pragma once

namespace ape {

enum class CpuLevel : int { Scalar = 0, Sse2 = 1, Ssse3 = 2, Avx2 = 3 };

// What the processor offers.
CpuLevel DetectedCpuLevel();
// The highest level kernels are allowed to use (default: no limit).
void SetCpuLevelLimit(CpuLevel limit);
// min(detected, limit): what kernel tables are built from.
CpuLevel ActiveCpuLevel();
const char* CpuLevelName(CpuLevel level);

}  // namespace ape
