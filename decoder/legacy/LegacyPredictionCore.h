// Turns the coded body of one legacy frame into the channel arrays X and Y:
// values from the entropy reader, then the channel's anti-predictor, or the
// level-4000 routines that live here (delay filters below 3800, the long
// sign-adaptive window from 3800). Owns the entropy reader, both
// anti-predictors and every working array, all sized once for the longest
// frame the stream has; positioning on frames and the frame checks belong to
// the frame reader.
#pragma once

#include <cstdint>
#include <memory>

#include "decoder/container/Conventions.h"
#include "decoder/current/EntropyReader.h"
#include "decoder/current/FilterKernels.h"
#include "decoder/legacy/AntiPredictor.h"

namespace ape {

class LegacyPredictionCore {
 public:
  // Asks provider for the version, level, channels and blocks per frame and
  // builds everything. errorOut: Ok; UnsupportedFormat for version 3930 and
  // later or a frame size it cannot hold; UnsupportedLevel for a level other
  // than 1000..4000 in steps of 1000; OutOfMemory; or the reader's set-up
  // code. A core that reported an error must not be used.
  LegacyPredictionCore(InfoProvider* provider, ErrorCode* errorOut);
  ~LegacyPredictionCore();
  LegacyPredictionCore(const LegacyPredictionCore&) = delete;
  LegacyPredictionCore& operator=(const LegacyPredictionCore&) = delete;

  // Fills X (and Y for stereo) with the frame's blocks; the reader stands at
  // the frame's first value. A count the arrays cannot hold marks the reader
  // damaged and decodes nothing.
  void DecodeChannels(int32_t blocks, uint32_t specialCode, int32_t frame);

  EntropyReader* Reader() const { return reader_.get(); }
  const int32_t* X() const { return x_.get(); }
  const int32_t* Y() const { return y_.get(); }
  // Values each array holds.
  int32_t Capacity() const { return capacity_; }

 private:
  void DecodeChannel(int32_t* out, int32_t blocks, int32_t frame, AntiPredictor* anti);

  InfoProvider* provider_ = nullptr;
  int32_t version_ = 0;
  int32_t level_ = 0;
  int32_t channels_ = 0;
  int32_t capacity_ = 0;
  std::unique_ptr<EntropyReader> reader_;
  std::unique_ptr<AntiPredictor> antiX_;
  std::unique_ptr<AntiPredictor> antiY_;
  std::unique_ptr<int32_t[]> scratch_;
  std::unique_ptr<int32_t[]> x_;
  std::unique_ptr<int32_t[]> y_;
  // 16-bit history and sign arrays of the level-4000 window.
  std::unique_ptr<int16_t[]> history_;
  std::unique_ptr<int16_t[]> signs_;
};

namespace legacy {

// The level-4000 delay stages below 3800: n + 1 pairs of delays.
struct DelayParams {
  int32_t count = 0;
  int32_t a[16] = {};
  int32_t b[16] = {};
};

// The delay filters, from src into dst (which they also read back): a copy
// when the delay is 0 or count is at most their start (64, 32, 64).
void FixedDelayFilter(const int32_t* src, int32_t* dst, int32_t count, int32_t d, bool adding);
void AdaptiveDelayFilter(const int32_t* src, int32_t* dst, int32_t count, int32_t d, bool adding);
void TwoDelayFilter(const int32_t* src, int32_t* dst, int32_t count, int32_t d1, int32_t d2);

void Unpredict4000Pre3320(int32_t* scratch, int32_t* out, int32_t count, const DelayParams& p);
void Unpredict4000From3320(int32_t* scratch, int32_t* out, int32_t count, const DelayParams& p);
void Unpredict4000From3600(int32_t* scratch, int32_t* out, int32_t count, const DelayParams& p);
void Unpredict4000From3700(int32_t* scratch, int32_t* out, int32_t count, const DelayParams& p);
// From 3800: t is the input (overwritten), history and signs hold count
// 16-bit entries each; the window product uses kernels.
void Unpredict4000From3800(int32_t* t, int32_t* out, int32_t count, int32_t version,
                           const FilterKernels& kernels, int16_t* history, int16_t* signs);

}  // namespace legacy

}  // namespace ape
