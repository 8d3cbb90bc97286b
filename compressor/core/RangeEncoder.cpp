// Range encoder ops and the two residual models.
#include "compressor/core/RangeEncoder.h"

#include <algorithm>

namespace ape::enc {

namespace {

constexpr uint32_t kBottom = 1u << 23;

// 2^(k+4) for k >= 1; the k-bit model moves k by one step when the running
// sum leaves [T[k], T[k+1]).
constexpr uint32_t Threshold(int32_t k) {
  return k <= 0 ? 0u : (k >= 28 ? 0xFFFFFFFFu : 1u << (k + 4));
}

inline int BitLength(uint32_t v) { return v == 0 ? 0 : 32 - __builtin_clz(v); }

}  // namespace

const uint32_t kSymbolTable3990[65] = {
    0,     19578, 36160, 48417, 56323, 60899, 63265, 64435, 64971, 65232, 65351, 65416, 65447,
    65466, 65476, 65482, 65485, 65488, 65490, 65491, 65492, 65493, 65494, 65495, 65496, 65497,
    65498, 65499, 65500, 65501, 65502, 65503, 65504, 65505, 65506, 65507, 65508, 65509, 65510,
    65511, 65512, 65513, 65514, 65515, 65516, 65517, 65518, 65519, 65520, 65521, 65522, 65523,
    65524, 65525, 65526, 65527, 65528, 65529, 65530, 65531, 65532, 65533, 65534, 65535, 65536};

const uint32_t kSymbolTable3900[65] = {
    0,     14824, 28224, 39348, 47855, 53994, 58171, 60926, 62682, 63786, 64463, 64878, 65126,
    65276, 65365, 65419, 65450, 65469, 65480, 65487, 65491, 65493, 65494, 65495, 65496, 65497,
    65498, 65499, 65500, 65501, 65502, 65503, 65504, 65505, 65506, 65507, 65508, 65509, 65510,
    65511, 65512, 65513, 65514, 65515, 65516, 65517, 65518, 65519, 65520, 65521, 65522, 65523,
    65524, 65525, 65526, 65527, 65528, 65529, 65530, 65531, 65532, 65533, 65534, 65535, 65536};

void RangeEncoder::Begin(std::vector<uint8_t>* out) {
  out_ = out;
  const size_t start = out_->size();
  out_->resize(start + 64);
  (*out_)[start] = 0;  // skipped by the reader
  first_ = start + 1;
  at_ = out_->data() + first_;
  limit_ = out_->data() + out_->size();
  low_ = 0;
  // The reader starts at range 128 and its first normalisation takes three
  // bytes; from here on both sides hold the same range.
  range_ = 1u << 31;
}

void RangeEncoder::Grow(size_t bytes) {
  const auto used = static_cast<size_t>(at_ - out_->data());
  out_->resize(std::max(out_->size() * 2, used + bytes + 64));
  at_ = out_->data() + used;
  limit_ = out_->data() + out_->size();
}

void RangeEncoder::Carry() {
  low_ &= 0xFFFFFFFFu;
  // The interval never leaves the one the frame started with, so the carry
  // stops at or after the first code byte.
  uint8_t* const first = out_->data() + first_;
  for (uint8_t* p = at_; p > first;) {
    if (++*--p != 0) return;
  }
}

void RangeEncoder::EncodeShifted(uint32_t q, int shift) {
  Normalize();
  range_ >>= shift;
  Add(2ull * range_ * q);
}

void RangeEncoder::EncodeDivided(uint32_t q, uint32_t divisor) {
  Normalize();
  range_ /= divisor;
  Add(2ull * range_ * q);
}

void RangeEncoder::EncodeSymbol(uint32_t s, const uint32_t* cumulative) {
  Normalize();
  range_ >>= 16;
  Add(2ull * range_ * cumulative[s]);
  range_ *= cumulative[s + 1] - cumulative[s];
}

void RangeEncoder::End(bool backUp) {
  int passes = 0;
  for (uint32_t r = range_; r != 0 && r <= kBottom; r <<= 8) ++passes;
  // With the back-up the next frame's first two bytes overlay our last two:
  // the low 15 (no pass) or 7 (one pass) bits of the code value are then
  // not ours, so the value is made to hold for every setting of them. The
  // range (> 2^23, or > 2^15 after one pass) leaves room for that.
  int freeBits = 0;
  if (backUp) freeBits = passes == 0 ? 15 : (passes == 1 ? 7 : 0);
  const uint64_t mask = (2ull << freeBits) - 1;  // low_ counts in halves
  Add(mask);
  low_ &= ~mask;
  Reserve(8);
  const auto top = static_cast<uint32_t>(low_);
  for (int i = 0; i < 4; ++i) *at_++ = static_cast<uint8_t>(top >> (24 - 8 * i));
  for (int i = 0; i < passes; ++i) *at_++ = 0;
  if (backUp) at_ -= 2;
  out_->resize(static_cast<size_t>(at_ - out_->data()));
  out_ = nullptr;
}

bool ResidualCoder::Encode(RangeEncoder& coder, ResidualState& state, int32_t residual) const {
  // Below 2^26 the running sum stays under 2^31, so it never wraps and k
  // never leaves its table; residuals of real PCM stay under 2^25.3.
  if (residual >= (1 << 26) || residual <= -(1 << 26)) return false;
  // Sign folding: 1, -1, 2, -2 ... become 1, 2, 3, 4 ...
  const uint32_t value = residual > 0 ? 2u * static_cast<uint32_t>(residual) - 1u
                                      : 2u * static_cast<uint32_t>(-residual);

  if (model3990_) {
    uint32_t step = state.runningSum >> 5;
    if (step == 0) step = 1;
    const uint32_t overflow = value / step;
    const uint32_t base = value % step;
    if (overflow < 63) {
      coder.EncodeSymbol(overflow, kSymbolTable3990);
    } else {
      coder.EncodeSymbol(63, kSymbolTable3990);
      coder.EncodeShifted(overflow >> 16, 16);
      coder.EncodeShifted(overflow & 0xFFFFu, 16);
    }
    if (step < 65536) {
      coder.EncodeDivided(base, step);
    } else {
      const uint32_t unit = 1u << (BitLength(step) - 16);
      coder.EncodeDivided(base / unit, step / unit + 1);
      coder.EncodeDivided(base % unit, unit);
    }
  } else {
    int bits = state.k > 0 ? state.k - 1 : 0;
    uint32_t base = value;
    const uint32_t overflow = value >> bits;
    if (overflow < 63) {
      coder.EncodeSymbol(overflow, kSymbolTable3900);
      base = value & ((1u << bits) - 1u);
    } else {
      coder.EncodeSymbol(63, kSymbolTable3900);
      bits = BitLength(value);
      coder.EncodeShifted(static_cast<uint32_t>(bits), 5);
    }
    if (bits <= 16 || !splitWideBits_) {
      coder.EncodeShifted(base, bits);
    } else {
      coder.EncodeShifted(base & 0xFFFFu, 16);
      coder.EncodeShifted(base >> 16, bits - 16);
    }
  }

  // value < 2^27 here, so the signed halving of the reader is this one.
  state.runningSum = state.runningSum + (value + 1) / 2 - ((state.runningSum + 16) >> 5);
  if (!model3990_) {
    if (state.runningSum < Threshold(state.k)) {
      --state.k;
    } else if (state.runningSum >= Threshold(state.k + 1)) {
      ++state.k;
    }
  }
  return true;
}

}  // namespace ape::enc
