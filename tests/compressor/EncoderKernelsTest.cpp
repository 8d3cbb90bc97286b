// Every vector form of the encoder's kernels against the scalar references:
// random and extreme inputs, every filter order in use and both adaptation
// rules, the short predictor with and without its cross input, and runs
// that continue from the state the run before left. One hand-worked filter
// step pins the scalar reference itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "compressor/core/EncoderKernels.h"
#include "decoder/container/CpuFeatures.h"
#include "tests/support/Xorshift32.h"

namespace ape::enc {
namespace {

struct Rng {
  test::Xorshift32 x;
  uint32_t Next() { return x.Next(); }
  // Any 32-bit value, small ones as often as large ones; extreme: the edges.
  int32_t Value(bool extreme) {
    static const int32_t kEdges[] = {INT32_MIN, INT32_MAX, INT32_MIN + 1, -1,    0,
                                     1,         32767,     -32768,        32768, -32769};
    if (extreme) return kEdges[Next() % 10];
    return static_cast<int32_t>(Next()) >> (Next() % 32);
  }
  int16_t Value16(bool extreme) {
    static const int16_t kEdges[] = {-32768, 32767, -32767, -1, 0, 1};
    return extreme ? kEdges[Next() % 6] : static_cast<int16_t>(Next());
  }
};

// The vector tables this processor offers (the scalar one left out).
std::vector<const EncoderKernels*> VectorTables() {
  std::vector<const EncoderKernels*> out;
  for (CpuLevel level : {CpuLevel::Sse2, CpuLevel::Avx2, CpuLevel::Avx512}) {
    const EncoderKernels& k = EncoderKernelsFor(level);
    if (k.level != CpuLevel::Scalar && std::find(out.begin(), out.end(), &k) == out.end()) {
      out.push_back(&k);
    }
  }
  return out;
}

// One filter's buffers: the lead the kernels may read, the history and a
// run's worth behind it.
struct FilterSetup {
  int32_t order;
  std::vector<int16_t> inputs, steps, aged, coefficients;
  std::vector<int32_t> values;
  int32_t direction;

