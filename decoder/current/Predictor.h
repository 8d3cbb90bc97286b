// The per-channel prediction chain of streams from version 3930 on: the
// adaptive filters of the compression level, a small sign-adaptive linear
// predictor (from 3950 also over the other channel), then a fixed first-order
// de-emphasis. The front end owns one predictor per channel and resets both at
// every frame start; residual decoding and sample assembly are elsewhere.
#pragma once

#include <cstdint>
#include <memory>

#include "decoder/container/Conventions.h"
#include "decoder/current/AdaptiveFilter.h"
#include "decoder/current/RollingWindow.h"

namespace ape {

class ChannelPredictor {
 public:
  virtual ~ChannelPredictor() = default;
  // The channel's next value from its residual; cross is the other
  // channel's input (used from version 3950).
  virtual int32_t Reconstruct(int32_t residual, int32_t cross) = 0;
  // Starts a frame; must come before the first Reconstruct. Returns 0.
  virtual int32_t Reset() = 0;
};

// Ok, or UnsupportedLevel for a level the predictors of that version refuse:
// 1000 to 4000 in steps of 1000, and 5000 from version 3950.
ErrorCode CheckPredictorLevel(int32_t level, int32_t version);

// Predictor3930 below version 3950, Predictor3950 from it. Null, with the
// reason in errorOut (UnsupportedLevel, OutOfMemory), on failure.
std::unique_ptr<ChannelPredictor> CreateChannelPredictor(int32_t level, int32_t version,
                                                         ErrorCode* errorOut);

class Predictor3930 final : public ChannelPredictor {
 public:
  static std::unique_ptr<Predictor3930> Create(int32_t level, int32_t version, ErrorCode* errorOut);
  int32_t Reconstruct(int32_t residual, int32_t cross) override;
  int32_t Reset() override;

  const int32_t* Coefficients() const { return coefficients_; }
  const AdaptiveFilter* Filter(int index) const {
    return index == 1 ? filter1_.get() : (index == 2 ? filter2_.get() : nullptr);
  }

 private:
  Predictor3930() = default;

  RollingWindow<int32_t> history_;
  int32_t coefficients_[4] = {};
  int32_t lastOutput_ = 0;
  std::unique_ptr<AdaptiveFilter> filter1_;  // the larger filter of the level
  std::unique_ptr<AdaptiveFilter> filter2_;  // 32/10 of level 4000
};

class Predictor3950 final : public ChannelPredictor {
 public:
  static std::unique_ptr<Predictor3950> Create(int32_t level, int32_t version, ErrorCode* errorOut);
  int32_t Reconstruct(int32_t residual, int32_t cross) override;
  int32_t Reset() override;

  const int32_t* CoefficientsA() const { return coefA_; }
  const int32_t* CoefficientsB() const { return coefB_; }
  const AdaptiveFilter* Filter(int index) const {
    switch (index) {
      case 1:
        return filter1_.get();
      case 2:
        return filter2_.get();
      case 3:
        return filter3_.get();
      default:
        return nullptr;
    }
  }

 private:
  Predictor3950() = default;

  int32_t coefA_[4] = {};
  int32_t coefB_[5] = {};
  // The windows hold the tap inputs in place: entry 0 is the newest value and
  // the entries before it its running differences. The negated signs that
  // drive the adaptation are taken from these entries, which stay unchanged
  // from the call that wrote them until they leave the taps.
  RollingWindow<int32_t> stageHistory_;
  RollingWindow<int32_t> crossHistory_;
  int32_t lastOutput_ = 0;
  int32_t lastCross_ = 0;
  int32_t lastStage_ = 0;
  std::unique_ptr<AdaptiveFilter> filter1_;  // largest first
  std::unique_ptr<AdaptiveFilter> filter2_;
  std::unique_ptr<AdaptiveFilter> filter3_;
};

}  // namespace ape
