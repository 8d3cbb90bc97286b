// Channel values to PCM bytes, block by block for the current front end and
// frame by frame for the legacy reader, with the frame CRC taken over every
// byte written.
#include "decoder/current/SampleAssembler.h"

#include "decoder/container/WrapMath.h"

namespace ape {

namespace {

inline void Append(uint8_t*& out, uint32_t& crc, uint32_t byte) {
  const auto b = static_cast<uint8_t>(byte);
  *out++ = b;
  crc = kCrc32Tables.t[0][(crc ^ b) & 0xFFu] ^ (crc >> 8);
}

inline void Append16(uint8_t*& out, uint32_t& crc, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  Append(out, crc, u);
  Append(out, crc, u >> 8);
}

inline void Append24(uint8_t*& out, uint32_t& crc, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  Append(out, crc, u);
  Append(out, crc, u >> 8);
  Append(out, crc, u >> 16);
}

// c0 = X - trunc(Y / 2), c1 = c0 + Y.
inline int32_t FirstChannel(int32_t x, int32_t y) { return SubWrap(x, y / 2); }

}  // namespace

uint32_t Crc32Update(uint32_t crc, const uint8_t* data, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) crc = kCrc32Tables.t[0][(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
  return crc;
}

int32_t SampleAssembler::AssembleFrame(const int32_t* x, const int32_t* y, int32_t count,
                                       const WAVEFORMATEX& format, uint8_t* output,
                                       uint32_t* crcResult, int32_t version) const {
  uint32_t crc = 0xFFFFFFFFu;
  // Streams up to 3830 store 8-bit samples without the offset of 128.
  const uint32_t offset8 = version <= 3830 ? 0u : 128u;
  const int32_t bits = format.wBitsPerSample;
  if (format.nChannels == 1 && x != nullptr) {
    for (int32_t i = 0; i < count; ++i) {
      if (bits == 8) {
        Append(output, crc, static_cast<uint32_t>(x[i]) + offset8);
      } else if (bits == 24) {
        Append24(output, crc, x[i]);
      } else {
        Append16(output, crc, x[i]);  // any other depth is written as 16-bit
      }
    }
  } else if (format.nChannels == 2 && x != nullptr && y != nullptr &&
             (bits == 8 || bits == 16 || bits == 24)) {
    for (int32_t i = 0; i < count; ++i) {
      const int32_t c0 = FirstChannel(x[i], y[i]);
      const int32_t c1 = AddWrap(c0, y[i]);
      if (bits == 16) {
        Append16(output, crc, c0);  // modulo 2^16, no range check here
        Append16(output, crc, c1);
      } else if (bits == 24) {
        Append24(output, crc, c0);
        Append24(output, crc, c1);
      } else {
        const uint32_t first = static_cast<uint32_t>(c0) + offset8;
        Append(output, crc, first);
        Append(output, crc, first + static_cast<uint32_t>(y[i]));
      }
    }
  } else {
    // Nothing written: the final value of an empty run.
    if (crcResult != nullptr) *crcResult = 0;
    return 0;
  }
  if (crcResult != nullptr) *crcResult = crc ^ 0xFFFFFFFFu;
  return 0;
}

}  // namespace ape
