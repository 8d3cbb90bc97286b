// The encoder's per-sample loops that carry a dependency from one sample to
// the next (the inverted adaptive filters and the short predictor of 3950
// on), and the passes before them over what depends only on the input
// values (emphasised values and their differences, saturated filter inputs,
// adaptation steps), which the channel encoder runs for each run of
// samples; the chain kernels then keep their state in registers for the
// run. One table per instruction set, chosen from ActiveCpuLevel(); the
// scalar forms are the references the others must match bit for bit. What
// the channel encoder keeps (windows, histories, the running magnitude
// average) is its own.
#pragma once

#include <cstdint>

#include "decoder/container/CpuFeatures.h"
#include "decoder/container/WrapMath.h"

namespace ape::enc {

// One inverted sign-adaptive FIR filter over a run of samples.
//
// The decoder knows the direction of a coefficient update before it takes
// the dot product; the encoder learns it only from the input that the dot
// product yields. So each update is deferred by one sample and made just
// before the next product: at sample n the coefficients first move by
// direction x (the steps of outputs n-1-order .. n-2, as far as the decoder
// had halved them by then), then the product with outputs n-order .. n-1
// gives n's input, and -sign(input) is the next direction.
//
// The decoder halves an output's step as the output ages (magnitude steps:
// when it is 2, 3 and 9 samples old; the older rule: 5 and 9); the step
// that an update at distance d (d = 1 for output n-2) sees is therefore the
// step as made, shifted right by the number of halvings up to d.
// Entries before the first valid one of a FilterRun's inputs and aged steps
// that a kernel may read: the vector forms load whole aligned blocks, and
// what they read there takes no part in any result. They must be readable
// (and, for tools that check it, initialised).
constexpr int32_t kFilterWindowLead = 32;

struct FilterRun {
  int16_t* coefficients;  // order entries, carried from run to run (16-bit wrap)
  // inputs[k]: output k of the run saturated to 16 bits, valid from k = -order
  // (readable from -order - kFilterWindowLead).
  const int16_t* inputs;
  // steps[k]: output k's adaptation step as made, valid from k = -order - 1;
  // within +-4095 (the encoder's are within +-32), so that the vector forms
  // may halve them by a product and one shift.
  const int16_t* steps;
  // aged[k]: steps[k] with every halving done (d >= 9), for all but the
  // newest 16 taps; only read when order > 16 (readable from
  // -order - 1 - kFilterWindowLead).
  const int16_t* aged;
  int32_t order;  // 16, 32, 64, 256 or 1280 (other multiples of 16 take a generic loop)
  int32_t shift;  // 1..31
  bool magnitudeSteps;
  int32_t direction;  // the update owed by the sample before the run; updated
};

// The short predictor of 3950 on over a run. e: the channel's emphasised
// values (value - 31/32 of the previous value), d: their differences, valid
// from index -4; t, dt: the same for the cross input (null: none; then b is
// unused). Coefficients a0..a3 and b0..b4 are carried from run to run.
struct StageRun {
  int32_t* a;  // 4
  int32_t* b;  // 5
  const int32_t* e;
  const int32_t* d;
  const int32_t* t;
  const int32_t* dt;
  int32_t* residuals;
};

struct EncoderKernels {
  // The passes before the chains. emphasise: e[n] = values[n] - 31/32 of
  // values[n - 1] (values[-1] taken as last) and d[n] = e[n] - e[n - 1],
  // e[-1] valid. filterInputs: for a filter's outputs values[0, count), the
  // saturated inputs, the steps as made and the fully halved steps;
  // averages[n] is the running magnitude average in force for output n
  // (read only with magnitudeSteps).
  void (*emphasise)(const int32_t* values, int32_t last, int32_t* e, int32_t* d, int32_t count);
  void (*filterInputs)(const int32_t* values, const int32_t* averages, bool magnitudeSteps,
                       int16_t* inputs, int16_t* steps, int16_t* aged, int32_t count);
  // values: the filter's outputs on entry, its inputs on return.
  void (*invertFilter)(FilterRun& run, int32_t* values, int32_t count);
  // Two filters of the same order and adaptation side by side.
  void (*invertFilterPair)(FilterRun& a, int32_t* valuesA, FilterRun& b, int32_t* valuesB,
                           int32_t count);
  void (*stage3950)(StageRun& run, int32_t count);
  // Two independent channels side by side.
  void (*stage3950Pair)(StageRun& a, StageRun& b, int32_t count);
  CpuLevel level;
};

// Halvings of a step seen by an update at distance d (d = 1: the newest).
constexpr int32_t StepHalvings(int32_t d, bool magnitudeSteps) {
  return magnitudeSteps ? (d >= 2) + (d >= 3) + (d >= 9) : (d >= 5) + (d >= 9);
}
constexpr int32_t MaxStepHalvings(bool magnitudeSteps) { return magnitudeSteps ? 3 : 2; }

// The table for a level (the best available at or below it).
const EncoderKernels& EncoderKernelsFor(CpuLevel level);
// The table for ActiveCpuLevel().
const EncoderKernels& ActiveEncoderKernels();

// |out| (wrapping), without a branch on the sign.
inline int32_t Magnitude(int32_t out) {
  const uint32_t negative = 0u - static_cast<uint32_t>(out < 0);
  return static_cast<int32_t>((static_cast<uint32_t>(out) ^ negative) - negative);
}
// A filter's adaptation step for output `out`: by magnitude, 32 above 3x
// the running average, 16 above 4/3 of it, 8 above 0, else 0; otherwise 4
// for any nonzero output. Negative for a positive output (the decoder
// subtracts the steps for a positive input).
inline int16_t FilterStep(int32_t out, int32_t average, bool magnitudeSteps) {
  int32_t step = out != 0 ? 4 : 0;
  if (magnitudeSteps) {
    const int32_t m = Magnitude(out);
    step = 8 * (m > 0) + 8 * (m > MulWrap(average, 4) / 3) + 16 * (m > MulWrap(average, 3));
  }
  return static_cast<int16_t>(out < 0 ? step : -step);
}
// The running magnitude average after output `out` (never negative).
inline int32_t NextAverage(int32_t out, int32_t average) {
  return AddWrap(average, SubWrap(Magnitude(out), average) / 16);
}

namespace kernels {
// The references.
void EmphasiseScalar(const int32_t* values, int32_t last, int32_t* e, int32_t* d, int32_t count);
void FilterInputsScalar(const int32_t* values, const int32_t* averages, bool magnitudeSteps,
                        int16_t* inputs, int16_t* steps, int16_t* aged, int32_t count);
void InvertFilterScalar(FilterRun& run, int32_t* values, int32_t count);
void InvertFilterPairScalar(FilterRun& a, int32_t* valuesA, FilterRun& b, int32_t* valuesB,
                            int32_t count);
void Stage3950Scalar(StageRun& run, int32_t count);
void Stage3950PairScalar(StageRun& a, StageRun& b, int32_t count);
#if defined(__x86_64__) || defined(__i386__)
void EmphasiseAvx2(const int32_t* values, int32_t last, int32_t* e, int32_t* d, int32_t count);
void FilterInputsAvx2(const int32_t* values, const int32_t* averages, bool magnitudeSteps,
                      int16_t* inputs, int16_t* steps, int16_t* aged, int32_t count);
void InvertFilterSse2(FilterRun& run, int32_t* values, int32_t count);
void InvertFilterPairSse2(FilterRun& a, int32_t* valuesA, FilterRun& b, int32_t* valuesB,
                          int32_t count);
void InvertFilterAvx2(FilterRun& run, int32_t* values, int32_t count);
void InvertFilterPairAvx2(FilterRun& a, int32_t* valuesA, FilterRun& b, int32_t* valuesB,
                          int32_t count);
void Stage3950Avx2(StageRun& run, int32_t count);
void Stage3950PairAvx2(StageRun& a, StageRun& b, int32_t count);
void InvertFilterAvx512(FilterRun& run, int32_t* values, int32_t count);
void InvertFilterPairAvx512(FilterRun& a, int32_t* valuesA, FilterRun& b, int32_t* valuesB,
                            int32_t count);
#endif
}  // namespace kernels

}  // namespace ape::enc
