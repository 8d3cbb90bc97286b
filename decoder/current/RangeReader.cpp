// The range decoder's models and frame bracketing.
#include "decoder/current/RangeReader.h"

#include <bit>

#include "decoder/container/WrapMath.h"

namespace ape {

namespace {

constexpr SymbolTable MakeTable(std::initializer_list<uint32_t> head) {
  SymbolTable t{};
  size_t i = 0;
  for (uint32_t v : head) t[i++] = v;
  // The rare symbols all have frequency 1, up to 65536.
  for (; i < t.size(); ++i) t[i] = 65472u + static_cast<uint32_t>(i);
  return t;
}

constexpr std::array<uint32_t, 28> MakeThresholds() {
  std::array<uint32_t, 28> t{};
  for (size_t k = 1; k < t.size(); ++k) t[k] = 1u << (k + 4);
  return t;
}

constexpr SymbolTable k3990 =
    MakeTable({0, 19578, 36160, 48417, 56323, 60899, 63265, 64435, 64971, 65232, 65351, 65416,
               65447, 65466, 65476, 65482, 65485, 65488});
constexpr SymbolTable k3900 =
    MakeTable({0,     14824, 28224, 39348, 47855, 53994, 58171, 60926, 62682, 63786, 64463,
               64878, 65126, 65276, 65365, 65419, 65450, 65469, 65480, 65487, 65491});

// For each 256-wide bucket of frequencies, the first symbol it can hold, so
// the search starts close to its answer.
constexpr std::array<uint8_t, 256> MakeStarts(const SymbolTable& t) {
  std::array<uint8_t, 256> start{};
  for (uint32_t bucket = 0; bucket < 256; ++bucket) {
    uint32_t s = 0;
    while (s < 63 && t[s + 1] <= bucket * 256) ++s;
    start[bucket] = static_cast<uint8_t>(s);
  }
  return start;
}

}  // namespace

const SymbolTable SymbolTable3990 = k3990;
const SymbolTable SymbolTable3900 = k3900;
const std::array<uint32_t, 28> KThresholds = MakeThresholds();

const RangeReader::SymbolModel RangeReader::kModel3990{&SymbolTable3990, MakeStarts(k3990)};
const RangeReader::SymbolModel RangeReader::kModel3900{&SymbolTable3900, MakeStarts(k3900)};

RangeReader::~RangeReader() = default;

ErrorCode RangeReader::Refill() {
  if (bitIndex_ < 32) return EntropyReader::Refill();
  bitIndex_ -= 32;
  const ErrorCode rc = EntropyReader::Refill();
  bitIndex_ += 32;
  return rc;
}

uint32_t RangeReader::DecodeShifted(uint32_t shift) {
  Normalize();
  if (shift >= 32 || (range_ >> shift) == 0) {
    MarkDamaged();
    return 0;
  }
  range_ >>= shift;
  const uint32_t q = low_ / range_;
  low_ -= q * range_;
  return q;
}

uint32_t RangeReader::DecodeDivided(uint32_t divisor) {
  Normalize();
  if (divisor == 0 || range_ / divisor == 0) {
    MarkDamaged();
    return 0;
  }
  range_ /= divisor;
  const uint32_t q = low_ / range_;
  low_ -= q * range_;
  return q;
}

uint32_t RangeReader::DecodeSymbol(const SymbolModel& model) {
  Normalize();
  range_ >>= 16;  // >= 128 after Normalize
  const uint32_t f = low_ / range_;
  const SymbolTable& table = *model.table;
  uint32_t s;
  if (f < 65536) {
    s = model.start[f >> 8];
    while (s < 63 && f >= table[s + 1]) ++s;
  } else {
    // An encoder never codes into the part of the range that the 16-bit
    // truncation drops; the search stops at the escape.
    MarkDamaged();
    s = 63;
  }
  low_ -= range_ * table[s];
  range_ *= table[s + 1] - table[s];
  return s;
}

int32_t RangeReader::DecodeResidual(ResidualState& state) {
  RefillIfNear();
  uint32_t value;
  if (version_ >= 3990) {
    uint32_t step = state.runningSum >> 5;
    if (step == 0) step = 1;
    uint32_t overflow = DecodeSymbol(kModel3990);
    if (overflow == 63) {
      const uint32_t hi = DecodeShifted(16);
      const uint32_t lo = DecodeShifted(16);
      overflow = (hi << 16) | lo;
    }
    uint32_t base;
    if (step < 65536) {
      base = DecodeDivided(step);
    } else {
      const int n = std::bit_width(step);  // 17 or more
      const uint32_t unit = 1u << (n - 16);
      const uint32_t hiPart = DecodeDivided(step / unit + 1);
      const uint32_t loPart = DecodeDivided(unit);
      base = hiPart * unit + loPart;
    }
    value = overflow * step + base;
  } else {
    if (state.k < 0 || state.k > 27) {
      MarkDamaged();
      state.k = state.k < 0 ? 0 : 27;
    }
    uint32_t overflow = DecodeSymbol(kModel3900);
    uint32_t bits;
    if (overflow == 63) {
      bits = DecodeShifted(5);
      overflow = 0;
    } else {
      bits = state.k > 0 ? static_cast<uint32_t>(state.k - 1) : 0u;
    }
    if (bits >= 32) {
      MarkDamaged();
      bits = 0;
    }
    uint32_t base;
    if (bits <= 16 || version_ < 3910) {
      base = DecodeShifted(bits);
    } else {
      // Low half first.
      const uint32_t lo = DecodeShifted(16);
      const uint32_t hi = DecodeShifted(bits - 16);
      base = lo | (hi << 16);
    }
    value = base + (overflow << bits);
  }

  const auto signedValue = static_cast<int32_t>(value);
  state.runningSum +=
      static_cast<uint32_t>(AddWrap(signedValue, 1) / 2) - ((state.runningSum + 16u) >> 5);
  if (version_ < 3990) {
    if (state.runningSum < KThresholds[static_cast<size_t>(state.k)]) {
      --state.k;
    } else if (state.k < 27 && state.runningSum >= KThresholds[static_cast<size_t>(state.k) + 1]) {
      ++state.k;
    }
  }
  // Odd values are positive, even ones zero or negative.
  return (value & 1u) ? AddWrap(Sar(signedValue, 1), 1) : NegWrap(Sar(signedValue, 1));
}

void RangeReader::ResetResidualState(ResidualState& state) {
  state.k = 10;
  state.runningSum = 16384;
}

void RangeReader::BeginFrame() {
  AlignToByte();
  refillLimit_ = bufferBits_ > 512 ? bufferBits_ - 512 : 0;
  // Silent frames decode no residual, so a run of them would otherwise walk
  // the bit index past the margin that DecodeResidual keeps.
  RefillIfNear();
  bitIndex_ += 8;  // the first byte carries nothing
  const uint32_t b = ByteAt(bitIndex_);
  bitIndex_ += 8;
  lastBytes_ = b;
  low_ = b >> 1;
  range_ = 128;
}

void RangeReader::EndFrame() {
  while (range_ <= 0x800000u) {
    bitIndex_ += 8;
    range_ <<= 8;
  }
  if (version_ <= 3950) {
    if (bitIndex_ < 16) {
      MarkDamaged();
      bitIndex_ = 0;
    } else {
      bitIndex_ -= 16;
    }
  }
}

void RangeReader::DecodeArray(int32_t* values, int32_t count, int32_t) {
  ResidualState local;
  ResetResidualState(local);
  BeginFrame();
  for (int32_t i = 0; i < count; ++i) values[i] = DecodeResidual(local);
  EndFrame();
}

uint32_t RangeReader::DecodeRaw(int32_t mode, int32_t) { return mode == 0 ? ReadBits(32) : 0; }

}  // namespace ape
