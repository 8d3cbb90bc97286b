#include "decoder/container/CpuFeatures.h"

#include <atomic>

namespace ape {

namespace {
std::atomic<int> gLimit{static_cast<int>(CpuLevel::Avx2)};

CpuLevel Detect() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return CpuLevel::Avx2;
  if (__builtin_cpu_supports("ssse3")) return CpuLevel::Ssse3;
  if (__builtin_cpu_supports("sse2")) return CpuLevel::Sse2;
#endif
  return CpuLevel::Scalar;
}
}  // namespace

CpuLevel DetectedCpuLevel() {
  static const CpuLevel detected = Detect();
  return detected;
}

void SetCpuLevelLimit(CpuLevel limit) { gLimit.store(static_cast<int>(limit)); }

CpuLevel ActiveCpuLevel() {
  const int detected = static_cast<int>(DetectedCpuLevel());
  const int limit = gLimit.load();
  return static_cast<CpuLevel>(detected < limit ? detected : limit);
}

const char* CpuLevelName(CpuLevel level) {
  switch (level) {
    case CpuLevel::Scalar: return "scalar";
    case CpuLevel::Sse2: return "sse2";
    case CpuLevel::Ssse3: return "ssse3";
    case CpuLevel::Avx2: return "avx2";
  }
  return "unknown";
}

}  // namespace ape
