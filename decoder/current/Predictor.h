// The per-channel prediction chain of streams from version 3930 on: the
// adaptive filters of the compression level, a small sign-adaptive linear
// predictor (from 3950 also over the other channel), then a fixed first-order
// de-emphasis. The front end owns one predictor per channel and resets both at
// every frame start; residual decoding and sample assembly are elsewhere.
//
// The short predictors keep their tap inputs as plain values (StageState3930,
// StageState3950) instead of rolling windows: each step shifts them by one,
// which is what the windows amount to, and the frame pipelines can then keep
// the whole state in registers. Their steps are inline below, shared by the
// classes' Reconstruct and the pipelines. They are static so that every
// translation unit keeps its own copy, compiled for its own instruction set.
#pragma once

#include <cstdint>
#include <memory>

#include "decoder/container/Conventions.h"
#include "decoder/container/WrapMath.h"
#include "decoder/current/AdaptiveFilter.h"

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

static inline int32_t Decay31(int32_t v) { return Sar(MulWrap(v, 31), 5); }

// Versions 3930 to 3949: the stage values h, newest first, four coefficients
// over x1, x1 - x2, x2 - x3, x3 - x4, and the de-emphasis.
struct StageState3930 {
  int32_t x1 = 0, x2 = 0, x3 = 0, x4 = 0;
  int32_t c[4] = {360, 317, -109, 98};
  int32_t lastOutput = 0;
};

static inline int32_t StageStep(StageState3930& s, int32_t r) {
  const int32_t t0 = s.x1;
  const int32_t t1 = SubWrap(s.x1, s.x2);
  const int32_t t2 = SubWrap(s.x2, s.x3);
  const int32_t t3 = SubWrap(s.x3, s.x4);
  const int32_t sum = AddWrap(AddWrap(MulWrap(s.c[0], t0), MulWrap(s.c[1], t1)),
                              AddWrap(MulWrap(s.c[2], t2), MulWrap(s.c[3], t3)));
  const int32_t h = AddWrap(r, Sar(sum, 9));
  // A tap input of 0 counts as positive here.
  if (r != 0) {
    const int32_t d = r > 0 ? 1 : -1;
    s.c[0] = AddWrap(s.c[0], t0 < 0 ? -d : d);
    s.c[1] = AddWrap(s.c[1], t1 < 0 ? -d : d);
    s.c[2] = AddWrap(s.c[2], t2 < 0 ? -d : d);
    s.c[3] = AddWrap(s.c[3], t3 < 0 ? -d : d);
  }
  s.x4 = s.x3;
  s.x3 = s.x2;
  s.x2 = s.x1;
  s.x1 = h;
  const int32_t out = AddWrap(h, Decay31(s.lastOutput));
  s.lastOutput = out;
  return out;
}

// Version 3950 on: taps over the channel's own stage values e (a0 = e(n-1),
// a1 = e(n-1) - e(n-2), a2, a3 the earlier differences) and over the other
// channel's de-emphasised input t (b0 = t(n), b1 = t(n) - t(n-1), b2 to b4
// the earlier differences). Each coefficient moves by one toward
// sign(r) * sign(its input), and not at all for an input of 0.
struct StageState3950 {
  int32_t coefA[4] = {360, 317, -109, 98};
  int32_t coefB[5] = {};
  int32_t lastStage = 0;                   // e(n-1)
  int32_t a0 = 0, a1 = 0, a2 = 0;          // the previous call's a0..a2
  int32_t b0 = 0, b1 = 0, b2 = 0, b3 = 0;  // the previous call's b0..b3
  int32_t lastCross = 0;
  int32_t lastOutput = 0;
};

static inline int32_t Sign3(int32_t v) { return (v > 0) - (v < 0); }

