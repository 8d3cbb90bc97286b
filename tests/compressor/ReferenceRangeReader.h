// A small reference reader of range-coded frame bodies for the compressor
// tests, written from the stream format's definition and independent of our
// decoder: the ops, both residual models and the frame ending. It reads a
// frame body in reading order (no 4-byte group swap), past its end as zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "compressor/core/RangeEncoder.h"

namespace ape::enc {

class ReferenceReader {
 public:
  // The body starts at bytes[start]; that first byte is skipped.
  ReferenceReader(const std::vector<uint8_t>& bytes, int version, size_t start = 0)
      : bytes_(bytes), version_(version) {
    position_ = start + 1;
    const uint32_t b = Byte();
    lastBytes_ = b;
    low_ = b >> 1;
    range_ = 128;
  }
  uint32_t Shifted(int shift) {
    Normalize();
    range_ >>= shift;
    const uint32_t q = low_ / range_;
    low_ -= q * range_;
    return q;
  }
  uint32_t Divided(uint32_t divisor) {
    Normalize();
    range_ /= divisor;
    const uint32_t q = low_ / range_;
    low_ -= q * range_;
    return q;
  }
  uint32_t Symbol(const uint32_t* cf) {
    Normalize();
    range_ >>= 16;
    const uint32_t f = low_ / range_;
    uint32_t s = 0;
    while (s < 63 && f >= cf[s + 1]) ++s;
    low_ -= range_ * cf[s];
    range_ *= cf[s + 1] - cf[s];
    return s;
  }
  int32_t Residual(ResidualState& st) {
    uint32_t value;
    if (version_ >= 3990) {
      uint32_t step = st.runningSum >> 5;
      if (step == 0) step = 1;
      uint32_t overflow = Symbol(kSymbolTable3990);
      if (overflow == 63) {
        const uint32_t hi = Shifted(16);
        overflow = hi << 16 | Shifted(16);
      }
      uint32_t base;
      if (step < 65536) {
        base = Divided(step);
      } else {
        int n = 0;
        while ((step >> n) != 0) ++n;
        const uint32_t unit = 1u << (n - 16);
        const uint32_t hiPart = Divided(step / unit + 1);
        base = hiPart * unit + Divided(unit);
      }
      value = overflow * step + base;
    } else {
      uint32_t overflow = Symbol(kSymbolTable3900);
      int bits;
      if (overflow == 63) {
        bits = static_cast<int>(Shifted(5));
        overflow = 0;
      } else {
        bits = st.k > 0 ? st.k - 1 : 0;
      }
      uint32_t base;
      if (bits <= 16 || version_ < 3910) {
        base = Shifted(bits);
      } else {
        const uint32_t lo = Shifted(16);
        base = lo | Shifted(bits - 16) << 16;
      }
      value = base + (overflow << bits);
    }
    st.runningSum += (value + 1) / 2 - ((st.runningSum + 16) >> 5);
    if (version_ < 3990) {
      auto t = [](int k) { return k == 0 ? 0u : 1u << (k + 4); };
      if (st.runningSum < t(st.k)) {
        --st.k;
      } else if (st.runningSum >= t(st.k + 1)) {
        ++st.k;
      }
    }
    const auto v = static_cast<int32_t>(value);
    return (value & 1) != 0 ? (v >> 1) + 1 : -(v >> 1);
  }
  // Where the next frame starts, and how many bytes the ending passed over.
  size_t End(int* passes) {
    *passes = 0;
    while (range_ <= 0x800000u) {
      ++position_;
      range_ <<= 8;
      ++*passes;
    }
    if (version_ <= 3950) position_ -= 2;
    return position_;
  }

 private:
  uint32_t Byte() { return position_ < bytes_.size() ? bytes_[position_++] : (position_++, 0u); }
  void Normalize() {
    while (range_ <= 0x800000u) {
      lastBytes_ = lastBytes_ << 8 | Byte();
      low_ = low_ << 8 | ((lastBytes_ >> 1) & 0xFF);
      range_ <<= 8;
    }
  }
  const std::vector<uint8_t>& bytes_;
  int version_;
  size_t position_ = 0;
  uint32_t lastBytes_ = 0, low_ = 0, range_ = 0;
};

}  // namespace ape::enc
