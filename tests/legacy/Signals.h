// Test side: deterministic music-like and extreme signals for round trips.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "tests/support/Lcg32.h"

namespace ape::test {

// Two drifting tones plus noise, peak about amplitude; seed varies the noise.
inline std::vector<int32_t> MusicLike(size_t n, int32_t amplitude, uint32_t seed) {
  std::vector<int32_t> v(n);
  Lcg32 random{seed * 2654435761u + 1u};
  // Two oscillators turned by rotation, the second slowly detuned.
  const double w1 = 0.013 + 0.001 * (seed % 7), w2 = 0.21;
  const double c1 = std::cos(w1), s1 = std::sin(w1), c2 = std::cos(w2), s2 = std::sin(w2);
  double x1 = 1, y1 = 0, x2 = 1, y2 = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t s = random.Next();
    const double nx1 = x1 * c1 - y1 * s1, nx2 = x2 * c2 - y2 * s2;
    y1 = x1 * s1 + y1 * c1;
    y2 = x2 * s2 + y2 * c2;
    x1 = nx1;
    x2 = nx2;
    const double tone = 0.6 * y1 + 0.25 * y2 * (0.75 + 0.25 * x1);
    const double noise = (static_cast<double>(s >> 8) / 16777216.0 - 0.5) * 0.2;
    v[i] = static_cast<int32_t>(std::lround((tone + noise) * amplitude));
    if (v[i] > amplitude) v[i] = amplitude;
    if (v[i] < -amplitude - 1) v[i] = -amplitude - 1;
  }
  return v;
}

// Uniform noise over the whole 32-bit range: exercises every wrap-around.
inline std::vector<int32_t> FullRangeNoise(size_t n, uint32_t seed) {
  std::vector<int32_t> v(n);
  uint64_t s = seed * 0x9E3779B97F4A7C15ull + 7;
  for (size_t i = 0; i < n; ++i) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    v[i] = static_cast<int32_t>(static_cast<uint32_t>(s >> 16));
  }
  return v;
}

}  // namespace ape::test
