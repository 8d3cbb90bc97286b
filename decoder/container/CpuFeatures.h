// The vector instruction sets the kernels may use, detected once and limited
// by one limit per process: the environment variable APE_CPU (scalar, sse2,
// avx2 or avx512), read once by each library that carries these kernels (the
// plugin module, the compressor library, the decoding library and the
// programs each hold their own copy), or a call of SetCpuLevelLimit, which
// tests, fuzzers and `apehost --cpu` make.
#pragma once

namespace ape {

// Avx512 means AVX-512 F and BW, with the operating system saving their state.
enum class CpuLevel : int { Scalar = 0, Sse2 = 1, Avx2 = 2, Avx512 = 3 };

// The highest level there is: what no limit means.
inline constexpr CpuLevel kTopCpuLevel = CpuLevel::Avx512;

// The environment variable that limits every library of the process.
inline constexpr const char* kCpuLimitVariable = "APE_CPU";

// What the processor offers.
CpuLevel DetectedCpuLevel();
// PCLMULQDQ, which no level implies; its kernels count as part of the Sse2
// level, so a limit of Scalar turns them off.
bool DetectedCarrylessMultiply();
// Never above what the processor has: min(wanted, detected). Every choice of
// a kernel table goes through this.
CpuLevel UsableCpuLevel(CpuLevel wanted);
// The highest level kernels are allowed to use from now on.
void SetCpuLevelLimit(CpuLevel limit);
// UsableCpuLevel(limit): what kernel tables are built from. The limit is
// APE_CPU until SetCpuLevelLimit is called, else no limit.
CpuLevel ActiveCpuLevel();
const char* CpuLevelName(CpuLevel level);
// The level of a name as CpuLevelName writes it; false for any other text.
bool ParseCpuLevel(const char* name, CpuLevel* out);

}  // namespace ape
