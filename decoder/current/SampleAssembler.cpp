// Channel values to PCM bytes, block by block for the current front end and
// frame by frame for the legacy reader, with the frame CRC taken over every
// byte written.
#include "decoder/current/SampleAssembler.h"

#include "decoder/container/CpuFeatures.h"
#include "decoder/container/WrapMath.h"
#include "decoder/current/Crc32Kernels.h"

namespace ape {

namespace {

inline void Append(uint8_t*& out, uint32_t byte) { *out++ = static_cast<uint8_t>(byte); }

inline void Append16(uint8_t*& out, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  Append(out, u);
  Append(out, u >> 8);
}

inline void Append24(uint8_t*& out, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  Append(out, u);
  Append(out, u >> 8);
  Append(out, u >> 16);
}

// c0 = X - trunc(Y / 2), c1 = c0 + Y.
inline int32_t FirstChannel(int32_t x, int32_t y) { return SubWrap(x, y / 2); }

}  // namespace

bool Crc32FoldUsable() {
#if defined(__x86_64__) || defined(__i386__)
  return DetectedCarrylessMultiply() && ActiveCpuLevel() != CpuLevel::Scalar;
#else
  return false;
#endif
}

// Chosen per call: the test is two loads, and the limit may change between
// calls.
uint32_t Crc32Update(uint32_t crc, const uint8_t* data, size_t bytes) {
#if defined(__x86_64__) || defined(__i386__)
  if (bytes >= kCrc32FoldMinBytes && Crc32FoldUsable()) return Crc32UpdateFold(crc, data, bytes);
#endif
  return Crc32UpdateTable(crc, data, bytes);
}

uint32_t Crc32UpdateTable(uint32_t crc, const uint8_t* data, size_t bytes) {
  const auto& t = kCrc32Tables.t;
  for (; bytes >= 8; bytes -= 8, data += 8) {
    const uint32_t lo = crc ^ (data[0] | data[1] << 8 | data[2] << 16 | uint32_t{data[3]} << 24);
    const uint32_t hi = data[4] | data[5] << 8 | data[6] << 16 | uint32_t{data[7]} << 24;
    crc = t[7][lo & 0xFFu] ^ t[6][(lo >> 8) & 0xFFu] ^ t[5][(lo >> 16) & 0xFFu] ^ t[4][lo >> 24] ^
          t[3][hi & 0xFFu] ^ t[2][(hi >> 8) & 0xFFu] ^ t[1][(hi >> 16) & 0xFFu] ^ t[0][hi >> 24];
  }
  for (size_t i = 0; i < bytes; ++i) crc = t[0][(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
  return crc;
}

namespace {

inline void Store16(uint8_t* out, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  out[0] = static_cast<uint8_t>(u);
  out[1] = static_cast<uint8_t>(u >> 8);
}

inline void Store24(uint8_t* out, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  out[0] = static_cast<uint8_t>(u);
  out[1] = static_cast<uint8_t>(u >> 8);
  out[2] = static_cast<uint8_t>(u >> 16);
}

// 16-bit stereo: the only form with a range check.
int32_t Stereo16(const int32_t* x, const int32_t* y, int32_t n, uint8_t* out) {
  for (int32_t i = 0; i < n; ++i) {
    const int32_t c0 = FirstChannel(x[i], y[i]);
    const int32_t c1 = AddWrap(c0, y[i]);
    if (c0 != static_cast<int16_t>(c0) || c1 != static_cast<int16_t>(c1)) return i;
    Store16(out + 4 * i, c0);
    Store16(out + 4 * i + 2, c1);
  }
  return n;
}

}  // namespace

int32_t SampleAssembler::AssembleBlocks(const int32_t* x, const int32_t* y, int32_t n,
                                        const WAVEFORMATEX& format, uint8_t* output,
                                        uint32_t& crc) const {
  int32_t written = n;
  size_t bytes = 0;
  if (format.nChannels == 2) {
    switch (format.wBitsPerSample) {
      case 16:
        written = Stereo16(x, y, n, output);
        bytes = static_cast<size_t>(written) * 4;
        break;
      case 24:
        for (int32_t i = 0; i < n; ++i) {
          const int32_t c0 = FirstChannel(x[i], y[i]);
          Store24(output + 6 * i, c0);
          Store24(output + 6 * i + 3, AddWrap(c0, y[i]));
        }
        bytes = static_cast<size_t>(n) * 6;
        break;
      case 8:
        for (int32_t i = 0; i < n; ++i) {
          // The second byte is the first plus Y, which equals c1 + 128.
          const uint32_t first = static_cast<uint32_t>(FirstChannel(x[i], y[i])) + 128u;
          output[2 * i] = static_cast<uint8_t>(first);
          output[2 * i + 1] = static_cast<uint8_t>(first + static_cast<uint32_t>(y[i]));
        }
        bytes = static_cast<size_t>(n) * 2;
        break;
      default:
        break;
    }
  } else if (format.nChannels == 1) {
    switch (format.wBitsPerSample) {
      case 16:
        for (int32_t i = 0; i < n; ++i) Store16(output + 2 * i, x[i]);
        bytes = static_cast<size_t>(n) * 2;
        break;
      case 24:
        for (int32_t i = 0; i < n; ++i) Store24(output + 3 * i, x[i]);
        bytes = static_cast<size_t>(n) * 3;
        break;
      case 8:
        for (int32_t i = 0; i < n; ++i) {
          output[i] = static_cast<uint8_t>(static_cast<uint32_t>(x[i]) + 128u);
        }
        bytes = static_cast<size_t>(n);
        break;
      default:
        break;
    }
  }
  crc = Crc32Update(crc, output, bytes);
  return written;
}

int32_t SampleAssembler::AssembleFrame(const int32_t* x, const int32_t* y, int32_t count,
                                       const WAVEFORMATEX& format, uint8_t* output,
                                       uint32_t* crcResult, int32_t version) const {
  // The checksum is taken over the written bytes at the end, in one run.
  uint8_t* const start = output;
  // Streams up to 3830 store 8-bit samples without the offset of 128.
  const uint32_t offset8 = version <= 3830 ? 0u : 128u;
  const int32_t bits = format.wBitsPerSample;
  if (format.nChannels == 1 && x != nullptr) {
    for (int32_t i = 0; i < count; ++i) {
      if (bits == 8) {
        Append(output, static_cast<uint32_t>(x[i]) + offset8);
      } else if (bits == 24) {
        Append24(output, x[i]);
      } else {
        Append16(output, x[i]);  // any other depth is written as 16-bit
      }
    }
  } else if (format.nChannels == 2 && x != nullptr && y != nullptr &&
             (bits == 8 || bits == 16 || bits == 24)) {
    for (int32_t i = 0; i < count; ++i) {
      const int32_t c0 = FirstChannel(x[i], y[i]);
      const int32_t c1 = AddWrap(c0, y[i]);
      if (bits == 16) {
        Append16(output, c0);  // modulo 2^16, no range check here
        Append16(output, c1);
      } else if (bits == 24) {
        Append24(output, c0);
        Append24(output, c1);
      } else {
        const uint32_t first = static_cast<uint32_t>(c0) + offset8;
        Append(output, first);
        Append(output, first + static_cast<uint32_t>(y[i]));
      }
    }
  } else {
    // Nothing written: the final value of an empty run.
    if (crcResult != nullptr) *crcResult = 0;
    return 0;
  }
  if (crcResult != nullptr) {
    const auto written = static_cast<size_t>(output - start);
    *crcResult = Crc32Update(0xFFFFFFFFu, start, written) ^ 0xFFFFFFFFu;
  }
  return 0;
}

}  // namespace ape