static inline int32_t StageStep(StageState3950& s, int32_t r, int32_t cross) {
  const int32_t a0 = s.lastStage;
  const int32_t a1 = SubWrap(s.lastStage, s.a0);
  const int32_t a2 = s.a1;
  const int32_t a3 = s.a2;
  const int32_t b0 = SubWrap(cross, Decay31(s.lastCross));
  const int32_t b1 = SubWrap(b0, s.b0);
  const int32_t b2 = s.b1;
  const int32_t b3 = s.b2;
  const int32_t b4 = s.b3;
  s.lastCross = cross;

  int32_t* ca = s.coefA;
  int32_t* cb = s.coefB;
  const int32_t predA = AddWrap(AddWrap(MulWrap(ca[0], a0), MulWrap(ca[1], a1)),
                                AddWrap(MulWrap(ca[2], a2), MulWrap(ca[3], a3)));
  const int32_t predB = AddWrap(AddWrap(AddWrap(MulWrap(cb[0], b0), MulWrap(cb[1], b1)),
                                        AddWrap(MulWrap(cb[2], b2), MulWrap(cb[3], b3))),
                                MulWrap(cb[4], b4));
  const int32_t e = AddWrap(r, Sar(AddWrap(predA, Sar(predB, 1)), 10));

  // The multiply by +-1 or 0 is a negation or nothing; it keeps the update
  // free of branches on the signs.
  const int32_t d = Sign3(r);
  ca[0] = AddWrap(ca[0], d * Sign3(a0));
  ca[1] = AddWrap(ca[1], d * Sign3(a1));
  ca[2] = AddWrap(ca[2], d * Sign3(a2));
  ca[3] = AddWrap(ca[3], d * Sign3(a3));
  cb[0] = AddWrap(cb[0], d * Sign3(b0));
  cb[1] = AddWrap(cb[1], d * Sign3(b1));
  cb[2] = AddWrap(cb[2], d * Sign3(b2));
  cb[3] = AddWrap(cb[3], d * Sign3(b3));
  cb[4] = AddWrap(cb[4], d * Sign3(b4));

  s.a0 = a0;
  s.a1 = a1;
  s.a2 = a2;
  s.b0 = b0;
  s.b1 = b1;
  s.b2 = b2;
  s.b3 = b3;
  const int32_t out = AddWrap(e, Decay31(s.lastOutput));
  s.lastOutput = out;
  s.lastStage = e;
  return out;
}

// The scalar steps behind the interface that the frame pipelines take their
// short predictors through (the vector forms have the same one).
class StageRunner3930 {
 public:
  explicit StageRunner3930(const StageState3930& s) : s_(s) {}
  [[gnu::always_inline]] int32_t Step(int32_t r, int32_t) { return StageStep(s_, r); }
  void Store(StageState3930& s) const { s = s_; }

 private:
  StageState3930 s_;
};

class StageRunner3950 {
 public:
  explicit StageRunner3950(const StageState3950& s) : s_(s) {}
  [[gnu::always_inline]] int32_t Step(int32_t r, int32_t cross) { return StageStep(s_, r, cross); }
  void Store(StageState3950& s) const { s = s_; }

 private:
  StageState3950 s_;
};

class Predictor3930 final : public ChannelPredictor {
 public:
  static std::unique_ptr<Predictor3930> Create(int32_t level, int32_t version, ErrorCode* errorOut);
  int32_t Reconstruct(int32_t residual, int32_t cross) override;
  int32_t Reset() override;

  const int32_t* Coefficients() const { return stage_.c; }
  const AdaptiveFilter* Filter(int index) const {
    return index == 1 ? filter1_.get() : (index == 2 ? filter2_.get() : nullptr);
  }

  // For the frame pipelines.
  StageState3930& Stage() { return stage_; }
  AdaptiveFilter* MutableFilter(int index) {
    return index == 1 ? filter1_.get() : (index == 2 ? filter2_.get() : nullptr);
  }

 private:
  Predictor3930() = default;

  StageState3930 stage_;
  std::unique_ptr<AdaptiveFilter> filter1_;  // the larger filter of the level
  std::unique_ptr<AdaptiveFilter> filter2_;  // 32/10 of level 4000
};

class Predictor3950 final : public ChannelPredictor {
 public:
  static std::unique_ptr<Predictor3950> Create(int32_t level, int32_t version, ErrorCode* errorOut);
  int32_t Reconstruct(int32_t residual, int32_t cross) override;
  int32_t Reset() override;

  const int32_t* CoefficientsA() const { return stage_.coefA; }
  const int32_t* CoefficientsB() const { return stage_.coefB; }
  const AdaptiveFilter* Filter(int index) const {
    return const_cast<Predictor3950*>(this)->MutableFilter(index);
  }

  // For the frame pipelines.
  StageState3950& Stage() { return stage_; }
  AdaptiveFilter* MutableFilter(int index) {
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

  StageState3950 stage_;
  std::unique_ptr<AdaptiveFilter> filter1_;  // largest first
  std::unique_ptr<AdaptiveFilter> filter2_;
  std::unique_ptr<AdaptiveFilter> filter3_;
};

}  // namespace ape
