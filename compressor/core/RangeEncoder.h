// The range encoder and the residual models of the coded frame body: the
// exact inverse of the frame reader's range decoder, op for op. Writes the
// frame body in reading order (the byte order of the reader's bit stream);
// the 4-byte group swap of the stored stream is the stream writer's job.
//
// Invariants: 2^23 < range <= 2^31 before every op once normalised; `low`
// holds the last four output bytes as 2 x (interval bottom), so the decoder's
// one-bit offset of the code bytes falls out of the scaling, and a carry out
// of bit 32 goes back into bytes already written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ape::enc {

class RangeEncoder {
 public:
  // Starts a frame body at the end of out: the byte the reader skips, then
  // the coder's state. out is resized as needed and trimmed by End.
  void Begin(std::vector<uint8_t>* out);
  // q < 2^shift, shift 0..16.
  void EncodeShifted(uint32_t q, int shift);
  // q < divisor.
  void EncodeDivided(uint32_t q, uint32_t divisor);
  // Symbol s of a 65-entry cumulative table totalling 65536.
  void EncodeSymbol(uint32_t s, const uint32_t* cumulative);
  // Writes the final bytes. The reader then passes over bytes until its range
  // is normalised and, with backUp, steps back two bytes; the bytes it would
  // share with the next frame are left out here, and the bottom is rounded
  // up so that whatever the next frame puts there still decodes the same.
  void End(bool backUp);

 private:
  // Shifts out the 0 to 3 bytes that bring the range above 2^23, without
  // branching: the count varies from value to value.
  void Normalize() {
    Reserve(4);
    const int bits = 32 - __builtin_clz((range_ - 1) | 1);
    const int bytes = (31 - bits) >> 3;
    const auto top = static_cast<uint32_t>(low_);
    at_[0] = static_cast<uint8_t>(top >> 24);
    at_[1] = static_cast<uint8_t>(top >> 16);
    at_[2] = static_cast<uint8_t>(top >> 8);
    at_[3] = static_cast<uint8_t>(top);
    at_ += bytes;
    low_ = (low_ << (8 * bytes)) & 0xFFFFFFFFu;
    range_ <<= 8 * bytes;
  }
  void Reserve(size_t bytes) {
    if (static_cast<size_t>(limit_ - at_) < bytes) Grow(bytes);
  }
  void Add(uint64_t amount) {
    low_ += amount;
    if (low_ >> 32 != 0) Carry();
  }
  void Carry();
  void Grow(size_t bytes);

  std::vector<uint8_t>* out_ = nullptr;
  size_t first_ = 0;  // index of the first code byte (carries stop there)
  uint8_t* at_ = nullptr;
  uint8_t* limit_ = nullptr;
  uint64_t low_ = 0;
  uint32_t range_ = 0;
};

struct ResidualState {
  int32_t k = 10;
  uint32_t runningSum = 16384;
};

// The two residual models: step-divided values (3990 on) and the k-bit model
// before it, with the split of more than 16 bits from 3910.
class ResidualCoder {
 public:
  ResidualCoder(bool model3990, bool splitWideBits)
      : model3990_(model3990), splitWideBits_(splitWideBits) {}
  static void Reset(ResidualState& state) { state = ResidualState{}; }
  // Returns false for |residual| >= 2^26, where the running sum could wrap;
  // frames from real PCM never come near it.
  bool Encode(RangeEncoder& coder, ResidualState& state, int32_t residual) const;

 private:
  bool model3990_;
  bool splitWideBits_;
};

extern const uint32_t kSymbolTable3990[65];
extern const uint32_t kSymbolTable3900[65];

}  // namespace ape::enc
