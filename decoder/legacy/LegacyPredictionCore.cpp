// The per-channel decoding of legacy frames and the level-4000 routines.
#include "decoder/legacy/LegacyPredictionCore.h"

#include <algorithm>
#include <new>
#include <utility>

#include "decoder/base/FormatRules.h"
#include "decoder/container/WrapMath.h"
#include "decoder/legacy/GainRules.h"

namespace ape {

namespace {

// Far above the 73,728 blocks legacy streams use; keeps the arrays bounded.
constexpr int64_t kMaxBlocksPerFrame = int64_t{1} << 20;

void Copy(const int32_t* src, int32_t* dst, int32_t count) {
  if (count > 0 && src != dst) std::copy(src, src + count, dst);
}

// Delays are at most 63 (6 bits) with start 64, or 31 (5 bits) with start
// 32, so dst[i - d] stays inside the array; anything else is a plain copy.
bool RunsFilter(int32_t d, int32_t count, int32_t start) {
  return d > 0 && d <= start && count > start;
}

// Pairs of delay stages from the last pair to the first, then the oldest
// level-3000 cascade, which both version ranges end with.
template <typename Filter>
void DelayPairs(Filter filter, int32_t* scratch, int32_t* out, int32_t count,
                const legacy::DelayParams& p) {
  // p.count is the index of the last pair, so a value of 2 runs three pairs, k = 2, 1, 0. Each
  // pair goes from scratch to out and back, which leaves the result in scratch, where the cascade
  // below expects it.
  for (int32_t k = std::min(p.count, 15); k >= 0; --k) {
    filter(scratch, out, count, p.b[k], false);
    filter(out, scratch, count, p.a[k], true);
  }
  AntiPredictor3000Pre3320().Unpredict(scratch, out, count);
}

// Each stage swaps the roles of the arrays. With p.count 1, two stages end in scratch; with
// p.count 0, the single stage ends in out and is copied back, as the callers go on from scratch.
void TwoDelayStages(int32_t* scratch, int32_t* out, int32_t count, const legacy::DelayParams& p) {
  int32_t* src = scratch;
  int32_t* dst = out;
  for (int32_t k = std::min(p.count, 15); k >= 0; --k) {
    legacy::TwoDelayFilter(src, dst, count, p.a[k], p.b[k]);
    std::swap(src, dst);
  }
  // An odd number of stages ends in out.
  if (src == out) Copy(out, scratch, count);
}

}  // namespace

namespace legacy {

void FixedDelayFilter(const int32_t* src, int32_t* dst, int32_t count, int32_t d, bool adding) {
  constexpr int32_t kStart = 64;
  if (!RunsFilter(d, count, kStart)) return Copy(src, dst, count);
  Copy(src, dst, kStart);
  for (int32_t i = kStart; i < count; ++i) {
    // Feedback comes from dst, so earlier results shape later ones. For dst[i - d] = 80 and src[i]
    // = 5 the term is 10, giving 15 when adding and -5 when subtracting.
    const int32_t term = Sar(dst[i - d], 3);
    dst[i] = adding ? AddWrap(src[i], term) : SubWrap(src[i], term);
  }
}

// src and dst must be different arrays: dst[i] is written before src[i] is read again for the gain
// step.
void AdaptiveDelayFilter(const int32_t* src, int32_t* dst, int32_t count, int32_t d, bool adding) {
  constexpr int32_t kStart = 32;
  if (!RunsFilter(d, count, kStart)) return Copy(src, dst, count);
  Copy(src, dst, kStart);
  // 512 over 4096 starts the gain at one eighth. With h = 80 and src[i] = 5 the XOR is 85, so
  // adding yields 15 and moves g to 520.
  int32_t g = 512;
  for (int32_t i = kStart; i < count; ++i) {
    const int32_t h = dst[i - d];
    const int32_t term = legacy::MulSar(h, g, 12);
    if (adding) {
      dst[i] = AddWrap(src[i], term);
      // The XOR is positive for like signs but zero for equal values, which therefore step like
      // opposite signs. A plain sign comparison would decode differently.
      g += (h ^ src[i]) > 0 ? 8 : -8;
    } else {
      dst[i] = SubWrap(src[i], term);
      g -= (src[i] ^ h) > 0 ? 8 : -8;
    }
  }
}

void TwoDelayFilter(const int32_t* src, int32_t* dst, int32_t count, int32_t d1, int32_t d2) {
  constexpr int32_t kStart = 64;
  if (!RunsFilter(d1, count, kStart) || !RunsFilter(d2, count, kStart)) {
    return Copy(src, dst, count);
  }
  Copy(src, dst, kStart);
  int32_t g1 = 64, g2 = 64;
  for (int32_t i = kStart; i < count; ++i) {
    const int32_t h1 = dst[i - d1];
    const int32_t h2 = dst[i - d2];
    // Both gains start at 64/512, an eighth. h1 = 80, h2 = 16 and src[i] = 5 give 10 - 2 + 5 = 13;
    // g1 then becomes 65 and g2 63.
    dst[i] = AddWrap(SubWrap(legacy::MulSar(h1, g1, 9), legacy::MulSar(h2, g2, 9)), src[i]);
    g1 += (h1 ^ src[i]) > 0 ? 1 : -1;
    g2 -= (h2 ^ src[i]) > 0 ? 1 : -1;
  }
}

void Unpredict4000Pre3320(int32_t* scratch, int32_t* out, int32_t count, const DelayParams& p) {
  DelayPairs(legacy::FixedDelayFilter, scratch, out, count, p);
}

void Unpredict4000From3320(int32_t* scratch, int32_t* out, int32_t count, const DelayParams& p) {
  DelayPairs(legacy::AdaptiveDelayFilter, scratch, out, count, p);
}

void Unpredict4000From3600(int32_t* scratch, int32_t* out, int32_t count, const DelayParams& p) {
  TwoDelayStages(scratch, out, count, p);
  AntiPredictor3000From3600().Unpredict(scratch, out, count);
}

void Unpredict4000From3700(int32_t* scratch, int32_t* out, int32_t count, const DelayParams& p) {
  TwoDelayStages(scratch, out, count, p);
  AntiPredictor3000From3700().Unpredict(scratch, out, count);
}

void Unpredict4000From3800(int32_t* t, int32_t* out, int32_t count, int32_t version,
                           const FilterKernels& kernels, int16_t* history, int16_t* signs) {
  const bool newer = version >= 3830;
  const int32_t w = newer ? 256 : 128;
  const int s1 = newer ? 12 : 11;
  const int s2 = newer ? 11 : 10;
  // Frames too short for the window are copied unfiltered, which also keeps the seeds below, taken
  // from the end of the first w values, inside the array.
  if (count < w + 6) return Copy(t, out, count);

  // The first w values bypass the loop's stages. out[w - 1] has to be set before the loop, whose
  // last stage reads it at i = w.
  RunningSum(t, out, w);
  for (int32_t k = 0; k < w; ++k) {
    history[k] = Wrap16(t[k]);
    signs[k] = t[k] < 0 ? 1 : -1;
  }
  alignas(64) int16_t coefficients[256] = {};

  int32_t a1 = t[w - 1], a2 = t[w - 2];
  // The seeds follow the formulas the loop uses later. If the first w values of t end in 10, 20,
  // 30, j is 20, kk is 30 + 8 * (10 - 20) = -50 and iv is 40.
  int32_t j = ShlWrap(SubWrap(t[w - 1], t[w - 2]), 1);
  int32_t kk = AddWrap(t[w - 1], MulWrap(8, SubWrap(t[w - 3], t[w - 2])));
  int32_t gJ = 115, ga = 64, gK = 64;
  int32_t t1 = t[w - 1];
  int32_t iv = SubWrap(ShlWrap(t[w - 1], 1), t[w - 2]);
  int32_t g1 = 740, g2 = 0;
  int32_t q[8] = {}, f[8] = {};

  for (int32_t i = w; i < count; ++i) {
    int32_t y = t[i];
    if (newer) {
      int32_t sum = 0;
      // This extra stage predicts from the eight previous inputs. The sum is taken before f
      // adapts, and f adapts before q shifts, so each coefficient is stepped by the value it was
      // multiplied with.
      for (int k = 0; k < 8; ++k) sum = AddWrap(sum, MulWrap(q[k], f[k]));
      if (y > 0) {
        for (int k = 0; k < 8; ++k) f[k] += q[k] < 0 ? 1 : -1;
      } else if (y < 0) {
        for (int k = 0; k < 8; ++k) f[k] += q[k] < 0 ? -1 : 1;
      }
      for (int k = 7; k > 0; --k) q[k] = q[k - 1];
      q[0] = t[i];
      y = SubWrap(t[i], Sar(sum, 9));
    }

    const int32_t direction = y > 0 ? 1 : (y < 0 ? -1 : 0);
    // The window slides along the arrays instead of wrapping, which is why history and signs need
    // an entry for every block of the frame. Only this stored history is cut to 16 bits; z goes on
    // in full width.
    const int32_t dot =
        kernels.dotAndAdapt(history + (i - w), coefficients, signs + (i - w), w, direction);
    const int32_t z = SubWrap(y, Sar(dot, s1));
    history[i] = Wrap16(z);
    signs[i] = z < 0 ? 1 : -1;

    const int32_t sum3 = AddWrap(AddWrap(MulWrap(j, gJ), MulWrap(a1, ga)), MulWrap(kk, gK));
    const int32_t s = AddWrap(z, Sar(sum3, 11));
    // The gains step against the kk, j and a1 that produced sum3, so these lines must stay ahead
    // of the refresh below. There, a1 and a2 move on only after kk and j have used their old
    // values.
    gK += StepP(z, kk, 1);
    gJ += StepP(z, j, 4);
    ga += StepP(z, a1, 4);
    kk = AddWrap(s, MulWrap(8, SubWrap(a2, a1)));
    j = ShlWrap(SubWrap(s, a1), 1);
    a2 = a1;
    a1 = s;

    const int32_t t2 = AddWrap(s, Sar(SubWrap(MulWrap(iv, g1), MulWrap(t1, g2)), s2));
    g1 += StepP(s, iv, 2);
    g2 -= StepP(s, t1, 1);
    iv = SubWrap(ShlWrap(t2, 1), t1);
    t1 = t2;

    // A leaky sum: 31/32 of the previous output is added back. With out[i - 1] = 64 and t2 = 10
    // the result is 72.
    out[i] = AddWrap(t2, MulSar(out[i - 1], 31, 5));
  }
}

}  // namespace legacy

LegacyPredictionCore::LegacyPredictionCore(InfoProvider* provider, ErrorCode* errorOut)
    : provider_(provider) {
  auto fail = [&](ErrorCode code) {
    // Dropping the reader makes a failed core inert, since DecodeChannels returns at once without
    // one.
    reader_.reset();
    if (errorOut) *errorOut = code;
  };
  if (provider == nullptr) {
    fail(ErrorCode::LegacySetupFailed);
    return;
  }
  version_ = static_cast<int32_t>(provider->GetInfo(InfoKey::FileVersion));
  level_ = static_cast<int32_t>(provider->GetInfo(InfoKey::CompressionLevel));
  channels_ = static_cast<int32_t>(provider->GetInfo(InfoKey::Channels));
  const int64_t blocksPerFrame = provider->GetInfo(InfoKey::BlocksPerFrame);
  if (version_ >= 3930) {
    fail(ErrorCode::UnsupportedFormat);
    return;
  }
  if (level_ != 1000 && level_ != 2000 && level_ != 3000 && level_ != 4000) {
    {
      fail(ErrorCode::UnsupportedLevel);
      return;
    }
  }
  if (blocksPerFrame <= 0 || blocksPerFrame > kMaxBlocksPerFrame) {
    {
      fail(ErrorCode::UnsupportedFormat);
      return;
    }
  }
  // No frame holds more blocks than the stream: a short stream of a version
  // with long frames gets arrays for its own length, not the version's frame.
  const int64_t totalBlocks = provider->GetInfo(InfoKey::TotalBlocks);
  // A stream of 10,000 blocks with 73,728 per frame gets a capacity of 10,016. A negative total is
  // ignored.
  const int64_t frameBlocks =
      totalBlocks >= 0 ? std::min(blocksPerFrame, totalBlocks) : blocksPerFrame;
  capacity_ = static_cast<int32_t>(frameBlocks) + 16;

  ErrorCode rc = ErrorCode::OutOfMemory;
  reader_ = CreateEntropyReader(provider, version_, &rc);
  if (!reader_) {
    fail(rc == ErrorCode::Ok ? ErrorCode::OutOfMemory : rc);
    return;
  }
  antiX_ = CreateAntiPredictor(level_, version_);
  antiY_ = CreateAntiPredictor(level_, version_);
  const auto n = static_cast<size_t>(capacity_);
  // Not cleared: every array is written before it is read (DecodeArray fills
  // its count of values, each stage writes what the next one reads).
  scratch_.reset(new (std::nothrow) int32_t[n]);
  x_.reset(new (std::nothrow) int32_t[n]);
  y_.reset(new (std::nothrow) int32_t[n]);
  if (!antiX_ || !antiY_ || !scratch_ || !x_ || !y_) {
    fail(ErrorCode::OutOfMemory);
    return;
  }
  // One pair of arrays serves both channels: they are decoded in turn, and the filter refills the
  // start of both arrays each time.
  if (level_ == 4000 && version_ >= 3800) {
    history_.reset(new (std::nothrow) int16_t[n]);
    signs_.reset(new (std::nothrow) int16_t[n]);
    if (!history_ || !signs_) {
      fail(ErrorCode::OutOfMemory);
      return;
    }
  }
  if (errorOut) *errorOut = ErrorCode::Ok;
}

LegacyPredictionCore::~LegacyPredictionCore() = default;

void LegacyPredictionCore::DecodeChannels(int32_t blocks, uint32_t specialCode, int32_t frame) {
  if (!reader_) return;
  // A count beyond the arrays writes nothing; the damage mark makes LegacyFrameReader::DecodeFrame
  // return -1, which the front end turns into silence.
  if (blocks < 0 || blocks > capacity_) {
    reader_->MarkDamaged();
    return;
  }
  int32_t* x = x_.get();
  int32_t* y = y_.get();
  if (channels_ == 2) {
    // Silent must match with all its bits, while one common bit is enough for the tests below. No
    // array data is read for such a frame.
    if ((specialCode & SpecialCode::Silent) == SpecialCode::Silent) {
      std::fill(x, x + blocks, 0);
      std::fill(y, y + blocks, 0);
      return;
    }
    // X precedes Y in the bit stream, so the order is fixed. In pseudo-stereo y is zero, and x = 7
    // then stands for 7 in both channels.
    DecodeChannel(x, blocks, frame, antiX_.get());
    if (specialCode & SpecialCode::PseudoStereo) {
      std::fill(y, y + blocks, 0);
    } else {
      DecodeChannel(y, blocks, frame, antiY_.get());
    }
  } else if (specialCode & SpecialCode::FirstSilent) {
    std::fill(x, x + blocks, 0);
  } else {
    DecodeChannel(x, blocks, frame, antiX_.get());
  }
}

void LegacyPredictionCore::DecodeChannel(int32_t* out, int32_t blocks, int32_t frame,
                                         AntiPredictor* anti) {
  const auto frameBytes = static_cast<int32_t>(provider_->GetInfo(InfoKey::FrameBytes, frame));
  int32_t* scratch = scratch_.get();
  EntropyReader& reader = *reader_;
  switch (level_) {
    case 1000:
      // Below 3320 the predictor goes from scratch to out; from 3320 on it works in place,
      // signalled by the null output.
      if (version_ < 3320) {
        reader.DecodeArray(scratch, blocks, frameBytes);
        anti->Unpredict(scratch, out, blocks);
      } else {
        reader.DecodeArray(out, blocks, frameBytes);
        anti->Unpredict(out, nullptr, blocks);
      }
      break;
    case 2000:
    case 3000:
      reader.DecodeArray(scratch, blocks, frameBytes);
      anti->Unpredict(scratch, out, blocks);
      break;
    case 4000:
      if (version_ < 3800) {
        legacy::DelayParams p;
        // The delay parameters come ahead of the array in the stream. Four bits allow up to 16
        // pairs, three bits up to 8, since the value read is the last index.
        p.count = static_cast<int32_t>(reader.DecodeRaw(2, version_ < 3320 ? 4 : 3));
        // Five bits keep delays below the adaptive filter's start of 32, six bits below the start
        // of 64 in the other two filters.
        const int32_t bits = (version_ >= 3320 && version_ < 3600) ? 5 : 6;
        for (int32_t k = 0; k <= p.count; ++k) {
          p.a[k] = static_cast<int32_t>(reader.DecodeRaw(2, bits));
          p.b[k] = static_cast<int32_t>(reader.DecodeRaw(2, bits));
        }
        reader.DecodeArray(scratch, blocks, frameBytes);
        if (version_ < 3320) {
          legacy::Unpredict4000Pre3320(scratch, out, blocks, p);
        } else if (version_ < 3600) {
          legacy::Unpredict4000From3320(scratch, out, blocks, p);
        } else if (version_ < 3700) {
          legacy::Unpredict4000From3600(scratch, out, blocks, p);
        } else {
          legacy::Unpredict4000From3700(scratch, out, blocks, p);
        }
      } else {
        reader.DecodeArray(scratch, blocks, frameBytes);
        legacy::Unpredict4000From3800(scratch, out, blocks, version_, ActiveFilterKernels(),
                                      history_.get(), signs_.get());
      }
      break;
    default:
      break;
  }
}

}  // namespace ape
