// The range decoder of stream versions 3900 and later: an adaptive range
// coder over 64 symbols (symbol 63 escapes) combined with a Rice-like split
// of each value, in two models (3990 and later; before 3990). Serves the
// current front end value by value and the legacy path (3900 to 3929) array
// by array. Buffering and raw reads are the shared bodies of EntropyReader.
//
// The value decoder is inline and templated on the model (Decode<Model>), so
// the front end's block loop calls it without a virtual call or a version
// test per value; DecodeResidual is the same code behind the interface.
//
// The helpers of the value decoder are always inlined, so no translation
// unit compiled for another instruction set can lend its copy to this one.
//
// Damaged data cannot take it outside its tables or buffer: the symbol search
// stops at 63, k stays inside KThresholds, and a shift of 32 or more or a
// zero divisor marks the reader damaged instead of being carried out. Each
// value takes at most 15 bytes (five decoding steps of at most three bytes
// each, since the range never falls to 0), well inside the 64 bytes that the
// one refill check per value keeps ahead, so the bytes are fetched without a
// bounds check of their own.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "decoder/base/FormatRules.h"
#include "decoder/container/WrapMath.h"
#include "decoder/current/EntropyReader.h"

namespace ape {

class RangeReader final : public EntropyReader {
 public:
  static constexpr int32_t kBufferBytes = 16384;

  RangeReader() = default;
  ~RangeReader() override;

  // Also keeps the word before the current one, so that the end-of-frame
  // back-up of versions up to 3950 never reaches bits already dropped.
  [[nodiscard]] ErrorCode Refill() override;
  void DecodeArray(int32_t* values, int32_t count, int32_t frameBytes) override;
  // Mode 0: 32 raw bits; other modes: 0.
  uint32_t DecodeRaw(int32_t mode, int32_t param) override;
  int32_t DecodeResidual(ResidualState& state) override;
  void ResetResidualState(ResidualState& state) override;
  void BeginFrame() override;
  void EndFrame() override;

  // One signed value in the given model.
  template <RangeModel Model>
  int32_t Decode(ResidualState& state) {
    Coder c{low_, range_, bitIndex_};
    const int32_t v = DecodeWith<Model>(c, state);
    Save(c);
    return v;
  }
  // n values of one channel.
  template <RangeModel Model>
  void DecodeRun(ResidualState& state, int32_t* out, int32_t n) {
    Coder c{low_, range_, bitIndex_};
    ResidualState s = state;  // kept out of memory, which the outputs may alias
    for (int32_t i = 0; i < n; ++i) out[i] = DecodeWith<Model>(c, s);
    state = s;
    Save(c);
  }
  // n values of two channels, alternating, first's before second's.
  template <RangeModel Model>
  void DecodeRun(ResidualState& first, ResidualState& second, int32_t* outFirst, int32_t* outSecond,
                 int32_t n) {
    Coder c{low_, range_, bitIndex_};
    ResidualState a = first;
    ResidualState b = second;
    for (int32_t i = 0; i < n; ++i) {
      outFirst[i] = DecodeWith<Model>(c, a);
      outSecond[i] = DecodeWith<Model>(c, b);
    }
    first = a;
    second = b;
    Save(c);
  }

  // Coder state, for tests.
  uint32_t Low() const { return low_; }
  uint32_t Range() const { return range_; }

  // For loops that decode values among other work (the frame pipelines):
  // the coder registers go into a local Coder for the loop, which the value
  // decoder then works on, and come back at its end. Tag tells the copies
  // compiled for different instruction sets apart (one per pipeline).
  struct Coder {
    uint32_t low;
    uint32_t range;
    uint32_t bitIndex;
  };
  Coder BeginValues() const { return Coder{low_, range_, bitIndex_}; }
  void EndValues(const Coder& c) { Save(c); }
  template <RangeModel Model, class Tag = void>
  int32_t DecodeWith(Coder& c, ResidualState& state);

  // The first symbol of a 256-wide bucket of frequencies with its
  // cumulative frequency and size: one load gives the coder's update for the
  // whole bucket unless a later symbol starts inside it.
  struct Bucket {
    uint16_t cumulative;
    uint16_t size;
    uint32_t symbol;
  };

 private:
  struct SymbolModel {
    SymbolTable table;
    std::array<Bucket, 256> bucket;
  };
  static const SymbolModel kModel3990;
  static const SymbolModel kModel3900;

  void Save(const Coder& c) {
    low_ = c.low;
    range_ = c.range;
    bitIndex_ = c.bitIndex;
  }

  // False when no refill could bring the margin back (no buffer).
  [[gnu::always_inline]] bool EnsureMargin(Coder& c) {
    if (c.bitIndex < refillLimit_) [[likely]] {
      return true;
    }
    bitIndex_ = c.bitIndex;
    (void)Refill();
    c.bitIndex = bitIndex_;
    if (c.bitIndex < refillLimit_) return true;
    MarkDamaged();
    return false;
  }

  // Shifts in whole bytes until the range exceeds 2^23. The code value takes
  // the stream bits from one bit before the next byte on (the byte-wise form
  // shifts in each byte's low bit one step late), so the k bytes needed come
  // in as one read of 8k bits. The range is always 1 to 2^31 here.
  [[gnu::always_inline]] void Normalize(Coder& c) const {
    const auto bytes = static_cast<uint32_t>(std::countl_zero(c.range - 1u) - 1) >> 3;
    const uint32_t bits = bytes * 8;
    const uint32_t p = c.bitIndex - 1;
    const uint32_t* w = buffer_.get() + (p >> 5);
    const uint64_t pair = (static_cast<uint64_t>(w[0]) << 32) | w[1];
    const auto next24 = static_cast<uint32_t>((pair << (p & 31u)) >> 40);
    c.low = (c.low << bits) | (next24 >> (24 - bits));
    c.range <<= bits;
    c.bitIndex += bits;
  }

