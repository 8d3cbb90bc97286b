// The range decoder of stream versions 3900 and later: an adaptive range
// coder over 64 symbols (symbol 63 escapes) combined with a Rice-like split
// of each value, in two models (3990 and later; before 3990). Serves the
// current front end value by value and the legacy path (3900 to 3929) array
// by array. Buffering and raw reads are the shared bodies of EntropyReader.
//
// Damaged data cannot take it outside its tables or buffer: the symbol search
// stops at 63, k stays inside KThresholds, and a shift of 32 or more or a
// zero divisor marks the reader damaged instead of being carried out.
#pragma once

#include <array>
#include <cstdint>

#include "decoder/current/EntropyReader.h"

namespace ape {

// Cumulative frequencies CF[0..64], total 65536; symbol s has CF[s+1] - CF[s].
using SymbolTable = std::array<uint32_t, 65>;
extern const SymbolTable SymbolTable3990;  // version 3990 and later
extern const SymbolTable SymbolTable3900;  // 3900 up to 3989
// Entry 0 is 0, entry k (1 to 27) is 2^(k+4).
extern const std::array<uint32_t, 28> KThresholds;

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

  // Coder state, for tests.
  uint32_t Low() const { return low_; }
  uint32_t Range() const { return range_; }

 private:
  void RefillIfNear() {
    if (bitIndex_ > refillLimit_) (void)Refill();
  }
  void Normalize() {
    // range is never 0 (every step that could make it 0 is refused), so this
    // takes at most four bytes.
    while (range_ <= 0x800000u) {
      const uint32_t b = ByteAt(bitIndex_);
      bitIndex_ += 8;
      lastBytes_ = (lastBytes_ << 8) | b;
      low_ = (low_ << 8) | ((lastBytes_ >> 1) & 0xFFu);
      range_ <<= 8;
    }
  }
  uint32_t DecodeShifted(uint32_t shift);
  uint32_t DecodeDivided(uint32_t divisor);
  struct SymbolModel {
    const SymbolTable* table;
    std::array<uint8_t, 256> start;  // first symbol of each frequency bucket
  };
  static const SymbolModel kModel3990;
  static const SymbolModel kModel3900;

  uint32_t DecodeSymbol(const SymbolModel& model);

  uint32_t low_ = 0;
  uint32_t range_ = 1u << 31;
  uint32_t lastBytes_ = 0;
  uint32_t refillLimit_ = 0;
};

}  // namespace ape
