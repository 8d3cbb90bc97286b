// The tests' pseudo-random numbers: xorshift32, the same on every platform,
// so a seed names the same data everywhere.
#pragma once

#include <cstdint>

namespace ape::test {

struct Xorshift32 {
  uint32_t state;
  uint32_t Next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
  // lo..hi, both included.
  int32_t In(int32_t lo, int32_t hi) {
    return lo + static_cast<int32_t>(Next() % static_cast<uint32_t>(hi - lo + 1));
  }
};

}  // namespace ape::test
