// One channel's prediction chain, run backwards: channel values in, coded
// residuals out. The decoder adds its predictions stage by stage (filters,
// then the stage predictor, then the de-emphasis); the encoder subtracts the
// same predictions in the opposite order. Each stage is one pass over the
// whole frame, and every adaptive state restarts with the frame, exactly as
// on the decoding side, so the two adapt on identical values.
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
  // Two independent filters side by side, so that their dependency chains
  // overlap in the processor.
  static void InvertPair(FilterEncoder& a, int32_t* valuesA, FilterEncoder& b, int32_t* valuesB,
                         int32_t count);

 private:
  FilterEncoder(int32_t order, int32_t shift, bool magnitudeSteps);

  // Windows hold order + 1 entries of history, one more than the decoder's,
  // so that the update deferred from the previous sample survives a roll.
  static constexpr int32_t kWindow = 512;
  int32_t History() const { return order_ + 1; }
  void Roll();
  int32_t Step(int32_t out);

  int32_t order_;
  int32_t shift_;
  bool magnitudeSteps_;
  const EncoderKernels* kernels_;
  int32_t averageMagnitude_ = 0;
  int32_t cursor_ = 0;      // where the next output goes
  int32_t lastCursor_ = 0;  // where the previous output went
  int32_t pendingDirection_ = 0;
  std::unique_ptr<int16_t[]> input_;  // saturated past outputs
  std::unique_ptr<int16_t[]> steps_;  // adaptation step of each past output
  std::unique_ptr<int16_t[]> coefficients_;
};

// One channel's part of a frame. cross (may be null: all zero) is the other
// channel's input to the 3950 stage predictor; with crossLagged the value for
// block n is cross[n - 1] (0 for the first block). residuals may alias values.
struct ChannelJob {
  const int32_t* values = nullptr;
  const int32_t* cross = nullptr;
  bool crossLagged = false;
  int32_t* residuals = nullptr;
};

class ChannelEncoder {
 public:
  // level 1000..5000; family 3950 from version 3950. errorOut: Ok,
  // UnsupportedLevel or OutOfMemory; null on failure.
  static std::unique_ptr<ChannelEncoder> Create(int32_t level, int32_t version,
                                                ErrorCode* errorOut);

  // Encodes one frame of the channel.
  void EncodeFrame(const ChannelJob& job, int32_t count);
  // Encodes a frame of two channels made by the same Create arguments, side
  // by side (they do not depend on each other's results).
  static void EncodePair(ChannelEncoder& a, const ChannelJob& jobA, ChannelEncoder& b,
                         const ChannelJob& jobB, int32_t count);

 private:
  ChannelEncoder() = default;

  bool family3950_ = false;
  // In the order the encoder applies them (largest first): the reverse of
  // the order the decoder applies them.
  std::unique_ptr<FilterEncoder> filters_[3];
};

}  // namespace ape::enc
