// The level-4000 routines of the prediction core: the delay stages against
// the writer's forward stages, and the long window, whose vector forms must
// match a plain loop of our own at every CPU level, on ordinary and extreme
// inputs (16-bit wrap of history and coefficients, long runs of one sign).
#include <gtest/gtest.h>

#include <vector>

#include "decoder/container/CpuFeatures.h"
#include "decoder/current/FilterKernels.h"
#include "decoder/legacy/LegacyPredictionCore.h"
#include "tests/legacy/LegacyPredictors.h"
#include "tests/legacy/Signals.h"

namespace ape {
namespace {

using test::Values;

legacy::DelayParams ToCore(const test::DelayParams& p) {
  legacy::DelayParams c;
  c.count = p.count;
  for (int k = 0; k < 16; ++k) {
    c.a[k] = p.a[k];
    c.b[k] = p.b[k];
  }
  return c;
}

Values DecodeDelays(int32_t version, Values scratch, const test::DelayParams& params) {
  Values out(scratch.size(), 0x5A5A5A5A);
  const auto n = static_cast<int32_t>(scratch.size());
  const legacy::DelayParams p = ToCore(params);
  if (version < 3320) {
    legacy::Unpredict4000Pre3320(scratch.data(), out.data(), n, p);
  } else if (version < 3600) {
    legacy::Unpredict4000From3320(scratch.data(), out.data(), n, p);
  } else if (version < 3700) {
    legacy::Unpredict4000From3600(scratch.data(), out.data(), n, p);
  } else {
    legacy::Unpredict4000From3700(scratch.data(), out.data(), n, p);
  }
  return out;
}

test::DelayParams Params(std::initializer_list<std::pair<int, int>> pairs) {
  test::DelayParams p;
  p.count = static_cast<int32_t>(pairs.size()) - 1;
  int k = 0;
  for (auto [a, b] : pairs) {
    p.a[k] = a;
    p.b[k] = b;
    ++k;
  }
  return p;
}

TEST(Level4000, DelayStagesInvertTheirForwardStages) {
  const test::DelayParams sets[] = {
      Params({{5, 9}}),                    // a count of 0 still runs one pair
      Params({{0, 7}, {3, 0}}),            // a zero delay is a plain copy
      Params({{1, 2}, {4, 8}, {16, 31}}),  // odd number of two-delay stages ends in out
      Params({{2, 3}, {31, 1}, {7, 7}, {9, 30}}),
      Params({{31, 31}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {8, 8}}),
  };
  const int32_t versions[] = {3300, 3319, 3320, 3599, 3600, 3699, 3700, 3799};
  const size_t counts[] = {20, 64, 65, 200, 9216};
  for (int32_t version : versions) {
    for (const test::DelayParams& p : sets) {
      for (size_t n : counts) {
        SCOPED_TRACE(testing::Message()
                     << "version " << version << " count " << n << " stages " << p.count + 1);
        for (const Values& y : {test::MusicLike(n, 30000, 5), test::FullRangeNoise(n, 6)}) {
          ASSERT_EQ(DecodeDelays(version, test::Predict4000(version, y, p), p), y);
        }
      }
    }
  }
  // Delays of 6 bits (up to 63) with sixteen pairs, below 3320 and from 3600.
  test::DelayParams wide;
  wide.count = 15;
  for (int k = 0; k < 16; ++k) {
    wide.a[k] = 63 - k;
    wide.b[k] = k * 4;
  }
  for (int32_t version : {3310, 3650, 3750}) {
    const Values y = test::MusicLike(9216, 20000, 7);
    EXPECT_EQ(DecodeDelays(version, test::Predict4000(version, y, wide), wide), y);
  }
}

TEST(Level4000, DelayFiltersFirstStepsByHand) {
  auto run = [](auto filter, Values src, size_t at, std::initializer_list<int32_t> history,
                auto... args) {
    size_t i = at - history.size();
    for (int32_t h : history) src[i++] = h;
    Values dst(src.size(), 0x5A5A5A5A);
    filter(src.data(), dst.data(), static_cast<int32_t>(src.size()), args...);
    return dst;
  };
  {
    // dst[64] = 5 + (100 >> 3); dst[65] = 0 + (17 >> 3).
    Values src(66, 0);
    src[64] = 5;
    Values d = run(legacy::FixedDelayFilter, src, 64, {100}, 1, true);
    EXPECT_EQ(d[64], 17);
    EXPECT_EQ(d[65], 2);
    // Subtracting a negative history: -100 >> 3 is -13.
    d = run(legacy::FixedDelayFilter, src, 64, {-100}, 1, false);
    EXPECT_EQ(d[64], 18);
  }
  {
    // Gain 512: 1000 * 512 >> 12 = 125; then (1000 ^ 7) > 0 raises it to 520
    // (adding) or lowers it to 504 (subtracting).
    Values src(34, 0);
    src[32] = 7;
    Values d = run(legacy::AdaptiveDelayFilter, src, 32, {1000, 2000}, 2, true);
    EXPECT_EQ(d[32], 132);
    EXPECT_EQ(d[33], 253);  // 2000 * 520 >> 12
    d = run(legacy::AdaptiveDelayFilter, src, 32, {1000, 2000}, 2, false);
    EXPECT_EQ(d[32], -118);
    EXPECT_EQ(d[33], -246);  // -(2000 * 504 >> 12)
  }
  {
    // (800 * 64 >> 9) - (160 * 64 >> 9) + 3; then gains 65 and 63:
    // (83 * 65 >> 9) - (800 * 63 >> 9) + 0.
    Values src(66, 0);
    src[64] = 3;
    const Values d = run(legacy::TwoDelayFilter, src, 64, {160, 800}, 1, 2);
    EXPECT_EQ(d[64], 83);
    EXPECT_EQ(d[65], -88);
  }
  // A count at the start index, or a zero delay, copies.
  Values src = test::MusicLike(64, 1000, 3);
  Values dst(64);
  legacy::TwoDelayFilter(src.data(), dst.data(), 64, 5, 6);
  EXPECT_EQ(dst, src);
  src = test::MusicLike(100, 1000, 3);
  dst.assign(100, 0);
  legacy::AdaptiveDelayFilter(src.data(), dst.data(), 100, 0, true);
  EXPECT_EQ(dst, src);
}

Values DecodeWindow(int32_t version, Values t, const FilterKernels& kernels) {
  Values out(t.size(), 0x5A5A5A5A);
  std::vector<int16_t> history(t.size() + 1), signs(t.size() + 1);
  legacy::Unpredict4000From3800(t.data(), out.data(), static_cast<int32_t>(t.size()), version,
                                kernels, history.data(), signs.data());
  return out;
}

std::vector<Values> WindowInputs(size_t n) {
  std::vector<Values> inputs{test::MusicLike(n, 30000, 8), test::MusicLike(n, 3000000, 9),
                             test::FullRangeNoise(n, 10)};
  // Full-scale 16-bit edges and a long run of one sign, so that coefficients wrap.
  Values edges(n);
  for (size_t i = 0; i < n; ++i) edges[i] = (i / 3) % 2 ? 32767 : -32768;
  inputs.push_back(edges);
  Values run(n, 30000);
  for (size_t i = 0; i < n; i += 97) run[i] = 0;
  inputs.push_back(run);
  return inputs;
}

TEST(Level4000, WindowMatchesThePlainLoopAtEveryCpuLevel) {
  const CpuLevel levels[] = {CpuLevel::Scalar, CpuLevel::Sse2, CpuLevel::Avx2, CpuLevel::Avx512};
  struct Case {
    int32_t version;
    size_t count;
  };
  const Case cases[] = {{3800, 133}, {3800, 134},  {3829, 2000}, {3830, 261},
                        {3830, 262}, {3830, 2000}, {3920, 40000}};
  for (const Case& c : cases) {
    for (const Values& t : WindowInputs(c.count)) {
      SCOPED_TRACE(testing::Message() << "version " << c.version << " count " << c.count);
      const Values reference = test::Unpredict4000From3800Reference(c.version, t);
      for (CpuLevel level : levels) {
        if (static_cast<int>(level) > static_cast<int>(DetectedCpuLevel())) continue;
        SCOPED_TRACE(CpuLevelName(level));
        SetCpuLevelLimit(level);
        ASSERT_EQ(DecodeWindow(c.version, t, ActiveFilterKernels()), reference);
      }
      SetCpuLevelLimit(kTopCpuLevel);
    }
  }
}

TEST(Level4000, WindowInvertsItsForwardStages) {
  struct Case {
    int32_t version;
    size_t count;
  };
  // Below 134 (3800..3829) and 262 (3830 on) the values pass through.
  const Case cases[] = {{3800, 133}, {3800, 134},  {3829, 5000}, {3830, 261},
                        {3830, 262}, {3830, 5000}, {3910, 20000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "version " << c.version << " count " << c.count);
    for (const Values& y : WindowInputs(c.count)) {
      const Values t = test::Predict4000(c.version, y, {});
      ASSERT_EQ(DecodeWindow(c.version, t, ActiveFilterKernels()), y);
      if (c.count == 133 || c.count == 261) {
        EXPECT_EQ(t, y);
      }
    }
  }
}

}  // namespace
}  // namespace ape
