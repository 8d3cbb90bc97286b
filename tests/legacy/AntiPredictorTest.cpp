// The anti-predictor family: every variant against the forward cascade of
// the test writer, hand-worked first steps where a shared misreading could
// hide (zero terms under rules N, P, X and E, lag parity, shift rounding),
// and the choice of variant by level and version.
#include <gtest/gtest.h>

#include <memory>
#include <typeinfo>

#include "decoder/legacy/AntiPredictor.h"
#include "tests/legacy/LegacyPredictors.h"
#include "tests/legacy/Signals.h"

namespace ape {
namespace {

using test::Values;

struct Variant {
  int32_t level;
  int32_t version;
  int32_t minimum;
};

const Variant kVariants[] = {
    {1000, 3300, 32}, {1000, 3320, 3}, {2000, 3310, 32}, {2000, 3320, 8},  {2000, 3800, 8},
    {3000, 3300, 32}, {3000, 3320, 8}, {3000, 3600, 16}, {3000, 3700, 20}, {3000, 3800, 20},
};

Values Decode(int32_t level, int32_t version, Values residuals) {
  auto anti = CreateAntiPredictor(level, version);
  const auto n = static_cast<int32_t>(residuals.size());
  if (level == 1000 && version >= 3320) {
    anti->Unpredict(residuals.data(), nullptr, n);
    return residuals;
  }
  Values out(residuals.size(), 0x5A5A5A5A);
  anti->Unpredict(residuals.data(), out.data(), n);
  return out;
}

TEST(AntiPredictor, EveryVariantInvertsItsCascade) {
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(testing::Message() << "level " << v.level << " version " << v.version);
    const int32_t counts[] = {0, 1, 2, v.minimum - 1, v.minimum, v.minimum + 1, 3000};
    for (int32_t n : counts) {
      if (n < 0) continue;
      SCOPED_TRACE(testing::Message() << "count " << n);
      const size_t size = static_cast<size_t>(n);
      for (const Values& y : {test::MusicLike(size, 30000, 1), test::MusicLike(size, 8000000, 2),
                              test::FullRangeNoise(size, 3)}) {
        const Values residuals = test::PredictLevel(v.level, v.version, y);
        ASSERT_EQ(Decode(v.level, v.version, residuals), y);
      }
    }
  }
}

TEST(AntiPredictor, BelowTheMinimumTheInputPassesThrough) {
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(testing::Message() << "level " << v.level << " version " << v.version);
    Values x = test::MusicLike(static_cast<size_t>(v.minimum - 1), 1000, 4);
    EXPECT_EQ(Decode(v.level, v.version, x), x);
  }
}

// Inputs that are zero except at one index, so that the first steps can be
// worked out by hand from the cascade's description.
Values Impulse(size_t n, size_t at, int32_t value, std::initializer_list<int32_t> after = {}) {
  Values x(n, 0);
  x[at] = value;
  size_t i = at + 1;
  for (int32_t a : after) x[i++] = a;
  return x;
}

