// One channel's prediction chain, run backwards: channel values in, coded
// residuals out. The decoder adds its predictions stage by stage (filters,
// then the stage predictor, then the de-emphasis); the encoder subtracts the
// same predictions in the opposite order. Values arrive in runs of any
// length; each stage makes one pass over a run, and every adaptive state
// restarts with the frame (Restart), exactly as on the decoding side, so the
// two adapt on identical values.
//
// Whatever a stage's inputs alone decide (the emphasised values and their
// differences, a filter's saturated inputs and adaptation steps) is worked
// out here for the run; the chain from sample to sample is left to the
// kernels of EncoderKernels.h.
#pragma once

#include <cstdint>
#include <memory>

#include "compressor/core/EncoderKernels.h"
#include "decoder/container/Conventions.h"

namespace ape::enc {

// A sign-adaptive FIR stage, inverted: given the values the decoder's filter
// must produce, yields the values it must be fed.
class FilterEncoder {
 public:
  // order: a positive multiple of 16. Returns null when memory runs out.
  static std::unique_ptr<FilterEncoder> Create(int32_t order, int32_t shift, bool magnitudeSteps);

  void Reset();
  // values: the filter's outputs on entry, its inputs on return.
  void Invert(int32_t* values, int32_t count);
  // Two filters made by the same Create arguments and driven together since
  // their Reset, side by side, so that their dependency chains overlap.
  static void InvertPair(FilterEncoder& a, int32_t* valuesA, FilterEncoder& b, int32_t* valuesB,
                         int32_t count);

 private:
  FilterEncoder(int32_t order, int32_t shift, bool magnitudeSteps);

  // Samples per kernel call; the windows hold this many behind the history.
  // Short enough that at level 5000 a run's windows and values stay in the
  // nearest caches from filter to filter.
  static constexpr int32_t kWindow = 1024;
  // Outputs n-1-order .. n-1 take part in sample n.
  int32_t History() const { return order_ + 1; }
  // How many of count samples fit before the window end, rolling the history
  // to the front first when none do.
  int32_t Room(int32_t count);
  // The saturated inputs and the steps of values[0, count) at the cursor.
  void Prepare(const int32_t* values, int32_t count);
  static void PreparePair(FilterEncoder& a, const int32_t* valuesA, FilterEncoder& b,
                          const int32_t* valuesB, int32_t count);
  FilterRun Run();
  // The windows, past the lead the kernels may read.
  int16_t* Inputs() { return inputs_.get() + kFilterWindowLead; }
  int16_t* Aged() { return aged_.get() + kFilterWindowLead; }

  int32_t order_;
  int32_t shift_;
  bool magnitudeSteps_;
  const EncoderKernels* kernels_;
  int32_t averageMagnitude_ = 0;
  int32_t cursor_ = 0;  // where the next sample goes in the windows
  int32_t direction_ = 0;
  std::unique_ptr<int16_t[]> inputs_;  // saturated past outputs, behind the lead
  std::unique_ptr<int16_t[]> steps_;   // adaptation step of each past output, as made
  std::unique_ptr<int16_t[]> aged_;    // steps halved as often as they ever are, behind the lead
  std::unique_ptr<int16_t[]> coefficientStore_;
  int16_t* coefficients_ = nullptr;      // in coefficientStore_, on a cache line
  std::unique_ptr<int32_t[]> averages_;  // kWindow: the averages in force in a run
};

class ChannelEncoder {
 public:
  // level 1000..5000; family 3950 from version 3950. errorOut: Ok,
  // UnsupportedLevel or OutOfMemory; null on failure.
  static std::unique_ptr<ChannelEncoder> Create(int32_t level, int32_t version,
                                                ErrorCode* errorOut);

  // Starts a frame: every adaptive state back to where the decoder starts.
  void Restart();
  // The channel's next count values, without a cross input (mono, and the
  // first channel of pseudo-stereo frames). residuals may alias values.
  void Encode(const int32_t* values, int32_t* residuals, int32_t count);
  // The next count blocks of a stereo frame, on two encoders made by the
  // same Create arguments. From 3950, Y is predicted from the previous
  // block's X and X from this block's Y: both are input values, so the
  // channels still encode side by side. Before 3950 they do not meet.
  // Residuals may alias their values.
  static void EncodePair(ChannelEncoder& y, const int32_t* valuesY, int32_t* residualsY,
                         ChannelEncoder& x, const int32_t* valuesX, int32_t* residualsX,
                         int32_t count);

 private:
  ChannelEncoder() = default;

  // Values per pass; the emphasised values keep this many behind a history.
  static constexpr int32_t kRun = 1024;
  static constexpr int32_t kHistory = 8;
  // e and d of values[0, count) behind the history, the history being the
  // end of the previous run.
  void Emphasise(const int32_t* values, int32_t count);
  StageRun Stage(const ChannelEncoder* cross, bool crossLagged, int32_t* residuals);
  void Stage3930(int32_t* residuals, int32_t count);

  bool family3950_ = false;
  const EncoderKernels* kernels_ = nullptr;
  // In the order the encoder applies them (largest first): the reverse of
  // the order the decoder applies them.
  std::unique_ptr<FilterEncoder> filters_[3];
  std::unique_ptr<int32_t[]> e_, d_;  // kHistory + kRun each
  int32_t filled_ = 0;                // values of the last run behind the history
  int32_t lastValue_ = 0;
  int32_t a_[4] = {};
  int32_t b_[5] = {};
};

}  // namespace ape::enc
