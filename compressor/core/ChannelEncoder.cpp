// Stage predictors and adaptive filters, inverted: what each run needs from
// its inputs alone, and the predictor of 3930 to 3949, whose streams only
// tests write.
#include "compressor/core/ChannelEncoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "decoder/base/FormatRules.h"
#include "decoder/container/WrapMath.h"

namespace ape::enc {

namespace {
// Gives -1, 0 or 1. The 0 matters in Stage3930, where a zero residual must leave the coefficients
// alone.
inline int32_t Sign(int32_t v) { return (v > 0) - (v < 0); }
}  // namespace

// ---------------------------------------------------------------- filter

FilterEncoder::FilterEncoder(int32_t order, int32_t shift, bool magnitudeSteps)
    : order_(order),
      shift_(shift),
      magnitudeSteps_(magnitudeSteps),
      kernels_(&ActiveEncoderKernels()) {}

// Returns null for bad arguments as well as for a failed allocation; ChannelEncoder::Create
// reports both as OutOfMemory. The order must be a positive multiple of 16 and the shift lie in
// 1..31.
std::unique_ptr<FilterEncoder> FilterEncoder::Create(int32_t order, int32_t shift,
                                                     bool magnitudeSteps) {
  if (order <= 0 || order % 16 != 0 || shift < 1 || shift > 31) return nullptr;
  std::unique_ptr<FilterEncoder> f(new (std::nothrow) FilterEncoder(order, shift, magnitudeSteps));
  if (!f) return nullptr;
  // Each window holds History() old entries followed by up to kWindow new ones.
  const auto size = static_cast<size_t>(f->History() + kWindow);
  // The kernels may read a lead of entries before the windows.
  const auto lead = static_cast<size_t>(kFilterWindowLead);
  // The parentheses zero the lead too, which Reset does not do for steps_, as that buffer has no
  // lead and is left raw until its history is cleared.
  f->inputs_.reset(new (std::nothrow) int16_t[lead + size]());
  f->steps_.reset(new (std::nothrow) int16_t[size]);
  f->aged_.reset(new (std::nothrow) int16_t[lead + size]());
  // The coefficients are read and written in full at every sample: on a
  // cache line, no access of theirs straddles two.
  constexpr size_t kLine = 64 / sizeof(int16_t);
  // One line of spare entries, so that the start can be moved up to a boundary without losing any
  // of the order entries.
  f->coefficientStore_.reset(new (std::nothrow) int16_t[static_cast<size_t>(order) + kLine]);
  f->averages_.reset(new (std::nothrow) int32_t[kWindow]);
  if (!f->inputs_ || !f->steps_ || !f->aged_ || !f->coefficientStore_ || !f->averages_) {
    return nullptr;
  }
  const auto address = reinterpret_cast<uintptr_t>(f->coefficientStore_.get());
  // Counts in int16_t entries. An address 16 bytes past a line is entry 8 of 32, so 24 entries (48
  // bytes) are skipped. The outer remainder turns a skip of 32 into 0 when the address is already
  // aligned.
  f->coefficients_ =
      f->coefficientStore_.get() + (kLine - address / sizeof(int16_t) % kLine) % kLine;
  // Must follow the alignment above, because Reset clears through coefficients_.
  f->Reset();
  return f;
}

// Returns the filter to its starting state, so that nothing learned before carries over. Only the
// history part of the windows is cleared; the entries from cursor_ on are filled by Prepare for
// each run.
void FilterEncoder::Reset() {
  // The kernel table is taken here so that a changed CPU limit applies from
  // the next frame on.
  kernels_ = &ActiveEncoderKernels();
  const auto history = static_cast<size_t>(History());
  std::memset(coefficients_, 0, sizeof(int16_t) * static_cast<size_t>(order_));
  std::memset(Inputs(), 0, sizeof(int16_t) * history);
  std::memset(steps_.get(), 0, sizeof(int16_t) * history);
  std::memset(Aged(), 0, sizeof(int16_t) * history);
  averageMagnitude_ = 0;
  cursor_ = History();
  direction_ = 0;
}

// Makes space for new entries and returns how many of count fit, so callers loop. With 100 entries
// left and a count of 300 it grants 100; the cursor then stands at the end, and the next call
// slides the last History() entries to the front and starts again behind them. All three windows
// must slide together, since they share cursor_.
int32_t FilterEncoder::Room(int32_t count) {
  if (cursor_ == History() + kWindow) {
    const auto bytes = sizeof(int16_t) * static_cast<size_t>(History());
    const int32_t from = cursor_ - History();
    // The ranges overlap when the history is longer than kWindow, hence memmove.
    std::memmove(Inputs(), Inputs() + from, bytes);
    std::memmove(steps_.get(), steps_.get() + from, bytes);
    std::memmove(Aged(), Aged() + from, bytes);
    cursor_ = History();
  }
  return std::min(count, History() + kWindow - cursor_);
}

// Derives the window entries of a run from its values alone. It must come after Room, which
// guarantees the space, and before the inversion, which overwrites values in place. The cursor is
// not moved here.
void FilterEncoder::Prepare(const int32_t* values, int32_t count) {
  int32_t* const averages = averages_.get();
  if (magnitudeSteps_) {
    int32_t average = averageMagnitude_;
    for (int32_t i = 0; i < count; ++i) {
      // Stored before values[i] is added, so each sample is paired with the average of those
      // before it.
      averages[i] = average;
      average = NextAverage(values[i], average);
    }
    averageMagnitude_ = average;
  }
  kernels_->filterInputs(values, averages, magnitudeSteps_, Inputs() + cursor_,
                         steps_.get() + cursor_, Aged() + cursor_, count);
}

void FilterEncoder::PreparePair(FilterEncoder& a, const int32_t* valuesA, FilterEncoder& b,
                                const int32_t* valuesB, int32_t count) {
  // Testing a alone is enough: InvertPair has already established that both filters use the same
  // kind of steps.
  if (a.magnitudeSteps_) {
    // The running averages are the one chain of dependent steps here: side
    // by side the two overlap.
    int32_t* const averagesA = a.averages_.get();
    int32_t* const averagesB = b.averages_.get();
    int32_t averageA = a.averageMagnitude_, averageB = b.averageMagnitude_;
    for (int32_t i = 0; i < count; ++i) {
      averagesA[i] = averageA;
      averagesB[i] = averageB;
      averageA = NextAverage(valuesA[i], averageA);
      averageB = NextAverage(valuesB[i], averageB);
    }
    a.averageMagnitude_ = averageA;
    b.averageMagnitude_ = averageB;
  }
  for (FilterEncoder* f : {&a, &b}) {
    f->kernels_->filterInputs(f == &a ? valuesA : valuesB, f->averages_.get(), f->magnitudeSteps_,
                              f->Inputs() + f->cursor_, f->steps_.get() + f->cursor_,
                              f->Aged() + f->cursor_, count);
  }
}

// The pointers stand at the first new entry, with the history reachable at negative offsets.
// Direction is a copy, so the caller must store it back after the kernel has run.
FilterRun FilterEncoder::Run() {
  return FilterRun{
      coefficients_,   Inputs() + cursor_, steps_.get() + cursor_, Aged() + cursor_, order_, shift_,
      magnitudeSteps_, direction_};
}

// Replaces values by the filter's residuals in place, in pieces that fit the window. The split has
// no influence on the state, as coefficients, average, direction and history all carry over from
// piece to piece.
void FilterEncoder::Invert(int32_t* values, int32_t count) {
  while (count > 0) {
    const int32_t n = Room(count);
    Prepare(values, n);
    FilterRun run = Run();
    kernels_->invertFilter(run, values, n);
    direction_ = run.direction;
    cursor_ += n;
    values += n;
    count -= n;
  }
}

// Does the work of two Invert calls, with both filters advancing in step so that one kernel can
// handle them together.
void FilterEncoder::InvertPair(FilterEncoder& a, int32_t* valuesA, FilterEncoder& b,
                               int32_t* valuesB, int32_t count) {
  if (a.order_ != b.order_ || a.shift_ != b.shift_ || a.magnitudeSteps_ != b.magnitudeSteps_ ||
      a.cursor_ != b.cursor_) {
    // Not a matched pair: their windows would not roll together.
    a.Invert(valuesA, count);
    b.Invert(valuesB, count);
    return;
  }
  while (count > 0) {
    const int32_t n = a.Room(count);
    // The returned count equals n and is not needed, but the call is: it slides b's windows when
    // they are full.
    b.Room(count);  // the same cursor as a's
    PreparePair(a, valuesA, b, valuesB, n);
    FilterRun runA = a.Run();
    FilterRun runB = b.Run();
    a.kernels_->invertFilterPair(runA, valuesA, runB, valuesB, n);
    a.direction_ = runA.direction;
    b.direction_ = runB.direction;
    a.cursor_ += n;
    b.cursor_ += n;
    valuesA += n;
    valuesB += n;
    count -= n;
  }
}

// ---------------------------------------------------------------- channel

std::unique_ptr<ChannelEncoder> ChannelEncoder::Create(int32_t level, int32_t version,
                                                       ErrorCode* errorOut) {
  // Stands in for a null errorOut, so that the code below can set error without testing.
  ErrorCode ignored;
  ErrorCode& error = errorOut != nullptr ? *errorOut : ignored;
  error = ErrorCode::Ok;
  FilterSet set;
  if (!FiltersForLevel(level, version, &set)) {
    error = ErrorCode::UnsupportedLevel;
    return nullptr;
  }
  const bool magnitude = FilterAdaptationVersion(level, version) >= 3980;
  std::unique_ptr<ChannelEncoder> c(new (std::nothrow) ChannelEncoder());
  if (!c) {
    error = ErrorCode::OutOfMemory;
    return nullptr;
  }
  c->family3950_ = UsesPredictor3950(version);
  // Slots from set.count on stay null, and the encoding loops take the first null as the end of
  // the chain.
  for (int32_t i = 0; i < set.count; ++i) {
    c->filters_[i] = FilterEncoder::Create(set.filters[i].order, set.filters[i].shift, magnitude);
    if (!c->filters_[i]) {
      error = ErrorCode::OutOfMemory;
      return nullptr;
    }
  }
  c->e_.reset(new (std::nothrow) int32_t[kHistory + kRun]);
  c->d_.reset(new (std::nothrow) int32_t[kHistory + kRun]);
  if (!c->e_ || !c->d_) {
    error = ErrorCode::OutOfMemory;
    return nullptr;
  }
  c->Restart();
  return c;
}

// Puts predictor and filters back to their starting state. Create relies on it as well, because e_
// and d_ are allocated without being cleared.
void ChannelEncoder::Restart() {
  kernels_ = &ActiveEncoderKernels();
  std::memset(e_.get(), 0, sizeof(int32_t) * kHistory);
  std::memset(d_.get(), 0, sizeof(int32_t) * kHistory);
  // With zero here the first Emphasise moves the cleared history onto itself, and so keeps it.
  filled_ = 0;
  lastValue_ = 0;
  const int32_t initial[4] = {360, 317, -109, 98};
  std::memcpy(a_, initial, sizeof a_);
  std::memset(b_, 0, sizeof b_);
  for (auto& filter : filters_) {
    if (filter) filter->Reset();
  }
}

// Fills e_ and d_ for one run behind kHistory older entries, which the stage reads at negative
// indices. The count must be 1 to kRun: the last value is read without a test, and the buffers
// hold no more.
void ChannelEncoder::Emphasise(const int32_t* values, int32_t count) {
  // The end of the previous run becomes the history.
  std::memmove(e_.get(), e_.get() + filled_, sizeof(int32_t) * kHistory);
  // The newest kHistory entries start at index filled_. After a run of 100 they are entries 100
  // onward, and for a run shorter than the history they overlap their destination.
  std::memmove(d_.get(), d_.get() + filled_, sizeof(int32_t) * kHistory);
  kernels_->emphasise(values, lastValue_, e_.get() + kHistory, d_.get() + kHistory, count);
  lastValue_ = values[count - 1];
  filled_ = count;
}

// Describes one run for the stage kernels. With a lag the cross pointers start one entry early, so
// index 0 is the other channel's last history entry instead of its first new one. The pointers
// lead into the other channel's buffers, so that channel must have been through Emphasise for the
// same run.
StageRun ChannelEncoder::Stage(const ChannelEncoder* cross, bool crossLagged, int32_t* residuals) {
  StageRun run{a_, b_, e_.get() + kHistory, d_.get() + kHistory, nullptr, nullptr, residuals};
  if (cross != nullptr) {
    const int32_t lag = crossLagged ? 1 : 0;
    run.t = cross->e_.get() + kHistory - lag;
    run.dt = cross->d_.get() + kHistory - lag;
  }
  return run;
}

// Predicts e[n] from the previous e and three previous d, and keeps the difference. With the
// starting coefficients, e[n - 1] = 512 and zero differences, the sum is 360 x 512 and the shift
// by 9 gives 360; for e[n] = 400 the residual is 40. Being positive, it raises all four
// coefficients by 1, to 361, 318, -108 and 99.
void ChannelEncoder::Stage3930(int32_t* residuals, int32_t count) {
  const int32_t* e = e_.get() + kHistory;
  const int32_t* d = d_.get() + kHistory;
  // Zero counts as positive in this family's adaptation.
  auto s = [](int32_t v) { return v >= 0 ? 1 : -1; };
  int32_t c0 = a_[0], c1 = a_[1], c2 = a_[2], c3 = a_[3];
  for (int32_t n = 0; n < count; ++n) {
    // At n = 0 these reach up to three entries back into the history, so kHistory may not be less
    // than 3.
    const int32_t d1 = e[n - 1], d2 = d[n - 1], d3 = d[n - 2], d4 = d[n - 3];
    const int32_t sum = AddWrap(AddWrap(MulWrap(c0, d1), MulWrap(c1, d2)),
                                AddWrap(MulWrap(c2, d3), MulWrap(c3, d4)));
    const int32_t r = SubWrap(e[n], Sar(sum, 9));
    const int32_t sr = Sign(r);
    c0 += sr * s(d1), c1 += sr * s(d2), c2 += sr * s(d3), c3 += sr * s(d4);
    residuals[n] = r;
  }
  // Kept for the next run, as the adaptation continues across run boundaries.
  a_[0] = c0, a_[1] = c1, a_[2] = c2, a_[3] = c3;
}

// Encodes a channel without a partner. Each run passes through the emphasis and the stage
// predictor, then through the filters in slot order, each rewriting the residuals the one before
// it left.
void ChannelEncoder::Encode(const int32_t* values, int32_t* residuals, int32_t count) {
  for (int32_t done = 0; done < count;) {
    const int32_t n = std::min(count - done, kRun);
    Emphasise(values + done, n);
    if (family3950_) {
      StageRun run = Stage(nullptr, false, residuals + done);
      kernels_->stage3950(run, n);
    } else {
      Stage3930(residuals + done, n);
    }
    for (auto& filter : filters_) {
      if (!filter) break;
      filter->Invert(residuals + done, n);
    }
    done += n;
  }
}

// Encodes two channels that may predict from each other. Both must have been created for the same
// version, as only y's family is looked at.
void ChannelEncoder::EncodePair(ChannelEncoder& y, const int32_t* valuesY, int32_t* residualsY,
                                ChannelEncoder& x, const int32_t* valuesX, int32_t* residualsX,
                                int32_t count) {
  for (int32_t done = 0; done < count;) {
    const int32_t n = std::min(count - done, kRun);
    y.Emphasise(valuesY + done, n);
    // Both channels are emphasised before either stage is set up, because each stage reads the
    // other's e_ and d_ for this same run.
    x.Emphasise(valuesX + done, n);
    if (y.family3950_) {
      // Y sees x one sample late, while x sees y's current sample. A decoder can therefore restore
      // y first and then use it for x.
      StageRun runY = y.Stage(&x, true, residualsY + done);
      StageRun runX = x.Stage(&y, false, residualsX + done);
      y.kernels_->stage3950Pair(runY, runX, n);
    } else {
      // This family takes nothing from the other channel, so the two runs are independent.
      y.Stage3930(residualsY + done, n);
      x.Stage3930(residualsX + done, n);
    }
    // Ends at the first slot that is empty in either channel, or after the third.
    for (int i = 0; i < 3 && y.filters_[i] && x.filters_[i]; ++i) {
      FilterEncoder::InvertPair(*y.filters_[i], residualsY + done, *x.filters_[i],
                                residualsX + done, n);
    }
    done += n;
  }
}

}  // namespace ape::enc
