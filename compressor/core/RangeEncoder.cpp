// Range encoder ops and the two residual models.
#include "compressor/core/RangeEncoder.h"

#include <algorithm>
#include <cstring>

namespace ape::enc {

namespace {

constexpr uint32_t kBottom = 1u << 23;

// 2^(k+4) for k >= 1; the k-bit model moves k by one step when the running
// sum leaves [T[k], T[k+1]).
constexpr uint32_t Threshold(int32_t k) {
  return k <= 0 ? 0u : (k >= 28 ? 0xFFFFFFFFu : 1u << (k + 4));
}

inline int BitLength(uint32_t v) { return v == 0 ? 0 : 32 - __builtin_clz(v); }

// Below 2^26 the running sum stays under 2^31, so it never wraps and k never
// leaves its table; residuals of real PCM stay under 2^25.3.
inline bool InReach(int32_t residual) { return residual < (1 << 26) && residual > -(1 << 26); }

// Sign folding: 1, -1, 2, -2 ... become 1, 2, 3, 4 ... as |2r| - (r > 0),
// without a branch on the sign, which is as good as random.
inline uint32_t Fold(int32_t residual) {
  const uint32_t twice = 2u * static_cast<uint32_t>(residual);
  const uint32_t negative = 0u - static_cast<uint32_t>(residual < 0);
  return ((twice ^ negative) - negative) - static_cast<uint32_t>(residual > 0);
}

// A cumulative table as (start, size) pairs: one load per symbol.
struct SymbolEntry {
  uint32_t start, size;
};
struct SymbolPairs {
  SymbolEntry entry[64];
};
SymbolPairs Pairs(const uint32_t* cumulative) {
  SymbolPairs t{};
  for (int s = 0; s < 64; ++s) t.entry[s] = {cumulative[s], cumulative[s + 1] - cumulative[s]};
  return t;
}

// One residual (in reach), with the coder's state in c.
template <bool Model3990, bool SplitWideBits>
[[gnu::always_inline]] inline void Code(RangeCursor& c, ResidualState& state, uint32_t value,
                                        const SymbolPairs& table) {
  if constexpr (Model3990) {
    uint32_t step = state.runningSum >> 5;
    if (step == 0) step = 1;
    if (__builtin_expect(step < 65536, 1)) {
      // One division, off the coder's chain: the running sum does not depend
      // on the range.
      const uint64_t reciprocal = ~0ull / step;
      const uint32_t overflow = DivideBy(value, reciprocal);
      const uint32_t base = value - overflow * step;
      if (__builtin_expect(overflow < 63, 1)) {
        c.Symbol(table.entry[overflow].start, table.entry[overflow].size);
      } else {
        c.Symbol(table.entry[63].start, table.entry[63].size);
        c.Shifted(overflow >> 16, 16);
        c.Shifted(overflow & 0xFFFFu, 16);
      }
      c.DividedBy(base, reciprocal);
    } else {
      const uint32_t overflow = value / step;
      const uint32_t base = value % step;
      if (overflow < 63) {
        c.Symbol(table.entry[overflow].start, table.entry[overflow].size);
      } else {
        c.Symbol(table.entry[63].start, table.entry[63].size);
        c.Shifted(overflow >> 16, 16);
        c.Shifted(overflow & 0xFFFFu, 16);
      }
      const uint32_t unit = 1u << (BitLength(step) - 16);
      c.Divided(base / unit, step / unit + 1);
      c.Divided(base % unit, unit);
    }
  } else {
    int bits = state.k > 0 ? state.k - 1 : 0;
    uint32_t base = value;
    const uint32_t overflow = value >> bits;
    if (__builtin_expect(overflow < 63, 1)) {
      c.Symbol(table.entry[overflow].start, table.entry[overflow].size);
      base = value & ((1u << bits) - 1u);
    } else {
      c.Symbol(table.entry[63].start, table.entry[63].size);
      bits = BitLength(value);
      c.Shifted(static_cast<uint32_t>(bits), 5);
    }
    if (!SplitWideBits || __builtin_expect(bits <= 16, 1)) {
      c.Shifted(base, bits);
    } else {
      c.Shifted(base & 0xFFFFu, 16);
      c.Shifted(base >> 16, bits - 16);
    }
  }

  // value < 2^27 here, so the signed halving of the reader is this one.
  state.runningSum = state.runningSum + (value + 1) / 2 - ((state.runningSum + 16) >> 5);
  if constexpr (!Model3990) {
    if (state.runningSum < Threshold(state.k)) {
      --state.k;
    } else if (state.runningSum >= Threshold(state.k + 1)) {
      ++state.k;
    }
  }
}

// The most ops one residual takes: symbol, two escape halves, two divisions
// (or symbol, bit count and two halves).
constexpr size_t kOpsPerResidual = 4;
// Room is made for this many residuals at a time.
constexpr int32_t kRunPiece = 4096;

template <bool Model3990, bool SplitWideBits>
bool Run(RangeEncoder& coder, ResidualState& firstState, const int32_t* first,
         ResidualState& secondState, const int32_t* second, int32_t count) {
  static const SymbolPairs table = Pairs(Model3990 ? kSymbolTable3990 : kSymbolTable3900);
  const int32_t perBlock = second != nullptr ? 2 : 1;
  for (int32_t done = 0; done < count;) {
    const int32_t n = std::min(count - done, kRunPiece);
    coder.Reserve(kOpsPerResidual * static_cast<size_t>(n * perBlock));
    RangeCursor c = coder.Cursor();
    ResidualState a = firstState;
    bool ok = true;
    if (second != nullptr) {
      ResidualState b = secondState;
      for (int32_t i = done; i < done + n; ++i) {
        if (__builtin_expect(!InReach(first[i]) || !InReach(second[i]), 0)) {
          ok = false;
          break;
        }
        Code<Model3990, SplitWideBits>(c, a, Fold(first[i]), table);
        Code<Model3990, SplitWideBits>(c, b, Fold(second[i]), table);
      }
      secondState = b;
    } else {
      for (int32_t i = done; i < done + n; ++i) {
        if (__builtin_expect(!InReach(first[i]), 0)) {
          ok = false;
          break;
        }
        Code<Model3990, SplitWideBits>(c, a, Fold(first[i]), table);
      }
    }
    coder.Cursor() = c;
    firstState = a;
    if (!ok) return false;
    done += n;
  }
  return true;
}

}  // namespace

void RangeEncoder::Begin(std::vector<uint8_t>* out) {
  out_ = out;
  size_t start = out_->size();
  // The four bytes before the first code byte are open bytes of the cursor
  // from the start, so they must exist; a carry never reaches them, so they
  // are only ever stored back as they were.
  padding_ = start < 3 ? 3 - start : 0;
  if (padding_ != 0) out_->insert(out_->begin(), padding_, uint8_t{0});
  start += padding_;
  out_->resize(start + 64);
  (*out_)[start] = 0;  // skipped by the reader
  first_ = start + 1;
  cursor_.first = out_->data() + first_;
  cursor_.at = cursor_.first;
  limit_ = out_->data() + out_->size();
  uint32_t open;
  std::memcpy(&open, cursor_.at - 4, 4);
  cursor_.low = static_cast<uint64_t>(__builtin_bswap32(open)) << 32;
  // The reader starts at range 128 and its first normalisation takes three
  // bytes; from here on both sides hold the same range.
  cursor_.range = 1u << 31;
}

void RangeEncoder::Grow(size_t ops) {
  const auto used = static_cast<size_t>(cursor_.at - out_->data());
  out_->resize(std::max(out_->size() * 2, used + ops * kOpBytes + kSlack + 64));
  cursor_.at = out_->data() + used;
  cursor_.first = out_->data() + first_;
  limit_ = out_->data() + out_->size();
}

void RangeEncoder::End(bool backUp) {
  int passes = 0;
  for (uint32_t r = cursor_.range; r != 0 && r <= kBottom; r <<= 8) ++passes;
  // With the back-up the next frame's first two bytes overlay our last two:
  // the low 15 (no pass) or 7 (one pass) bits of the code value are then
  // not ours, so the value is made to hold for every setting of them. The
  // range (> 2^23, or > 2^15 after one pass) leaves room for that.
  int freeBits = 0;
  if (backUp) freeBits = passes == 0 ? 15 : (passes == 1 ? 7 : 0);
  const uint64_t mask = (2ull << freeBits) - 1;  // low counts in halves
  Reserve(3);
  cursor_.Add(mask);
  cursor_.low &= ~mask;
  // The open bytes and the window.
  const uint64_t all = __builtin_bswap64(cursor_.low);
  std::memcpy(cursor_.at - 4, &all, 8);
  cursor_.at += 4;
  for (int i = 0; i < passes; ++i) *cursor_.at++ = 0;
  if (backUp) cursor_.at -= 2;
  out_->resize(static_cast<size_t>(cursor_.at - out_->data()));
  if (padding_ != 0)
    out_->erase(out_->begin(), out_->begin() + static_cast<std::ptrdiff_t>(padding_));
  out_ = nullptr;
}

bool ResidualCoder::Encode(RangeEncoder& coder, ResidualState& state, int32_t residual) const {
  if (!InReach(residual)) return false;
  return EncodeRun(coder, state, &residual, state, nullptr, 1);
}

bool ResidualCoder::EncodeRun(RangeEncoder& coder, ResidualState& firstState, const int32_t* first,
                              ResidualState& secondState, const int32_t* second,
                              int32_t count) const {
  if (model3990_) return Run<true, true>(coder, firstState, first, secondState, second, count);
  if (splitWideBits_) {
    return Run<false, true>(coder, firstState, first, secondState, second, count);
  }
  return Run<false, false>(coder, firstState, first, secondState, second, count);
}

}  // namespace ape::enc