  FilterSetup(Rng& rng, int32_t filterOrder, bool magnitude, int32_t count, bool extreme)
      : order(filterOrder) {
    const auto size = static_cast<size_t>(kFilterWindowLead + order + 1 + count);
    inputs.resize(size);
    steps.resize(size);
    aged.resize(size);
    for (auto k = static_cast<size_t>(kFilterWindowLead); k < size; ++k) {
      inputs[k] = rng.Value16(extreme);
      // The encoder makes steps of at most 32; the kernels take up to 4095.
      int32_t step = magnitude ? 8 * static_cast<int32_t>(rng.Next() % 9) - 32
                               : 4 * static_cast<int32_t>(rng.Next() % 3) - 4;
      if (extreme) step = static_cast<int32_t>(rng.Next() % 8191) - 4095;
      steps[k] = static_cast<int16_t>(step);
      aged[k] = static_cast<int16_t>(step >> MaxStepHalvings(magnitude));
    }
    coefficients.resize(static_cast<size_t>(order));
    for (int16_t& c : coefficients) c = rng.Value16(extreme);
    values.resize(static_cast<size_t>(count));
    for (int32_t& v : values) v = rng.Value(extreme && rng.Next() % 2 == 0);
    direction = static_cast<int32_t>(rng.Next() % 3) - 1;
  }
  FilterRun RunAt(int32_t done, int32_t shift, bool magnitude) {
    const auto at = static_cast<size_t>(kFilterWindowLead + order + 1 + done);
    return FilterRun{
        coefficients.data(), inputs.data() + at, steps.data() + at, aged.data() + at, order, shift,
        magnitude,           direction};
  }
};

// Runs of these lengths one after another: odd ones, and one past a vector.
const int32_t kRunLengths[] = {1, 7, 16, 33, 200};
constexpr int32_t kRunTotal = 1 + 7 + 16 + 33 + 200;

// Single filters and pairs (two different filters of one shape), run by
// run, against the scalar reference run alone on each.
TEST(EncoderKernels, FilterRunsMatchScalar) {
  struct Shape {
    int32_t order, shift;
  };
  const Shape shapes[] = {{16, 11}, {32, 10}, {64, 11}, {256, 13}, {1280, 15}};
  for (const EncoderKernels* k : VectorTables()) {
    SCOPED_TRACE(CpuLevelName(k->level));
    Rng rng{99};
    for (const Shape& shape : shapes) {
      for (bool magnitude : {false, true}) {
        for (int trial = 0; trial < 6; ++trial) {
          SCOPED_TRACE(testing::Message() << "order " << shape.order << " magnitude " << magnitude
                                          << " trial " << trial);
          const bool extreme = trial % 2 == 1;
          const uint32_t seed = rng.Next();
          Rng ra{seed}, rb{seed};
          // want[0], want[1]: the references; single: one vector filter;
          // pair[0], pair[1]: two run together.
          FilterSetup want[2] = {{ra, shape.order, magnitude, kRunTotal, extreme},
                                 {ra, shape.order, magnitude, kRunTotal, !extreme}};
          Rng rc{seed};
          FilterSetup single(rb, shape.order, magnitude, kRunTotal, extreme);
          FilterSetup pair[2] = {{rc, shape.order, magnitude, kRunTotal, extreme},
                                 {rc, shape.order, magnitude, kRunTotal, !extreme}};
          int32_t done = 0;
          for (int32_t length : kRunLengths) {
            for (FilterSetup& f : want) {
              FilterRun run = f.RunAt(done, shape.shift, magnitude);
              kernels::InvertFilterScalar(run, f.values.data() + done, length);
              f.direction = run.direction;
            }
            FilterRun one = single.RunAt(done, shape.shift, magnitude);
            k->invertFilter(one, single.values.data() + done, length);
            single.direction = one.direction;
            FilterRun a = pair[0].RunAt(done, shape.shift, magnitude);
            FilterRun b = pair[1].RunAt(done, shape.shift, magnitude);
            k->invertFilterPair(a, pair[0].values.data() + done, b, pair[1].values.data() + done,
                                length);
            pair[0].direction = a.direction;
            pair[1].direction = b.direction;
            done += length;
            ASSERT_EQ(single.direction, want[0].direction) << "after " << done;
            ASSERT_EQ(pair[0].direction, want[0].direction) << "after " << done;
            ASSERT_EQ(pair[1].direction, want[1].direction) << "after " << done;
          }
          EXPECT_EQ(single.values, want[0].values);
          EXPECT_EQ(single.coefficients, want[0].coefficients);
          for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(pair[i].values, want[i].values) << i;
            EXPECT_EQ(pair[i].coefficients, want[i].coefficients) << i;
          }
        }
      }
    }
  }
}

// The reference by hand: order 16, every step made as 8, so that an update
// sees 8 (distance 1), 4 (2), 2 (3 to 8) and 1 (9 on); direction -1 takes
// them off coefficients of -32767, which wrap at 16 bits: eight become
// -32768, six 32767, then 32765 and 32761. Against inputs of -32768 the sum
// is -32768 x (-262144 + 196602 + 32765 + 32761) = 524288, and the input is
// 0 - ((524288 + 1024) >> 11) = -256, so the next direction is +1.
TEST(EncoderKernels, ScalarFilterAgesStepsAndWraps) {
  std::vector<int16_t> inputs(17, -32768), steps(17, 8), aged(17, 1);
  std::vector<int16_t> coefficients(16, -32767);
  FilterRun run{coefficients.data(),
                inputs.data() + 17,
                steps.data() + 17,
                aged.data() + 17,
                16,
                11,
                true,
                -1};
  int32_t value = 0;
  kernels::InvertFilterScalar(run, &value, 1);
  std::vector<int16_t> expected(16, -32768);
  std::fill(expected.begin() + 8, expected.begin() + 14, 32767);
  expected[14] = 32765;
  expected[15] = 32761;
  EXPECT_EQ(coefficients, expected);
  EXPECT_EQ(value, -256);
  EXPECT_EQ(run.direction, 1);
}

// The short predictor's inputs: e, d, t, dt with their history of four.
struct StageSetup {
  static constexpr int32_t kHistory = 4;
  std::vector<int32_t> e, d, t, dt, residuals;
  int32_t a[4], b[5];

