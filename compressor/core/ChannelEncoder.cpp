// Stage predictors and adaptive filters, inverted.
#include "compressor/core/ChannelEncoder.h"

#include <cstring>
#include <new>

#include "decoder/container/WrapMath.h"

namespace ape::enc {

// The per-value steps must inline into the two-channel loops, or the two
// dependency chains cannot overlap.
#define APE_ENC_INLINE inline __attribute__((always_inline))

namespace {
inline int32_t Sign(int32_t v) { return (v > 0) - (v < 0); }
// The de-emphasis term: 31/32 of the previous output.
inline int32_t Emphasis(int32_t last) { return Sar(MulWrap(last, 31), 5); }
}  // namespace

// ---------------------------------------------------------------- filter

FilterEncoder::FilterEncoder(int32_t order, int32_t shift, bool magnitudeSteps)
    : order_(order),
      shift_(shift),
      magnitudeSteps_(magnitudeSteps),
      kernels_(&ActiveEncoderKernels()) {}

std::unique_ptr<FilterEncoder> FilterEncoder::Create(int32_t order, int32_t shift,
                                                     bool magnitudeSteps) {
  if (order <= 0 || order % 16 != 0 || shift < 1 || shift > 31) return nullptr;
  std::unique_ptr<FilterEncoder> f(new (std::nothrow) FilterEncoder(order, shift, magnitudeSteps));
  if (!f) return nullptr;
  const auto size = static_cast<size_t>(f->History() + kWindow);
  f->input_.reset(new (std::nothrow) int16_t[size]);
  f->steps_.reset(new (std::nothrow) int16_t[size]);
  f->coefficients_.reset(new (std::nothrow) int16_t[static_cast<size_t>(order)]);
  if (!f->input_ || !f->steps_ || !f->coefficients_) return nullptr;
  f->Reset();
  return f;
}

void FilterEncoder::Reset() {
  // The kernel table is taken here so that a changed CPU limit applies from
  // the next frame on.
  kernels_ = &ActiveEncoderKernels();
  const auto history = static_cast<size_t>(History());
  std::memset(coefficients_.get(), 0, sizeof(int16_t) * static_cast<size_t>(order_));
  std::memset(input_.get(), 0, sizeof(int16_t) * history);
  std::memset(steps_.get(), 0, sizeof(int16_t) * history);
  averageMagnitude_ = 0;
  cursor_ = History();
  lastCursor_ = cursor_ - 1;
  pendingDirection_ = 0;
}

void FilterEncoder::Roll() {
  const int32_t history = History();
  std::memmove(input_.get(), input_.get() + kWindow,
               sizeof(int16_t) * static_cast<size_t>(history));
  std::memmove(steps_.get(), steps_.get() + kWindow,
               sizeof(int16_t) * static_cast<size_t>(history));
  cursor_ -= kWindow;
  lastCursor_ -= kWindow;
}

APE_ENC_INLINE int32_t FilterEncoder::Step(int32_t out) {
  if (cursor_ == History() + kWindow) Roll();
  int16_t* const input = input_.get();
  int16_t* const steps = steps_.get();
  // The previous sample's update, with the steps as they were when it was
  // decided, then this sample's dot product.
  const int32_t dot =
      kernels_->adaptAndDot(input + cursor_ - order_, coefficients_.get(),
                            steps + lastCursor_ - order_, order_, pendingDirection_);
  // Now the previous step entries age as the decoder ages them.
  if (magnitudeSteps_) {
    steps[lastCursor_ - 1] = static_cast<int16_t>(steps[lastCursor_ - 1] >> 1);
    steps[lastCursor_ - 2] = static_cast<int16_t>(steps[lastCursor_ - 2] >> 1);
    steps[lastCursor_ - 8] = static_cast<int16_t>(steps[lastCursor_ - 8] >> 1);
  } else {
    steps[lastCursor_ - 4] = static_cast<int16_t>(steps[lastCursor_ - 4] >> 1);
    steps[lastCursor_ - 8] = static_cast<int16_t>(steps[lastCursor_ - 8] >> 1);
  }

  const int32_t in = SubWrap(out, Sar(AddWrap(dot, 1 << (shift_ - 1)), shift_));
  // The decoder subtracts the steps for a positive input, adds them for a
  // negative one.
  pendingDirection_ = -Sign(in);

  input[cursor_] = Saturate16(out);
  int32_t step;
  if (magnitudeSteps_) {
    const int32_t m = out < 0 ? NegWrap(out) : out;
    const int32_t average = averageMagnitude_;  // never negative
    // 32 above 3x the average, 16 above 4/3 of it, 8 above 0, else 0.
    step = 8 * (m > 0) + 8 * (m > MulWrap(average, 4) / 3) + 16 * (m > MulWrap(average, 3));
    averageMagnitude_ = AddWrap(average, SubWrap(m, average) / 16);
  } else {
    step = out != 0 ? 4 : 0;
  }
  steps[cursor_] = static_cast<int16_t>(out < 0 ? step : -step);
  lastCursor_ = cursor_;
  ++cursor_;
  return in;
}

void FilterEncoder::Invert(int32_t* values, int32_t count) {
  for (int32_t n = 0; n < count; ++n) values[n] = Step(values[n]);
}

void FilterEncoder::InvertPair(FilterEncoder& a, int32_t* valuesA, FilterEncoder& b,
                               int32_t* valuesB, int32_t count) {
  for (int32_t n = 0; n < count; ++n) {
    valuesA[n] = a.Step(valuesA[n]);
    valuesB[n] = b.Step(valuesB[n]);
  }
}

// ---------------------------------------------------------------- channel

std::unique_ptr<ChannelEncoder> ChannelEncoder::Create(int32_t level, int32_t version,
                                                       ErrorCode* errorOut) {
  ErrorCode ignored;
  ErrorCode& error = errorOut != nullptr ? *errorOut : ignored;
  error = ErrorCode::Ok;
  struct FilterShape {
    int32_t order, shift;
  };
  FilterShape shapes[3] = {};
  int32_t count = 0;
  bool magnitude = version >= 3980;
  switch (level) {
    case 1000:
      break;
    case 2000:
      shapes[count++] = {16, 11};
      break;
    case 3000:
      shapes[count++] = {64, 11};
      break;
    case 4000:
      shapes[count++] = {256, 13};
      shapes[count++] = {32, 10};
      break;
    case 5000:
      if (version < 3950) {
        error = ErrorCode::UnsupportedLevel;
        return nullptr;
      }
      shapes[count++] = {1280, 15};
      shapes[count++] = {256, 13};
      shapes[count++] = {16, 11};
      magnitude = true;  // these three always adapt as version 3990 does
      break;
    default:
      error = ErrorCode::UnsupportedLevel;
      return nullptr;
  }
  std::unique_ptr<ChannelEncoder> c(new (std::nothrow) ChannelEncoder());
  if (!c) {
    error = ErrorCode::OutOfMemory;
    return nullptr;
  }
  c->family3950_ = version >= 3950;
  for (int32_t i = 0; i < count; ++i) {
    c->filters_[i] = FilterEncoder::Create(shapes[i].order, shapes[i].shift, magnitude);
    if (!c->filters_[i]) {
      error = ErrorCode::OutOfMemory;
      return nullptr;
    }
  }
  return c;
}

namespace {

// The 3930 stage predictor, run backwards one value at a time.
struct Stage3930 {
  int32_t c0 = 360, c1 = 317, c2 = -109, c3 = 98;
  int32_t h1 = 0, h2 = 0, h3 = 0, h4 = 0;  // past stage values, newest first
  int32_t lastOutput = 0;

