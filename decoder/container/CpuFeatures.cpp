/*
 * Finds the highest vector level the processor supports and caps it with a limit kept in one
 * atomic. ActiveCpuLevel fills that limit from the environment on first use, unless
 * SetCpuLevelLimit has already stored one, and clamps the result to the detected level. Detection
 * runs once and is cached, while the limit may be replaced at any time.
 */
#include "decoder/container/CpuFeatures.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace ape {

namespace {
// Lies outside the CpuLevel values 0 to 3, so it cannot be mistaken for a stored limit.
constexpr int kUnset = -1;
std::atomic<int> gLimit{kUnset};

CpuLevel Detect() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  // The runtime checks that the operating system saves the wider registers.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) {
    return CpuLevel::Avx512;
  }
  if (__builtin_cpu_supports("avx2")) return CpuLevel::Avx2;
  if (__builtin_cpu_supports("sse2")) return CpuLevel::Sse2;
#endif
  return CpuLevel::Scalar;
}

// The limit the process was started with; an unknown name limits nothing.
CpuLevel FromEnvironment() {
  const char* name = std::getenv(kCpuLimitVariable);
  CpuLevel level = kTopCpuLevel;
  if (name != nullptr && !ParseCpuLevel(name, &level)) level = kTopCpuLevel;
  return level;
}
}  // namespace

CpuLevel DetectedCpuLevel() {
  static const CpuLevel detected = Detect();
  return detected;
}

bool DetectedCarrylessMultiply() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool detected = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
  }();
  return detected;
#else
  return false;
#endif
}

CpuLevel UsableCpuLevel(CpuLevel wanted) {
  const CpuLevel detected = DetectedCpuLevel();
  return static_cast<int>(wanted) < static_cast<int>(detected) ? wanted : detected;
}

void SetCpuLevelLimit(CpuLevel limit) { gLimit.store(static_cast<int>(limit)); }

CpuLevel ActiveCpuLevel() {
  int limit = gLimit.load();
  if (limit == kUnset) {
    static const CpuLevel initial = FromEnvironment();
    int expected = kUnset;
    // The exchange succeeds only while the limit is still unset. If another thread has called
    // SetCpuLevelLimit since the load above, its value stays and the reload picks it up.
    gLimit.compare_exchange_strong(expected, static_cast<int>(initial));
    limit = gLimit.load();
  }
  return UsableCpuLevel(static_cast<CpuLevel>(limit));
}

const char* CpuLevelName(CpuLevel level) {
  switch (level) {
    case CpuLevel::Scalar:
      return "scalar";
    case CpuLevel::Sse2:
      return "sse2";
    case CpuLevel::Avx2:
      return "avx2";
    case CpuLevel::Avx512:
      return "avx512";
  }
  return "unknown";
}

bool ParseCpuLevel(const char* name, CpuLevel* out) {
  if (name == nullptr) return false;
  // The comparison is exact and case-sensitive: "avx2" matches, "AVX2" does not, and out is then
  // left untouched.
  for (CpuLevel level : {CpuLevel::Scalar, CpuLevel::Sse2, CpuLevel::Avx2, CpuLevel::Avx512}) {
    if (std::strcmp(name, CpuLevelName(level)) == 0) {
      *out = level;
      return true;
    }
  }
  return false;
}

}  // namespace ape