  [[gnu::always_inline]] uint32_t DecodeShifted(Coder& c, uint32_t shift) {
    Normalize(c);
    if (shift >= 32 || (c.range >> shift) == 0) [[unlikely]] {
      MarkDamaged();
      return 0;
    }
    c.range >>= shift;
    const uint32_t q = c.low / c.range;
    c.low -= q * c.range;
    return q;
  }

  // The divisors of the 3990 model never exceed 65536 and the normalised
  // range exceeds 2^23, so the quotient range is never 0.
  [[gnu::always_inline]] uint32_t DecodeDivided(Coder& c, uint32_t divisor) const {
    Normalize(c);
    c.range /= divisor;
    const uint32_t q = c.low / c.range;
    c.low -= q * c.range;
    return q;
  }

  // The same with m = floor((2^64 - 1) / divisor), taken beforehand off the
  // coder's chain of dependent steps (see DivideBy).
  [[gnu::always_inline]] uint32_t DecodeDividedBy(Coder& c, uint64_t m) const {
    Normalize(c);
    c.range = DivideBy(c.range, m);
    const uint32_t q = c.low / c.range;
    c.low -= q * c.range;
    return q;
  }

  [[gnu::always_inline]] uint32_t DecodeSymbol(Coder& c, const SymbolModel& model) {
    Normalize(c);
    const uint32_t r = c.range >> 16;  // >= 128 after Normalize
    const uint32_t f = c.low / r;
    const uint32_t* cf = model.table.data();
    uint32_t s;
    uint32_t cumulative;
    uint32_t size;
    if (f < 65536) [[likely]] {
      const Bucket b = model.bucket[f >> 8];
      s = b.symbol;
      cumulative = b.cumulative;
      size = b.size;
      if (f >= cumulative + size) [[unlikely]] {
        do {
          ++s;
        } while (f >= cf[s + 1]);  // cf[64] = 65536 ends it
        cumulative = cf[s];
        size = cf[s + 1] - cf[s];
      }
    } else {
      // An encoder never codes into the part of the range that the 16-bit
      // truncation drops; the search stops at the escape.
      MarkDamaged();
      s = 63;
      cumulative = cf[63];
      size = cf[64] - cf[63];
    }
    c.low -= r * cumulative;
    c.range = r * size;
    return s;
  }

  uint32_t low_ = 0;
  uint32_t range_ = 1u << 31;
  uint32_t refillLimit_ = 0;
};

template <RangeModel Model, class Tag>
[[gnu::always_inline]] inline int32_t RangeReader::DecodeWith(Coder& c, ResidualState& state) {
  if (!EnsureMargin(c)) [[unlikely]] {
    return 0;
  }
  uint32_t value;
  if constexpr (Model == RangeModel::V3990) {
    uint32_t step = state.runningSum >> 5;
    if (step == 0) step = 1;
    const uint64_t reciprocal = ~uint64_t{0} / step;
    uint32_t overflow = DecodeSymbol(c, kModel3990);
    if (overflow == 63) [[unlikely]] {
      const uint32_t hi = DecodeShifted(c, 16);
      const uint32_t lo = DecodeShifted(c, 16);
      overflow = (hi << 16) | lo;
    }
    uint32_t base;
    if (step < 65536) [[likely]] {
      base = DecodeDividedBy(c, reciprocal);
    } else {
      const int n = std::bit_width(step);  // 17 or more
      const uint32_t unit = 1u << (n - 16);
      const uint32_t hiPart = DecodeDivided(c, step / unit + 1);
      const uint32_t loPart = DecodeDivided(c, unit);
      base = hiPart * unit + loPart;
    }
    value = overflow * step + base;
  } else {
    if (state.k < 0 || state.k > 27) [[unlikely]] {
      MarkDamaged();
      state.k = state.k < 0 ? 0 : 27;
    }
    uint32_t overflow = DecodeSymbol(c, kModel3900);
    uint32_t bits;
    if (overflow == 63) [[unlikely]] {
      bits = DecodeShifted(c, 5);
      overflow = 0;
    } else {
      bits = state.k > 0 ? static_cast<uint32_t>(state.k - 1) : 0u;
    }
    if (bits >= 32) [[unlikely]] {
      MarkDamaged();
      bits = 0;
    }
    uint32_t base;
    if (Model == RangeModel::V3900 || bits <= 16) {
      base = DecodeShifted(c, bits);
    } else {
      // Low half first.
      const uint32_t lo = DecodeShifted(c, 16);
      const uint32_t hi = DecodeShifted(c, bits - 16);
      base = lo | (hi << 16);
    }
    value = base + (overflow << bits);
  }

  const auto signedValue = static_cast<int32_t>(value);
  state.runningSum +=
      static_cast<uint32_t>(AddWrap(signedValue, 1) / 2) - ((state.runningSum + 16u) >> 5);
  if constexpr (Model != RangeModel::V3990) {
    if (state.runningSum < KThresholds[static_cast<size_t>(state.k)]) {
      --state.k;
    } else if (state.k < 27 && state.runningSum >= KThresholds[static_cast<size_t>(state.k) + 1]) {
      ++state.k;
    }
  }
  // Odd values are positive, (value >> 1) + 1; even ones zero or negative,
  // -(value >> 1). Without a branch: the sign's next bit is random.
  const auto half = static_cast<uint32_t>(Sar(signedValue, 1));
  const uint32_t odd = value & 1u;
  const uint32_t even = odd - 1u;  // all ones for an even value
  return static_cast<int32_t>(((half ^ even) - even) + odd);
}

}  // namespace ape