  APE_ENC_INLINE int32_t Step(int32_t out) {
    // Zero counts as positive in this family's adaptation.
    auto s = [](int32_t v) { return v >= 0 ? 1 : -1; };
    const int32_t h = SubWrap(out, Emphasis(lastOutput));
    lastOutput = out;
    const int32_t d1 = h1, d2 = SubWrap(h1, h2), d3 = SubWrap(h2, h3), d4 = SubWrap(h3, h4);
    const int32_t sum = AddWrap(AddWrap(MulWrap(c0, d1), MulWrap(c1, d2)),
                                AddWrap(MulWrap(c2, d3), MulWrap(c3, d4)));
    const int32_t r = SubWrap(h, Sar(sum, 9));
    // Branch-free: the residual's sign is as good as random for noisy audio.
    const int32_t sr = Sign(r);
    c0 += sr * s(d1), c1 += sr * s(d2), c2 += sr * s(d3), c3 += sr * s(d4);
    h4 = h3, h3 = h2, h2 = h1, h1 = h;
    return r;
  }
};

// The 3950 stage predictor: own taps over past stage values, cross taps over
// the other channel.
struct Stage3950 {
  int32_t a0 = 360, a1 = 317, a2 = -109, a3 = 98;
  int32_t b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0;
  int32_t e1 = 0, e2 = 0, e3 = 0, e4 = 0;  // past stage values, newest first
  int32_t t1 = 0, t2 = 0, t3 = 0, t4 = 0;  // past cross terms, newest first
  int32_t lastOutput = 0, lastCross = 0;

