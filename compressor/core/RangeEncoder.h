// The range encoder and the residual models of the coded frame body: the
// exact inverse of the frame reader's range decoder, op for op. Writes the
// frame body in reading order (the byte order of the reader's bit stream);
// the 4-byte group swap of the stored stream is the stream writer's job.
//
// Invariants: 2^23 < range <= 2^31 before every op once normalised; `low`
// holds the last four output bytes as 2 x (interval bottom), so the decoder's
// one-bit offset of the code bytes falls out of the scaling, and a carry out
// of bit 32 goes back into bytes already written.
//
// The single ops (EncodeShifted and the others) check for room each time;
// ResidualCoder::EncodeRun codes a whole run of residuals with the coder's
// state held in locals and the room made once, which is the form frames use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "decoder/base/FormatRules.h"
#include "decoder/container/WrapMath.h"

namespace ape::enc {

// The coder's working state, kept in a local object for a run so that the
// byte stores cannot be taken to alias it.
//
// `low` holds eight bytes: the four before `at`, already shifted out but
// still open to a carry, and the four at `at`, the window of 2 x (interval
// bottom). A carry out of the window then needs no branch; the bytes before
// those eight take one only when all four open bytes are 0xFF.
struct RangeCursor {
  uint8_t* at = nullptr;     // the window's first byte
  uint8_t* first = nullptr;  // the first code byte (carries stop there)
  uint64_t low = 0;
  uint32_t range = 0;

  // Shifts out the 0 to 3 bytes that bring the range above 2^23, without
  // branching: the count varies from value to value. Three compares rather
  // than a bit scan, which is slower and sits on the chain from op to op.
  // Stores the open bytes first, so that those shifted out are in place.
  // Needs 4 bytes of room at `at`.
  [[gnu::always_inline]] void Normalize() {
    const int bytes = static_cast<int>(range <= 0x800000u) + static_cast<int>(range <= 0x8000u) +
                      static_cast<int>(range <= 0x80u);
    const uint32_t open = __builtin_bswap32(static_cast<uint32_t>(low >> 32));
    std::memcpy(at - 4, &open, 4);
    at += bytes;
    low <<= 8 * bytes;
    range <<= 8 * bytes;
  }
  [[gnu::always_inline]] void Add(uint64_t amount) {
    low += amount;
    if (__builtin_expect(low < amount, 0)) CarryOut();
  }
  void CarryOut() {
    // The interval never leaves the one the frame started with, so the carry
    // stops at or after the first code byte.
    for (uint8_t* p = at - 4; p > first;) {
      if (++*--p != 0) return;
    }
  }
  [[gnu::always_inline]] void Shifted(uint32_t q, int shift) {
    Normalize();
    range >>= shift;
    Add(2ull * range * q);
  }
  [[gnu::always_inline]] void Divided(uint32_t q, uint32_t divisor) {
    Normalize();
    range /= divisor;
    Add(2ull * range * q);
  }
  // Divided with range / divisor worked out from reciprocal = floor((2^64 -
  // 1) / divisor), which is exact for every 32-bit range (see DivideBy).
  [[gnu::always_inline]] void DividedBy(uint32_t q, uint64_t reciprocal);
  [[gnu::always_inline]] void Symbol(uint32_t start, uint32_t size) {
    Normalize();
    range >>= 16;
    Add(2ull * range * start);
    range *= size;
  }
};

inline void RangeCursor::DividedBy(uint32_t q, uint64_t reciprocal) {
  Normalize();
  range = DivideBy(range, reciprocal);
  Add(2ull * range * q);
}

class RangeEncoder {
 public:
  // The most bytes one op can add: three normalisation bytes (the range is
  // at least 2^7 after any op) and the four that each normalisation stores.
  static constexpr size_t kOpBytes = 3;
  static constexpr size_t kSlack = 8;

  // Starts a frame body at the end of out: the byte the reader skips, then
  // the coder's state. out is resized as needed and trimmed by End.
  void Begin(std::vector<uint8_t>* out);
  // q < 2^shift, shift 0..16.
  void EncodeShifted(uint32_t q, int shift) {
    Reserve(1);
    cursor_.Shifted(q, shift);
  }
  // q < divisor.
  void EncodeDivided(uint32_t q, uint32_t divisor) {
    Reserve(1);
    cursor_.Divided(q, divisor);
  }
  // Symbol s of a 65-entry cumulative table totalling 65536.
  void EncodeSymbol(uint32_t s, const uint32_t* cumulative) {
    Reserve(1);
    cursor_.Symbol(cumulative[s], cumulative[s + 1] - cumulative[s]);
  }
  // Writes the final bytes. The reader then passes over bytes until its range
  // is normalised and, with backUp, steps back two bytes; the bytes it would
  // share with the next frame are left out here, and the bottom is rounded
  // up so that whatever the next frame puts there still decodes the same.
  void End(bool backUp);

  // Room for `ops` more ops; the cursor may then run them unchecked.
  void Reserve(size_t ops) {
    if (static_cast<size_t>(limit_ - cursor_.at) < ops * kOpBytes + kSlack) Grow(ops);
  }
  RangeCursor& Cursor() { return cursor_; }

 private:
  void Grow(size_t ops);

  std::vector<uint8_t>* out_ = nullptr;
  size_t first_ = 0;    // index of the first code byte
  size_t padding_ = 0;  // bytes put in front of out for the open bytes, taken out by End
  uint8_t* limit_ = nullptr;
  RangeCursor cursor_;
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
  // Codes first[0], second[0], first[1], second[1] ... (first only when
  // second is null). Returns false, having coded an unknown part of the run,
  // when a residual is out of reach as above.
  bool EncodeRun(RangeEncoder& coder, ResidualState& firstState, const int32_t* first,
                 ResidualState& secondState, const int32_t* second, int32_t count) const;

 private:
  bool model3990_;
  bool splitWideBits_;
};

// The format's cumulative tables, as the coder takes them.
inline constexpr const uint32_t* kSymbolTable3990 = SymbolTable3990.data();
inline constexpr const uint32_t* kSymbolTable3900 = SymbolTable3900.data();

}  // namespace ape::enc
