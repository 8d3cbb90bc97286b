// The adaptive filter: every kernel form against the scalar one (single calls
// and whole filters, state after each call), the first steps after a reset,
// and the rolling windows against a filter with an unbounded history.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "decoder/container/CpuFeatures.h"
#include "decoder/container/WrapMath.h"
#include "decoder/current/AdaptiveFilter.h"
#include "decoder/current/FilterKernels.h"

namespace ape {
namespace {

// A level the processor lacks is left out, so on a machine without vector units the list is empty.
// Tests that compare forms must then skip, or they would pass without having compared anything.
std::vector<const FilterKernels*> VectorForms() {
  std::vector<const FilterKernels*> forms;
  for (CpuLevel level : {CpuLevel::Sse2, CpuLevel::Avx2, CpuLevel::Avx512}) {
    // Levels the processor lacks fall back to a form already listed.
    const FilterKernels& k = FilterKernelsFor(level);
    if (k.level == level) forms.push_back(&k);
  }
  return forms;
}

// About three values in four come from the edges of the 16-bit range or from around zero, where
// saturation and sign errors show; the rest are arbitrary.
int16_t Extreme(std::mt19937& rng) {
  static const int16_t values[] = {-32768, -32767, -1, 0, 1, 32766, 32767};
  return (rng() % 4 == 0) ? static_cast<int16_t>(rng()) : values[rng() % 7];
}

TEST(FilterKernels, EveryFormMatchesScalar) {
  const auto forms = VectorForms();
  if (forms.empty()) GTEST_SKIP() << "no vector kernels on this processor";
  // A fixed seed repeats the same data on each run, so a failing round can be reproduced.
  std::mt19937 rng(1234);
  for (int round = 0; round < 400; ++round) {
    // Any multiple of 16 from 16 to 1536. The 16 spare values in each vector leave room for the
    // largest offset, 15.
    const int32_t taps = 16 * (1 + static_cast<int32_t>(rng() % 96));
    const size_t offset = rng() % 16;  // unaligned starts, as the windows slide
    const bool extreme = round % 2 == 1;
    std::vector<int16_t> input(taps + 16), coef(taps + 16), steps(taps + 16);
    for (int32_t j = 0; j < taps + 16; ++j) {
      input[j] = extreme ? Extreme(rng) : static_cast<int16_t>(rng() % 2001 - 1000);
      coef[j] = extreme ? Extreme(rng) : static_cast<int16_t>(rng() % 601 - 300);
      steps[j] = extreme ? Extreme(rng) : static_cast<int16_t>((rng() % 65) - 32);
    }
    for (int32_t direction : {-1, 0, 1}) {
      // The kernel updates the coefficients in place, so the scalar form and every vector form
      // each work on a fresh copy of the same start values.
      std::vector<int16_t> expectCoef = coef;
      const int32_t expect = DotAndAdaptScalar(input.data() + offset, expectCoef.data() + offset,
                                               steps.data() + offset, taps, direction);
      for (const FilterKernels* form : forms) {
        std::vector<int16_t> gotCoef = coef;
        const int32_t got = form->dotAndAdapt(input.data() + offset, gotCoef.data() + offset,
                                              steps.data() + offset, taps, direction);
        ASSERT_EQ(got, expect) << CpuLevelName(form->level) << " taps " << taps;
        // The whole vector is compared, including the values before the offset and after the taps,
        // so a write outside the window is caught too.
        ASSERT_EQ(gotCoef, expectCoef) << CpuLevelName(form->level) << " taps " << taps;
      }
    }
  }
}

// The wide forms read the windows by whole cache lines, so every start within
// a line matters. The taps end where the allocation does: a read past them is
// a sanitizer error.
TEST(FilterKernels, EveryStartWithinALineMatchesScalar) {
  const auto forms = VectorForms();
  if (forms.empty()) GTEST_SKIP() << "no vector kernels on this processor";
  std::mt19937 rng(99);
  // 1296 is 1280 + 16: it leaves half a cache line of 32 values over, which a loop over whole
  // lines must handle separately.
  for (int32_t taps : {32, 64, 128, 256, 1280, 1296}) {
    // 32 starts of two bytes each step through all 64 bytes of a line, wherever the allocation
    // itself begins.
    for (int32_t start = 0; start < 32; ++start) {
      const size_t size = static_cast<size_t>(start + taps);
      std::vector<int16_t> input(size), coef(size), steps(size);
      for (size_t j = 0; j < size; ++j) {
        input[j] = Extreme(rng);
        coef[j] = Extreme(rng);
        steps[j] = Extreme(rng);
      }
      for (int32_t direction : {-1, 0, 1}) {
        std::vector<int16_t> expectCoef = coef;
        const int32_t expect = DotAndAdaptScalar(input.data() + start, expectCoef.data() + start,
                                                 steps.data() + start, taps, direction);
        for (const FilterKernels* form : forms) {
          std::vector<int16_t> gotCoef = coef;
          const int32_t got = form->dotAndAdapt(input.data() + start, gotCoef.data() + start,
                                                steps.data() + start, taps, direction);
          ASSERT_EQ(got, expect) << CpuLevelName(form->level) << " taps " << taps << " start "
                                 << start;
          ASSERT_EQ(gotCoef, expectCoef)
              << CpuLevelName(form->level) << " taps " << taps << " start " << start;
        }
      }
    }
  }
}

TEST(FilterKernels, SaturatedPairsWrapModulo2To32) {
  // Every product is 2^30: sixteen of them sum to 2^34, 0 modulo 2^32; and
  // coefficients of -32768 minus a step of 1 wrap to 32767.
  std::vector<int16_t> input(1280, -32768), coef(1280, -32768), steps(1280, 1);
  for (const FilterKernels* form : VectorForms()) {
    std::vector<int16_t> c = coef;
    // 1280 products of 2^30 are 320 times 2^32, so the sum is again 0. Direction -1 subtracts the
    // steps, and direction 1 adds them.
    EXPECT_EQ(form->dotAndAdapt(input.data(), c.data(), steps.data(), 1280, -1), 0);
    EXPECT_EQ(c[0], 32767);
    EXPECT_EQ(c[1279], 32767);
  }
  std::vector<int16_t> c = coef;
  EXPECT_EQ(DotAndAdaptScalar(input.data(), c.data(), steps.data(), 16, 1), 0);
  EXPECT_EQ(c[0], -32767);
  // Two taps of 2^30: 2^31 reads back as INT32_MIN.
  EXPECT_EQ(DotAndAdaptScalar(input.data(), coef.data(), steps.data(), 16, 0), 0);
  // The packed multiply-add sums neighbours from an even index on, so 2 and 3 meet in one 32-bit
  // sum while 1 and 2 would not. A form that saturated this sum would return INT32_MAX.
  std::vector<int16_t> two(16, 0), twoCoef(16, 0);
  two[2] = two[3] = -32768;  // one pair of the packed multiply-add
  twoCoef[2] = twoCoef[3] = -32768;
  const int32_t expect = DotAndAdaptScalar(two.data(), twoCoef.data(), steps.data(), 16, 0);
  EXPECT_EQ(expect, INT32_MIN);
  for (const FilterKernels* form : VectorForms()) {
    EXPECT_EQ(form->dotAndAdapt(two.data(), twoCoef.data(), steps.data(), 16, 0), expect);
  }
}

struct FilterSetup {
  int32_t order, shift, version;
};

// The versions lie on both sides of 3980, where the rule for new steps changes, and each order is
// a multiple of 16, as Create demands.
const FilterSetup kSetups[] = {
    {16, 11, 3950}, {64, 11, 3970}, {32, 10, 3990}, {256, 13, 3980}, {1280, 15, 3990}};

// Inputs that reach saturation, long runs and every sign.
std::vector<int32_t> HardInputs(uint32_t seed, size_t count) {
  std::mt19937 rng(seed);
  std::vector<int32_t> v(count);
  for (size_t i = 0; i < count; ++i) {
    // The pattern changes every 200 values and starts over after 800, so a filter meets each kind
    // of input with a history left by another kind.
    switch ((i / 200) % 4) {
      case 0:
        v[i] = static_cast<int32_t>(rng() % 2001) - 1000;
        break;
      case 1:
        v[i] = (rng() % 2) ? 60000 : -60000;
        break;  // saturates the history
      case 2:
        v[i] = 0;
        break;
      default:
        v[i] = static_cast<int32_t>(rng());
        break;  // wrapping sums
    }
  }
  return v;
}

// Coefficients and both histories are compared over one window of Order() values. A failed ASSERT
// here returns from this helper alone; the caller's loop goes on to its next step.
void ExpectSameState(const AdaptiveFilter& a, const AdaptiveFilter& b, size_t step) {
  const size_t n = static_cast<size_t>(a.Order()) * sizeof(int16_t);
  ASSERT_EQ(std::memcmp(a.Coefficients(), b.Coefficients(), n), 0) << "step " << step;
  ASSERT_EQ(std::memcmp(a.InputHistory(), b.InputHistory(), n), 0) << "step " << step;
  ASSERT_EQ(std::memcmp(a.StepHistory(), b.StepHistory(), n), 0) << "step " << step;
  ASSERT_EQ(a.AverageMagnitude(), b.AverageMagnitude()) << "step " << step;
}

TEST(AdaptiveFilter, WholeFiltersAgreeAcrossForms) {
  const auto forms = VectorForms();
  if (forms.empty()) GTEST_SKIP() << "no vector kernels on this processor";
  for (const FilterSetup& s : kSetups) {
    const std::vector<int32_t> inputs = HardInputs(static_cast<uint32_t>(s.order), 2600);
    ErrorCode rc;
    // One scalar filter serves all the forms of a setup. It has to be reset before each form,
    // because the filter compared with it is newly created and starts from zero.
    auto reference = AdaptiveFilter::Create(s.order, s.shift, s.version, &rc,
                                            &FilterKernelsFor(CpuLevel::Scalar));
    ASSERT_NE(reference, nullptr);
    for (const FilterKernels* form : forms) {
      auto filter = AdaptiveFilter::Create(s.order, s.shift, s.version, &rc, form);
      ASSERT_NE(filter, nullptr);
      reference->Reset();
      for (size_t i = 0; i < inputs.size(); ++i) {
        // Value 1500 lies inside a stretch of arbitrary 32-bit inputs (1400 to 1599), so the reset
        // has a busy state to clear.
        if (i == 1500) {  // a frame start in the middle
          reference->Reset();
          filter->Reset();
        }
        ASSERT_EQ(filter->Reconstruct(inputs[i]), reference->Reconstruct(inputs[i]))
            << CpuLevelName(form->level) << " order " << s.order << " step " << i;
        ExpectSameState(*filter, *reference, i);
      }
    }
  }
}

// The filter with a plain growing history, no rolling window.
class UnboundedFilter {
 public:
  // The histories begin with one window of zeros. The first call can therefore read a full window
  // at base 0, and the look back of up to 8 entries further down stays in range.
  explicit UnboundedFilter(const FilterSetup& s)
      : s_(s), coef_(s.order, 0), x_(s.order, 0), a_(s.order, 0) {}
  int32_t Step(int32_t r) {
    // The window is the last order entries. One value is added per call, so it moves on by one
    // each time without anything being copied.
    const size_t base = x_.size() - s_.order;
    uint32_t dot = 0;
    for (int32_t j = 0; j < s_.order; ++j) {
      // Each product is taken before its coefficient changes, so the output rests on the
      // coefficients of the previous call. A product is at most 2^30 and fits an int; the sum is
      // kept unsigned because it may wrap.
      dot += static_cast<uint32_t>(coef_[j] * x_[base + j]);
      const int32_t delta = r > 0 ? -a_[base + j] : (r < 0 ? a_[base + j] : 0);
      coef_[j] = Wrap16(coef_[j] + delta);
    }
    // Half of the divisor is added before the shift, which rounds to the nearest: with shift 11, a
    // sum of 3000 becomes (3000 + 1024) >> 11 = 1.
    const int32_t out =
        AddWrap(r, Sar(AddWrap(static_cast<int32_t>(dot), 1 << (s_.shift - 1)), s_.shift));
    x_.push_back(Saturate16(out));
    // Taken before the new step is pushed, so n is the index the new step will get and n - 1 is
    // the step of the call before.
    const size_t n = a_.size();
    if (s_.version >= 3980) {
      const int32_t m = out < 0 ? NegWrap(out) : out;
      int32_t step = 0;
      // With an average of 300, a magnitude above 900 gives 32, one above 400 gives 16, and 1 to
      // 400 gives 8. The larger limit must be tested first, or 16 would hide 32.
      if (m > MulWrap(avg_, 3)) {
        step = 32;
      } else if (m > MulWrap(avg_, 4) / 3) {
        step = 16;
      } else if (m > 0) {
        step = 8;
      }
      // The step has the opposite sign of the output. A positive residual subtracts it, so the
      // coefficient of a positive earlier value goes up.
      a_.push_back(static_cast<int16_t>(out < 0 ? step : (out > 0 ? -step : 0)));
      // The average moves by a sixteenth of the difference, and it is updated after the step has
      // been chosen from the old average.
      avg_ = AddWrap(avg_, SubWrap(m, avg_) / 16);
      // A step is halved one, two and eight calls after its own: 32 becomes 16, 8 and then 4.
      for (size_t back : {size_t{1}, size_t{2}, size_t{8}}) a_[n - back] >>= 1;
    } else {
      a_.push_back(static_cast<int16_t>(out < 0 ? 4 : (out > 0 ? -4 : 0)));
      // The older rule halves twice, four and eight calls later: 4 becomes 2 and then 1.
      for (size_t back : {size_t{4}, size_t{8}}) a_[n - back] >>= 1;
    }
    return out;
  }