  template <bool HasCross>
  APE_ENC_INLINE int32_t Step(int32_t out, int32_t c) {
    const int32_t e = SubWrap(out, Emphasis(lastOutput));
    lastOutput = out;
    const int32_t ta0 = e1, ta1 = SubWrap(e1, e2), ta2 = SubWrap(e2, e3), ta3 = SubWrap(e3, e4);
    const int32_t predA = AddWrap(AddWrap(MulWrap(a0, ta0), MulWrap(a1, ta1)),
                                  AddWrap(MulWrap(a2, ta2), MulWrap(a3, ta3)));
    int32_t r;
    // Each coefficient moves one step toward sign(r) * sign(its input); a
    // zero input leaves it. Branch-free, as above.
    if constexpr (HasCross) {
      const int32_t t = SubWrap(c, Emphasis(lastCross));
      lastCross = c;
      const int32_t tb0 = t, tb1 = SubWrap(t, t1), tb2 = SubWrap(t1, t2), tb3 = SubWrap(t2, t3),
                    tb4 = SubWrap(t3, t4);
      const int32_t predB = AddWrap(AddWrap(AddWrap(MulWrap(b0, tb0), MulWrap(b1, tb1)),
                                            AddWrap(MulWrap(b2, tb2), MulWrap(b3, tb3))),
                                    MulWrap(b4, tb4));
      r = SubWrap(e, Sar(AddWrap(predA, Sar(predB, 1)), 10));
      const int32_t sr = Sign(r);
      b0 += sr * Sign(tb0), b1 += sr * Sign(tb1), b2 += sr * Sign(tb2);
      b3 += sr * Sign(tb3), b4 += sr * Sign(tb4);
      t4 = t3, t3 = t2, t2 = t1, t1 = t;
    } else {
      r = SubWrap(e, Sar(predA, 10));
    }
    const int32_t sr = Sign(r);
    a0 += sr * Sign(ta0), a1 += sr * Sign(ta1), a2 += sr * Sign(ta2), a3 += sr * Sign(ta3);
    e4 = e3, e3 = e2, e2 = e1, e1 = e;
    return r;
  }
};

inline int32_t CrossAt(const ChannelJob& job, int32_t n) {
  return job.crossLagged ? (n > 0 ? job.cross[n - 1] : 0) : job.cross[n];
}

}  // namespace

void ChannelEncoder::EncodeFrame(const ChannelJob& job, int32_t count) {
  if (family3950_) {
    Stage3950 stage;
    if (job.cross == nullptr) {
      for (int32_t n = 0; n < count; ++n) job.residuals[n] = stage.Step<false>(job.values[n], 0);
    } else {
      for (int32_t n = 0; n < count; ++n) {
        job.residuals[n] = stage.Step<true>(job.values[n], CrossAt(job, n));
      }
    }
  } else {
    Stage3930 stage;
    for (int32_t n = 0; n < count; ++n) job.residuals[n] = stage.Step(job.values[n]);
  }
  for (auto& filter : filters_) {
    if (!filter) break;
    filter->Reset();
    filter->Invert(job.residuals, count);
  }
}

void ChannelEncoder::EncodePair(ChannelEncoder& a, const ChannelJob& jobA, ChannelEncoder& b,
                                const ChannelJob& jobB, int32_t count) {
  if (a.family3950_ && jobA.cross != nullptr && jobB.cross != nullptr) {
    Stage3950 stageA, stageB;
    for (int32_t n = 0; n < count; ++n) {
      jobA.residuals[n] = stageA.Step<true>(jobA.values[n], CrossAt(jobA, n));
      jobB.residuals[n] = stageB.Step<true>(jobB.values[n], CrossAt(jobB, n));
    }
  } else if (!a.family3950_) {
    Stage3930 stageA, stageB;
    for (int32_t n = 0; n < count; ++n) {
      jobA.residuals[n] = stageA.Step(jobA.values[n]);
      jobB.residuals[n] = stageB.Step(jobB.values[n]);
    }
  } else {
    a.EncodeFrame(jobA, count);
    b.EncodeFrame(jobB, count);
    return;
  }
  for (int i = 0; i < 3 && a.filters_[i] && b.filters_[i]; ++i) {
    a.filters_[i]->Reset();
    b.filters_[i]->Reset();
    FilterEncoder::InvertPair(*a.filters_[i], jobA.residuals, *b.filters_[i], jobB.residuals,
                              count);
  }
}

}  // namespace ape::enc
