// The tests' other pseudo-random numbers: a 32-bit linear congruential
// generator. Old streams, signals and hand-made PCM are fixed by its seeds,
// so it stays beside Xorshift32 rather than giving way to it.
#pragma once

#include <cstdint>

namespace ape::test {

struct Lcg32 {
  uint32_t state;
  // The next state; its high bits are the better ones.
  uint32_t Next() {
    state = state * 1664525u + 1013904223u;
    return state;
  }
};

}  // namespace ape::test