 private:
  FilterSetup s_;
  int32_t avg_ = 0;
  std::vector<int16_t> coef_, x_, a_;
};

TEST(AdaptiveFilter, WindowRollIsInvisible) {
  for (const FilterSetup& s : kSetups) {
    // Running 3970 as well puts every order through the older step rule, not just the setups that
    // already use it.
    for (int32_t version : {s.version, 3970}) {
      const FilterSetup setup{s.order, s.shift, version};
      ErrorCode rc;
      auto filter = AdaptiveFilter::Create(setup.order, setup.shift, setup.version, &rc);
      ASSERT_NE(filter, nullptr);
      UnboundedFilter reference(setup);
      const std::vector<int32_t> inputs = HardInputs(99, 1700);
      for (size_t i = 0; i < inputs.size(); ++i) {
        ASSERT_EQ(filter->Reconstruct(inputs[i]), reference.Step(inputs[i]))
            << "order " << setup.order << " version " << version << " value " << i + 1;
      }
    }
  }
}

TEST(AdaptiveFilter, FirstStepsAfterReset) {
  ErrorCode rc;
  auto filter = AdaptiveFilter::Create(16, 11, 3990, &rc);
  ASSERT_NE(filter, nullptr);
  // Zero coefficients: the first output is the input, returned unsaturated
  // while the history keeps 32767; with average 0 the step is 32.
  EXPECT_EQ(filter->Reconstruct(40000), 40000);
  // Index 15 is the newest of the 16 entries; older ones move towards index 0.
  EXPECT_EQ(filter->InputHistory()[15], 32767);
  EXPECT_EQ(filter->StepHistory()[15], -32);
  // From an average of 0, (40000 - 0) / 16 = 2500.
  EXPECT_EQ(filter->AverageMagnitude(), 2500);
  // The product uses the coefficients before this call's update (all 0); a
  // negative residual then adds the steps.
  EXPECT_EQ(filter->Reconstruct(-40000), -40000);
  EXPECT_EQ(filter->InputHistory()[15], -32768);
  // The step of -32 stood at index 15 during this call, and adding it to a coefficient of 0 gives
  // -32.
  EXPECT_EQ(filter->Coefficients()[15], -32);
  EXPECT_EQ(filter->StepHistory()[14], -16);  // halved one step later
  // A zero residual leaves every coefficient alone, steps or not.
  std::vector<int16_t> before(filter->Coefficients(), filter->Coefficients() + 16);
  (void)filter->Reconstruct(0);
  EXPECT_EQ(std::vector<int16_t>(filter->Coefficients(), filter->Coefficients() + 16), before);

  // Before 3980 the steps are +-4 whatever the magnitude.
  auto old = AdaptiveFilter::Create(16, 11, 3970, &rc);
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->Reconstruct(5), 5);
  EXPECT_EQ(old->StepHistory()[15], -4);
  EXPECT_EQ(old->Reconstruct(-30000), -30000);
  EXPECT_EQ(old->StepHistory()[15], 4);

