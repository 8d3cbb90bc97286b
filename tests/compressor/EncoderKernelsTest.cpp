// Every vector form of the encoder's fused filter loop against the scalar
// reference: random and extreme inputs, every tap count in use, each
// direction, and the coefficient array compared after each call.
#include <gtest/gtest.h>

#include <vector>

#include "compressor/core/EncoderKernels.h"
#include "decoder/container/CpuFeatures.h"

namespace ape::enc {
namespace {

TEST(EncoderKernels, VectorFormsMatchScalar) {
  uint32_t s = 99;
  auto next = [&s] {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  };
  const int16_t extremes[] = {-32768, 32767, -32767, 0, 1, -1};
  for (CpuLevel level : {CpuLevel::Sse2, CpuLevel::Avx2}) {
    const EncoderKernels& k = EncoderKernelsFor(level);
    if (k.level == CpuLevel::Scalar) continue;  // not on this processor
    SCOPED_TRACE(CpuLevelName(k.level));
    for (int32_t taps : {16, 32, 64, 256, 1280}) {
      for (int trial = 0; trial < 40; ++trial) {
        // Offsets of one element: the filter windows are not aligned.
        std::vector<int16_t> input(static_cast<size_t>(taps) + 1), steps(input.size()),
            coefficients(input.size());
        const bool extreme = trial % 2 == 1;
        for (size_t j = 0; j < input.size(); ++j) {
          input[j] = extreme ? extremes[next() % 6] : static_cast<int16_t>(next());
          steps[j] = extreme ? extremes[next() % 6] : static_cast<int16_t>(next() % 65 - 32);
          coefficients[j] = extreme ? extremes[next() % 6] : static_cast<int16_t>(next());
        }
        const int32_t direction = static_cast<int32_t>(next() % 3) - 1;
        std::vector<int16_t> expected = coefficients;
        const int32_t want = AdaptAndDotScalar(input.data() + 1, expected.data() + 1,
                                               steps.data() + 1, taps, direction);
        const int32_t got = k.adaptAndDot(input.data() + 1, coefficients.data() + 1,
                                          steps.data() + 1, taps, direction);
        ASSERT_EQ(got, want) << "taps " << taps << " trial " << trial;
        ASSERT_EQ(coefficients, expected) << "taps " << taps << " trial " << trial;
      }
    }
  }
}

// The sum wraps modulo 2^32: all taps at -32768 x -32768 make 2^30 each.
TEST(EncoderKernels, ScalarSumWrapsAndUpdatesWrapAt16Bits) {
  std::vector<int16_t> input(16, -32768), coefficients(16, -32767), steps(16, 1);
  const int32_t dot = AdaptAndDotScalar(input.data(), coefficients.data(), steps.data(), 16, -1);
  EXPECT_EQ(coefficients[0], -32768);
  EXPECT_EQ(static_cast<uint32_t>(dot), 0u);  // 16 x 2^30 = 2^34
  const int32_t again = AdaptAndDotScalar(input.data(), coefficients.data(), steps.data(), 16, -1);
  EXPECT_EQ(coefficients[0], 32767);
  EXPECT_EQ(again, 1 << 19);  // 16 x (-2^30 + 2^15) = -2^34 + 2^19
}

}  // namespace
}  // namespace ape::enc
