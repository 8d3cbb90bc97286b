// The entropy reader of streams older than version 3900: unary prefixes
// followed by k raw bits, with k adapted by the array code (below 3860) or
// by the running code (3860 to 3890, with an escape from 3881). Buffering,
// repositioning and raw reads are the shared bodies of EntropyReader.
//
// Damaged data never leads outside the buffer or the threshold tables: a
// unary prefix that runs off the buffer refills once and then counts as
// damage, k bits beyond what a 32-bit value holds are damage, and once the
// reader is damaged the rest of an array decodes as zeros without scanning.
#pragma once

#include <cstdint>

#include "decoder/container/Conventions.h"
#include "decoder/current/EntropyReader.h"

namespace ape {

class LegacyBitReader final : public EntropyReader {
 public:
  // Finds the stream through infoSource's InfoKey::IoSource and, for version
  // 3880 and below, sizes the buffer from InfoKey::BlocksPerFrame. errorOut
  // (optional) receives the set-up result; a reader whose set-up failed has
  // no buffer and must not be used.
  LegacyBitReader(InfoProvider* infoSource, int32_t version, ErrorCode* errorOut = nullptr);
  ~LegacyBitReader() override;

  // The array code below 3860, the running code from 3860 to 3890, nothing
  // above (values are left as they are).
  void DecodeArray(int32_t* values, int32_t count, int32_t frameBytes) override;
  // Mode 0: 32 raw bits; 1: unary count then param raw bits; 2: param raw
  // bits; other modes: 0.
  uint32_t DecodeRaw(int32_t mode, int32_t param) override;

  // Buffer bytes for a version (blocksPerFrame matters at 3880 and below);
  // 0 when the size would be unreasonable.
  static int32_t BufferBytesFor(int32_t version, int64_t blocksPerFrame);

 private:
  uint32_t Word(uint32_t index) const {
    return index < static_cast<uint32_t>(bufferWords_) ? buffer_[index] : 0u;
  }
  // 32 bits starting at bit, zeros beyond the buffer.
  uint32_t Peek32(uint32_t bit) const {
    const uint32_t offset = bit & 31u;
    const uint64_t pair = (static_cast<uint64_t>(Word(bit >> 5)) << 32) | Word((bit >> 5) + 1);
    return static_cast<uint32_t>(pair >> (32 - offset));
  }
  // The unary prefix q and the k (0..31) bits after it, when both lie in the
  // next 64 bits and those lie well inside the buffer; false otherwise,
  // without consuming anything. used receives the bits to consume.
  bool PeekCode(uint32_t k, uint32_t* q, uint32_t* bits, uint32_t* used) const {
    if (damaged_ || bitIndex_ + 96 > bufferBits_) return false;
    const uint32_t i = bitIndex_ >> 5;
    const uint32_t offset = bitIndex_ & 31u;
    uint64_t window = (static_cast<uint64_t>(buffer_[i]) << 32) | buffer_[i + 1];
    if (offset != 0) window = (window << offset) | (buffer_[i + 2] >> (32 - offset));
    if (window == 0) return false;
    const auto zeros = static_cast<uint32_t>(__builtin_clzll(window));
    if (zeros + 1 + k > 64) return false;
    const uint64_t rest = (window << zeros) << 1;
    *q = zeros;
    *bits = k == 0 ? 0u : static_cast<uint32_t>(rest >> (64 - k));
    *used = zeros + 1 + k;
    return true;
  }
  uint32_t UnaryPrefix();
  // count (1..32) raw bits, most significant first.
  uint32_t TakeBits(uint32_t count);
  void DecodeArrayCode(int32_t* values, int32_t count, int32_t frameBytes);
  void DecodeRunningCode(int32_t* values, int32_t count, bool escape);

  int32_t k_ = 0;
  uint32_t runningSum_ = 0;
  uint32_t refillLimit_ = 0;
};

}  // namespace ape