  StageSetup(Rng& rng, int32_t count, bool extreme) {
    for (auto* v : {&e, &d, &t, &dt}) {
      v->resize(static_cast<size_t>(kHistory + count));
      for (int32_t& x : *v) x = rng.Value(extreme && rng.Next() % 3 == 0);
    }
    residuals.resize(static_cast<size_t>(count));
    for (int32_t& c : a)
      c = extreme ? rng.Value(true) : static_cast<int32_t>(rng.Next() % 2001) - 1000;
    for (int32_t& c : b)
      c = extreme ? rng.Value(true) : static_cast<int32_t>(rng.Next() % 2001) - 1000;
  }
  StageRun RunAt(int32_t done, bool cross) {
    const auto at = static_cast<size_t>(kHistory + done);
    return StageRun{a,
                    b,
                    e.data() + at,
                    d.data() + at,
                    cross ? t.data() + at : nullptr,
                    cross ? dt.data() + at : nullptr,
                    residuals.data() + done};
  }
  bool operator==(const StageSetup& o) const {
    return residuals == o.residuals && std::equal(a, a + 4, o.a) && std::equal(b, b + 5, o.b);
  }
};

TEST(EncoderKernels, StageRunsMatchScalar) {
  for (const EncoderKernels* k : VectorTables()) {
    SCOPED_TRACE(CpuLevelName(k->level));
    Rng rng{7};
    for (bool cross : {false, true}) {
      for (int trial = 0; trial < 8; ++trial) {
        SCOPED_TRACE(testing::Message() << "cross " << cross << " trial " << trial);
        const bool extreme = trial % 2 == 1;
        const uint32_t seed = rng.Next();
        Rng ra{seed}, rb{seed}, rc{seed};
        StageSetup want[2] = {{ra, kRunTotal, extreme}, {ra, kRunTotal, !extreme}};
        StageSetup single(rb, kRunTotal, extreme);
        StageSetup pair[2] = {{rc, kRunTotal, extreme}, {rc, kRunTotal, !extreme}};
        int32_t done = 0;
        for (int32_t length : kRunLengths) {
          for (StageSetup& s : want) {
            StageRun run = s.RunAt(done, cross);
            kernels::Stage3950Scalar(run, length);
          }
          StageRun one = single.RunAt(done, cross);
          k->stage3950(one, length);
          StageRun a = pair[0].RunAt(done, cross);
          StageRun b = pair[1].RunAt(done, cross);
          k->stage3950Pair(a, b, length);
          done += length;
        }
        EXPECT_TRUE(single == want[0]);
        EXPECT_TRUE(pair[0] == want[0]);
        EXPECT_TRUE(pair[1] == want[1]);
      }
    }
  }
}

TEST(EncoderKernels, PassesBeforeTheChainsMatchScalar) {
  for (const EncoderKernels* k : VectorTables()) {
    SCOPED_TRACE(CpuLevelName(k->level));
    Rng rng{3};
    for (int32_t count : {1, 2, 8, 9, 15, 16, 17, 31, 100, 1000}) {
      for (bool extreme : {false, true}) {
        SCOPED_TRACE(testing::Message() << "count " << count << " extreme " << extreme);
        std::vector<int32_t> values(static_cast<size_t>(count));
        for (int32_t& v : values) v = rng.Value(extreme && rng.Next() % 2 == 0);
        const int32_t last = rng.Value(extreme);
        // e and d with one entry of history in front.
        std::vector<int32_t> wantE(values.size() + 1), wantD(values.size() + 1);
        wantE[0] = rng.Value(extreme);
        std::vector<int32_t> gotE = wantE, gotD = wantD;
        kernels::EmphasiseScalar(values.data(), last, wantE.data() + 1, wantD.data() + 1, count);
        k->emphasise(values.data(), last, gotE.data() + 1, gotD.data() + 1, count);
        EXPECT_EQ(gotE, wantE);
        EXPECT_EQ(gotD, wantD);

        for (bool magnitude : {false, true}) {
          // Averages as the encoder keeps them, and arbitrary ones.
          std::vector<int32_t> averages(values.size());
          int32_t average = 0;
          for (size_t i = 0; i < values.size(); ++i) {
            averages[i] = extreme ? rng.Value(rng.Next() % 2 == 0) : average;
            average = NextAverage(values[i], average);
          }
          std::vector<int16_t> inputs[2], steps[2], aged[2];
          for (int i = 0; i < 2; ++i) {
            inputs[i].assign(values.size(), 0);
            steps[i].assign(values.size(), 0);
            aged[i].assign(values.size(), 0);
          }
          kernels::FilterInputsScalar(values.data(), averages.data(), magnitude, inputs[0].data(),
                                      steps[0].data(), aged[0].data(), count);
          k->filterInputs(values.data(), averages.data(), magnitude, inputs[1].data(),
                          steps[1].data(), aged[1].data(), count);
          EXPECT_EQ(inputs[1], inputs[0]) << "magnitude " << magnitude;
          EXPECT_EQ(steps[1], steps[0]) << "magnitude " << magnitude;
          EXPECT_EQ(aged[1], aged[0]) << "magnitude " << magnitude;
        }
      }
    }
  }
}

}  // namespace
}  // namespace ape::enc
