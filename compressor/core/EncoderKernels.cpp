// The scalar references of the encoder's kernels, written as plainly as the
// rules allow, and the dispatch table.
#include "compressor/core/EncoderKernels.h"

#include "decoder/container/WrapMath.h"

namespace ape::enc {

namespace {
// Scalar arithmetic for turning channel values into residuals, and the choice of which kernel set
// runs. Two passes prepare a run: one yields the emphasised values and differences that the short
// predictor reads, the other the saturated inputs and steps that the inverted filter reads. The
// two chain kernels then go sample by sample, adapting coefficients in place through the run
// structures, so a later run continues where the earlier one ended. Sums and coefficient updates
// wrap rather than saturate, which every instruction set must reproduce.
inline int32_t Sign(int32_t v) { return (v > 0) - (v < 0); }
}  // namespace

namespace kernels {

void EmphasiseScalar(const int32_t* values, int32_t last, int32_t* e, int32_t* d, int32_t count) {
  for (int32_t n = 0; n < count; ++n) {
    // The de-emphasis term: 31/32 of the previous value.
    e[n] = SubWrap(values[n], Sar(MulWrap(n > 0 ? values[n - 1] : last, 31), 5));
    // At n = 0 this reads e[-1], so the last emphasised value of the previous run must sit just
    // before the array.
    d[n] = SubWrap(e[n], e[n - 1]);
  }
}

void FilterInputsScalar(const int32_t* values, const int32_t* averages, bool magnitudeSteps,
                        int16_t* inputs, int16_t* steps, int16_t* aged, int32_t count) {
  const int halvings = MaxStepHalvings(magnitudeSteps);
  for (int32_t n = 0; n < count; ++n) {
    inputs[n] = Saturate16(values[n]);
    // The averages are indexed only with magnitude steps; otherwise the pointer may be null.
    steps[n] = FilterStep(values[n], magnitudeSteps ? averages[n] : 0, magnitudeSteps);
    // The shift loses nothing: magnitude steps are multiples of 8 shifted by 3, the others are 0
    // or 4 in size shifted by 2, so -32 becomes -4 and -4 becomes -1.
    aged[n] = static_cast<int16_t>(steps[n] >> halvings);
  }
}

void InvertFilterScalar(FilterRun& run, int32_t* values, int32_t count) {
  const int32_t order = run.order;
  int16_t* const c = run.coefficients;
  for (int32_t n = 0; n < count; ++n) {
    const int16_t* x = run.inputs + n - order;
    // Steps start one output earlier than inputs because the update is owed from the previous
    // sample: with order 16 and n = 0, the inputs are -16 to -1 and the steps -17 to -2.
    const int16_t* s = run.steps + n - 1 - order;
    uint32_t sum = 0;
    for (int32_t j = 0; j < order; ++j) {
      const int32_t step = s[j] >> StepHalvings(order - j, run.magnitudeSteps);
      c[j] = Wrap16(c[j] + run.direction * step);
      // A product of two 16-bit values fits in 32 bits, but the sum may not, so it is kept
      // unsigned to wrap without undefined behaviour.
      sum += static_cast<uint32_t>(c[j] * x[j]);
    }
    const int32_t out = values[n];
    // Adds half the divisor before shifting, hence a shift of at least 1. With shift 11 and a sum
    // of 3000, 4024 >> 11 is 1, so an output of 50 gives an input of 49.
    const int32_t in =
        SubWrap(out, Sar(AddWrap(static_cast<int32_t>(sum), 1 << (run.shift - 1)), run.shift));
    // Overwriting in place is harmless, since later samples take their history from run.inputs,
    // filled beforehand.
    values[n] = in;
    // The decoder subtracts the steps for a positive input, adds them for a
    // negative one.
    run.direction = -Sign(in);
  }
}

void InvertFilterPairScalar(FilterRun& a, int32_t* valuesA, FilterRun& b, int32_t* valuesB,
                            int32_t count) {
  InvertFilterScalar(a, valuesA, count);
  InvertFilterScalar(b, valuesB, count);
}

void Stage3950Scalar(StageRun& run, int32_t count) {
  int32_t* const a = run.a;
  int32_t* const b = run.b;
  for (int32_t n = 0; n < count; ++n) {
    // Newest first, matching a[0] to a[3]; the first sample reaches back to d[-3].
    const int32_t ta[4] = {run.e[n - 1], run.d[n - 1], run.d[n - 2], run.d[n - 3]};
    int32_t predA = 0;
    for (int i = 0; i < 4; ++i) predA = AddWrap(predA, MulWrap(a[i], ta[i]));
    int32_t r;
    if (run.t != nullptr) {
      // Reads the cross input at n itself, so any lag between channels must already be in the
      // pointers t and dt.
      const int32_t tb[5] = {run.t[n], run.dt[n], run.dt[n - 1], run.dt[n - 2], run.dt[n - 3]};
      int32_t predB = 0;
      for (int i = 0; i < 5; ++i) predB = AddWrap(predB, MulWrap(b[i], tb[i]));
      // The cross sum is halved before it joins the channel's own: 2048 and 1025 give 2048 + 512 =
      // 2560, and 2560 >> 10 is 2.
      r = SubWrap(run.e[n], Sar(AddWrap(predA, Sar(predB, 1)), 10));
      // Each coefficient moves one step toward sign(r) * sign(its input); a
      // zero input leaves it.
      for (int i = 0; i < 5; ++i) b[i] = AddWrap(b[i], Sign(r) * Sign(tb[i]));
    } else {
      r = SubWrap(run.e[n], Sar(predA, 10));
    }
    // Adapts only after the residual is known, and a zero residual changes no coefficient.
    for (int i = 0; i < 4; ++i) a[i] = AddWrap(a[i], Sign(r) * Sign(ta[i]));
    run.residuals[n] = r;
  }
}

void Stage3950PairScalar(StageRun& a, StageRun& b, int32_t count) {
  Stage3950Scalar(a, count);
  Stage3950Scalar(b, count);
}

}  // namespace kernels

namespace {
constexpr EncoderKernels kScalar{kernels::EmphasiseScalar,
                                 kernels::FilterInputsScalar,
                                 kernels::InvertFilterScalar,
                                 kernels::InvertFilterPairScalar,
                                 kernels::Stage3950Scalar,
                                 kernels::Stage3950PairScalar,
                                 CpuLevel::Scalar};
#if defined(__x86_64__) || defined(__i386__)
// SSE2 has neither 32-bit products nor sign operations: its short predictor
// and its passes before the chains are the scalar ones.
constexpr EncoderKernels kSse2{kernels::EmphasiseScalar,
                               kernels::FilterInputsScalar,
                               kernels::InvertFilterSse2,
                               kernels::InvertFilterPairSse2,
                               kernels::Stage3950Scalar,
                               kernels::Stage3950PairScalar,
                               CpuLevel::Sse2};
constexpr EncoderKernels kAvx2{kernels::EmphasiseAvx2,
                               kernels::FilterInputsAvx2,
                               kernels::InvertFilterAvx2,
                               kernels::InvertFilterPairAvx2,
                               kernels::Stage3950Avx2,
                               kernels::Stage3950PairAvx2,
                               CpuLevel::Avx2};
// Wider registers pay in the filters of 64 taps and more; the rest is AVX2's.
constexpr EncoderKernels kAvx512{kernels::EmphasiseAvx2,
                                 kernels::FilterInputsAvx2,
                                 kernels::InvertFilterAvx512,
                                 kernels::InvertFilterPairAvx512,
                                 kernels::Stage3950Avx2,
                                 kernels::Stage3950PairAvx2,
                                 CpuLevel::Avx512};
#endif
}  // namespace

const EncoderKernels& EncoderKernelsFor(CpuLevel level) {
  const CpuLevel usable = UsableCpuLevel(level);
#if defined(__x86_64__) || defined(__i386__)
  // Tested from the highest level down, because a high level also passes the lower comparisons.
  if (usable >= CpuLevel::Avx512) return kAvx512;
  if (usable >= CpuLevel::Avx2) return kAvx2;
  if (usable >= CpuLevel::Sse2) return kSse2;
#else
  (void)usable;
#endif
  return kScalar;
}

const EncoderKernels& ActiveEncoderKernels() { return EncoderKernelsFor(ActiveCpuLevel()); }

}  // namespace ape::enc
