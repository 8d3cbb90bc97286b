// The predictors: the level table, the first steps after a reset worked by
// hand, and the rolling windows against predictors with unbounded history.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "decoder/container/WrapMath.h"
#include "decoder/current/Predictor.h"

namespace ape {
namespace {

TEST(Predictor, LevelTable) {
  struct Case {
    int32_t level, version;
    bool accepted;
  };
  const Case cases[] = {
      {1000, 3930, true},  {2000, 3930, true},  {3000, 3949, true},  {4000, 3930, true},
      {5000, 3930, false}, {5000, 3949, false}, {5000, 3950, true},  {5000, 3990, true},
      {1500, 3990, false}, {0, 3990, false},    {6000, 3990, false}, {-1000, 3990, false},
  };
  for (const Case& c : cases) {
    const ErrorCode expected = c.accepted ? ErrorCode::Ok : ErrorCode::UnsupportedLevel;
    EXPECT_EQ(CheckPredictorLevel(c.level, c.version), expected) << c.level << "/" << c.version;
    ErrorCode rc = ErrorCode::Failed;
    auto p = CreateChannelPredictor(c.level, c.version, &rc);
    EXPECT_EQ(p != nullptr, c.accepted) << c.level << "/" << c.version;
    EXPECT_EQ(rc, expected);
  }
  // The older family has no level 5000 even when asked with a later version.
  ErrorCode rc = ErrorCode::Ok;
  EXPECT_EQ(Predictor3930::Create(5000, 3990, &rc), nullptr);
  EXPECT_EQ(rc, ErrorCode::UnsupportedLevel);
}

TEST(Predictor, FiltersByLevel) {
  ErrorCode rc;
  auto p4000 = Predictor3950::Create(4000, 3950, &rc);
  ASSERT_NE(p4000, nullptr);
  EXPECT_EQ(p4000->Filter(1)->Order(), 256);
  EXPECT_EQ(p4000->Filter(1)->Version(), 3950);
  EXPECT_EQ(p4000->Filter(2)->Order(), 32);
  EXPECT_EQ(p4000->Filter(2)->Shift(), 10);
  EXPECT_EQ(p4000->Filter(3), nullptr);
  // Level 5000 filters adapt as 3990 does, also in a 3950 stream.
  auto p5000 = Predictor3950::Create(5000, 3950, &rc);
  ASSERT_NE(p5000, nullptr);
  const int32_t orders[] = {1280, 256, 16};
  const int32_t shifts[] = {15, 13, 11};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(p5000->Filter(i + 1)->Order(), orders[i]);
    EXPECT_EQ(p5000->Filter(i + 1)->Shift(), shifts[i]);
    EXPECT_EQ(p5000->Filter(i + 1)->Version(), 3990);
  }
  auto p3000 = Predictor3930::Create(3000, 3940, &rc);
  ASSERT_NE(p3000, nullptr);
  EXPECT_EQ(p3000->Filter(1)->Order(), 64);
  EXPECT_EQ(p3000->Filter(2), nullptr);
  auto p1000 = Predictor3930::Create(1000, 3940, &rc);
  EXPECT_EQ(p1000->Filter(1), nullptr);
}

std::vector<int32_t> Coefs(const int32_t* c, int n) { return std::vector<int32_t>(c, c + n); }

TEST(Predictor3930, FirstStepsByHand) {
  ErrorCode rc;
  auto p = Predictor3930::Create(1000, 3930, &rc);
  ASSERT_NE(p, nullptr);
  // All history is zero: the output is the residual, and the zero tap inputs
  // count as positive.
  EXPECT_EQ(p->Reconstruct(5, 0), 5);
  EXPECT_EQ(Coefs(p->Coefficients(), 4), (std::vector<int32_t>{361, 318, -108, 99}));
  // x1 = 5: (361 * 5 + 318 * 5) >> 9 = 6, plus (5 * 31) >> 5 = 4.
  EXPECT_EQ(p->Reconstruct(0, 0), 10);
  EXPECT_EQ(Coefs(p->Coefficients(), 4), (std::vector<int32_t>{361, 318, -108, 99}));
  // Negative residual: taps x1 = 6, 6 - 5, 5 - 0, 0 all count as positive.
  (void)p->Reconstruct(-1, 0);
  EXPECT_EQ(Coefs(p->Coefficients(), 4), (std::vector<int32_t>{360, 317, -109, 98}));
  p->Reset();
  EXPECT_EQ(p->Reconstruct(-7, 0), -7);
  EXPECT_EQ(Coefs(p->Coefficients(), 4), (std::vector<int32_t>{359, 316, -110, 97}));
}

TEST(Predictor3950, FirstStepsByHand) {
  ErrorCode rc;
  auto p = Predictor3950::Create(1000, 3950, &rc);
  ASSERT_NE(p, nullptr);
  // Zero tap inputs leave their coefficients alone.
  EXPECT_EQ(p->Reconstruct(5, 0), 5);
  EXPECT_EQ(Coefs(p->CoefficientsA(), 4), (std::vector<int32_t>{360, 317, -109, 98}));
  // a1 = 5, a2 = 5 - 0: (360 * 5 + 317 * 5) >> 10 = 3, plus (5 * 31) >> 5 = 4.
  EXPECT_EQ(p->Reconstruct(0, 0), 7);

  // Cross taps: cross 100 then 0 gives t = 100, then 0 - (100 * 31 >> 5) = -96;
  // b1 = -96, b2 = -96 - 100, b3 = 100 - 0. A positive residual moves each
  // coefficient toward the sign of its input.
  p->Reset();
  EXPECT_EQ(p->Reconstruct(0, 100), 0);
  EXPECT_EQ(p->Reconstruct(1, 0), 1);
  EXPECT_EQ(Coefs(p->CoefficientsB(), 5), (std::vector<int32_t>{-1, -1, 1, 0, 0}));
  // Next: b = 0, 96, -196, 100, 0, so predB = -96 - 196 = -292, halved -146;
  // a = 1, 1: predA = 677; e = r + (531 >> 10) = r; plus (1 * 31) >> 5 = 0.
  EXPECT_EQ(p->Reconstruct(3, 0), 3);
  // r > 0 again; b1 = 0 leaves coefB[0], b2 = 96 moves coefB[1] up.
  EXPECT_EQ(Coefs(p->CoefficientsB(), 5), (std::vector<int32_t>{-1, 0, 0, 1, 0}));
  EXPECT_EQ(Coefs(p->CoefficientsA(), 4), (std::vector<int32_t>{361, 318, -109, 98}));
}

// Predictors with plain growing histories at level 1000.
struct Unbounded3930 {
  std::vector<int32_t> h = std::vector<int32_t>(4, 0);
  int32_t c[4] = {360, 317, -109, 98};
  int32_t last = 0;
  int32_t Step(int32_t r) {
    const size_t n = h.size();
    const int32_t taps[4] = {h[n - 1], SubWrap(h[n - 1], h[n - 2]), SubWrap(h[n - 2], h[n - 3]),
                             SubWrap(h[n - 3], h[n - 4])};
    int32_t sum = 0;
    for (int i = 0; i < 4; ++i) sum = AddWrap(sum, MulWrap(c[i], taps[i]));
    const int32_t v = AddWrap(r, Sar(sum, 9));
    h.push_back(v);
    for (int i = 0; i < 4; ++i) {
      const int32_t s = taps[i] < 0 ? -1 : 1;
      if (r > 0) c[i] = AddWrap(c[i], s);
      if (r < 0) c[i] = SubWrap(c[i], s);
    }
    last = AddWrap(v, Sar(MulWrap(last, 31), 5));
    return last;
  }
};

struct Unbounded3950 {
  std::vector<int32_t> e = std::vector<int32_t>(5, 0), t = std::vector<int32_t>(5, 0);
  int32_t a[4] = {360, 317, -109, 98}, b[5] = {};
  int32_t last = 0, lastCross = 0;
  int32_t Step(int32_t r, int32_t cross) {
    t.push_back(SubWrap(cross, Sar(MulWrap(lastCross, 31), 5)));
    lastCross = cross;
    const size_t m = e.size(), k = t.size();
    const int32_t at[4] = {e[m - 1], SubWrap(e[m - 1], e[m - 2]), SubWrap(e[m - 2], e[m - 3]),
                           SubWrap(e[m - 3], e[m - 4])};
    int32_t bt[5] = {t[k - 1]};
    for (int i = 1; i < 5; ++i) bt[i] = SubWrap(t[k - i], t[k - i - 1]);
    int32_t pa = 0, pb = 0;
    for (int i = 0; i < 4; ++i) pa = AddWrap(pa, MulWrap(a[i], at[i]));
    for (int i = 0; i < 5; ++i) pb = AddWrap(pb, MulWrap(b[i], bt[i]));
    const int32_t v = AddWrap(r, Sar(AddWrap(pa, Sar(pb, 1)), 10));
    auto sign = [](int32_t x) { return x > 0 ? 1 : (x < 0 ? -1 : 0); };
    const int32_t dir = sign(r);
    for (int i = 0; i < 4; ++i) a[i] = AddWrap(a[i], dir * sign(at[i]));
    for (int i = 0; i < 5; ++i) b[i] = AddWrap(b[i], dir * sign(bt[i]));
    e.push_back(v);
    last = AddWrap(v, Sar(MulWrap(last, 31), 5));
    return last;
  }
};

TEST(Predictor, WindowRollIsInvisible) {
  ErrorCode rc;
  auto p30 = Predictor3930::Create(1000, 3930, &rc);
  auto p50 = Predictor3950::Create(1000, 3990, &rc);
  ASSERT_NE(p30, nullptr);
  ASSERT_NE(p50, nullptr);
  Unbounded3930 r30;
  Unbounded3950 r50;
  std::mt19937 rng(5);
  for (int i = 0; i < 1600; ++i) {
    // Mostly small values, with wrapping bursts.
    const int32_t r =
        (i % 300 < 250) ? static_cast<int32_t>(rng() % 201) - 100 : static_cast<int32_t>(rng());
    const int32_t cross = static_cast<int32_t>(rng() % 4001) - 2000;
    ASSERT_EQ(p30->Reconstruct(r, cross), r30.Step(r)) << "value " << i + 1;
    ASSERT_EQ(p50->Reconstruct(r, cross), r50.Step(r, cross)) << "value " << i + 1;
  }
}

}  // namespace
}  // namespace ape