TEST(AntiPredictor, HandWorkedFirstSteps) {
  struct Case {
    const char* what;
    int32_t level, version;
    Values x;
    std::vector<std::pair<size_t, int32_t>> expected;
  };
  const Case cases[] = {
      // Rule N: a zero term counts as negative (gain 4000 -> 3996); a zero
      // input leaves the gain alone.
      {"1000 pre-3320", 1000, 3300, Impulse(32, 8, 1000), {{8, 1000}, {9, 1951}, {10, 2831}}},
      // Running total of 20 + (5 + (30 * 375 >> 9)).
      {"1000 from 3320, three values", 1000, 3320, {10, 20, 5}, {{0, 10}, {1, 20}, {2, 46}}},
      {"1000 from 3320, two values", 1000, 3320, {10, 20}, {{0, 10}, {1, 20}}},
      // Rule X: a residual equal to the prediction term lowers the gain (375 -> 374).
      {"1000 from 3320, rule X", 1000, 3320, {0, 1000, 2000, 0}, {{2, 4464}, {3, 8794}}},
      {"2000 pre-3320", 2000, 3310, Impulse(32, 8, 1000), {{8, 1000}, {9, 2625}}},
      {"2000 from 3320", 2000, 3320, Impulse(8, 5, 1000), {{5, 1000}, {6, 2604}}},
      // Rule P: a zero term counts as positive (gains rise to 68, 119, 65).
      {"2000 from 3800, rule P", 2000, 3800, Impulse(8, 4, 1000), {{4, 1000}, {5, 2599}}},
      // Input minus 1; a zero history value counts as negative at odd lags;
      // (-1000 >> 10) rounds to -1.
      {"3000 from 3600", 3000, 3600, Impulse(16, 13, 1001, {1}), {{13, 1000}, {14, 2579}}},
      {"3000 from 3700", 3000, 3700, Impulse(20, 16, 1001, {1}), {{16, 1000}, {17, 2583}}},
      // The taps adapt on the raw input; -1000 >> 9 rounds to -2.
      {"3000 from 3800", 3000, 3800, Impulse(20, 16, 1000), {{16, 1000}, {17, 2601}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Values y = Decode(c.level, c.version, c.x);
    for (const auto& [index, value] : c.expected) EXPECT_EQ(y[index], value) << "at " << index;
  }
  // One block short of the minimum: a plain copy.
  Values shortInput = Impulse(31, 8, 1000);
  EXPECT_EQ(Decode(1000, 3300, shortInput), shortInput);
}

TEST(AntiPredictor, FactoryPicksTheVariantByLevelAndVersion) {
  struct Case {
    int32_t level, version;
    const std::type_info* type;  // null: no object
  };
  const Case cases[] = {
      {1000, 3319, &typeid(AntiPredictor1000Pre3320)},
      {1000, 3320, &typeid(AntiPredictor1000From3320)},
      {1000, 3920, &typeid(AntiPredictor1000From3320)},
      {2000, 3319, &typeid(AntiPredictor2000Pre3320)},
      {2000, 3320, &typeid(AntiPredictor2000From3320)},
      {2000, 3799, &typeid(AntiPredictor2000From3320)},
      {2000, 3800, &typeid(AntiPredictor2000From3800)},
      {3000, 3319, &typeid(AntiPredictor3000Pre3320)},
      {3000, 3320, &typeid(AntiPredictor3000From3320)},
      {3000, 3599, &typeid(AntiPredictor3000From3320)},
      {3000, 3600, &typeid(AntiPredictor3000From3600)},
      {3000, 3699, &typeid(AntiPredictor3000From3600)},
      {3000, 3700, &typeid(AntiPredictor3000From3700)},
      {3000, 3799, &typeid(AntiPredictor3000From3700)},
      {3000, 3800, &typeid(AntiPredictor3000From3800)},
      {4000, 3300, &typeid(AntiPredictor)},
      {4000, 3900, &typeid(AntiPredictor)},
      {5000, 3900, nullptr},
      {0, 3900, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << " version " << c.version);
    const auto made = CreateAntiPredictor(c.level, c.version);
    if (c.type == nullptr) {
      EXPECT_EQ(made, nullptr);
    } else {
      ASSERT_NE(made, nullptr);
      const AntiPredictor& object = *made;
      EXPECT_EQ(typeid(object), *c.type);
    }
  }
  // Level 4000's object leaves both arrays alone.
  Values x{1, 2, 3}, y{7, 8, 9};
  CreateAntiPredictor(4000, 3800)->Unpredict(x.data(), y.data(), 3);
  EXPECT_EQ(x, (Values{1, 2, 3}));
  EXPECT_EQ(y, (Values{7, 8, 9}));
}

}  // namespace
}  // namespace ape