  filter->Reset();
  // The residual comes back unchanged only because Reset has cleared what the calls above had
  // learned.
  EXPECT_EQ(filter->Reconstruct(123), 123);
}

TEST(AdaptiveFilter, RefusesOrdersThatAreNotPositiveMultiplesOf16) {
  for (int32_t order : {0, -16, 24, 8}) {
    // Starting from Ok shows that Create itself reports the refusal, along with the null pointer.
    ErrorCode rc = ErrorCode::Ok;
    EXPECT_EQ(AdaptiveFilter::Create(order, 11, 3990, &rc), nullptr) << order;
    EXPECT_EQ(rc, ErrorCode::UnsupportedLevel);
  }
}

TEST(AdaptiveFilter, FollowsTheCpuLevelLimit) {
  ErrorCode rc;
  SetCpuLevelLimit(CpuLevel::Scalar);
  auto scalar = AdaptiveFilter::Create(16, 11, 3990, &rc);
  // The limit holds for the whole process. It is raised again before the first assertion, since a
  // failed ASSERT returns at once and would leave later tests on the scalar form. The filter still
  // reports Scalar afterwards, so the form is chosen at creation and kept.
  SetCpuLevelLimit(kTopCpuLevel);
  ASSERT_NE(scalar, nullptr);
  EXPECT_EQ(scalar->KernelLevel(), CpuLevel::Scalar);
}

}  // namespace
}  // namespace ape
