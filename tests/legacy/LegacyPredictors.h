// Test side: the forward cascades of old streams, turning channel values into
// the residuals an encoder would store. Each is the exact inverse of one
// anti-predictor or level-4000 routine: every prediction term depends only on
// past outputs and on gains both sides adapt identically, so the encoder
// subtracts what the decoder adds. Written on their own (64-bit products,
// one array per stage), not by calling the decoder.
#pragma once

#include <cstdint>
#include <vector>

namespace ape::test {

using Values = std::vector<int32_t>;

// The residuals for level 1000..3000 (the variant chosen by version).
Values PredictLevel(int32_t level, int32_t version, const Values& y);

// Level 4000 below 3800: the delay-filter parameters of one channel.
struct DelayParams {
  int32_t count = 0;  // n: n + 1 pairs are stored
  int32_t a[16] = {};
  int32_t b[16] = {};
};
// Level 4000: residuals for values y. Below 3800 params selects the delay
// stages; from 3800 it is unused.
Values Predict4000(int32_t version, const Values& y, const DelayParams& params);

// The plain window stage of level 4000 from 3800, run forwards: the literal
// reference for the vector kernels (out = input of the routine's window stage).
// Exposed so tests can compare whole routines across CPU levels.
Values Unpredict4000From3800Reference(int32_t version, const Values& t);

}  // namespace ape::test
