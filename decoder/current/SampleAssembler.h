// Channel values to interleaved little-endian PCM bytes, and the frame
// checksum: the standard CRC-32 of IEEE 802.3 (reflected polynomial
// 0xEDB88320, initial value and final XOR 0xFFFFFFFF) over the bytes in
// output order. The block form is inline here; the run form, which the
// front end uses, writes a run of blocks with one loop per format and takes
// the checksum over the written bytes in one Crc32Update.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decoder/container/WaveFormat.h"
#include "decoder/container/WrapMath.h"

namespace ape {

// Raw table-driven update: crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8) per byte
// (no initial value or final XOR applied here). Folds by carry-less
// multiplication where the processor and the CPU limit allow.
uint32_t Crc32Update(uint32_t crc, const uint8_t* data, size_t bytes);

// Table 0 is the byte table; table k advances a byte k more positions, so
// eight bytes fold in with eight independent lookups.
struct Crc32Tables {
  uint32_t t[8][256];
};

constexpr Crc32Tables MakeCrc32Tables() {
  Crc32Tables tables{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    tables.t[0][i] = c;
  }
  for (int k = 1; k < 8; ++k) {
    for (uint32_t i = 0; i < 256; ++i) {
      const uint32_t prev = tables.t[k - 1][i];
      tables.t[k][i] = (prev >> 8) ^ tables.t[0][prev & 0xFFu];
    }
  }
  return tables;
}

inline constexpr Crc32Tables kCrc32Tables = MakeCrc32Tables();

class SampleAssembler {
 public:
  // One block (current formats). Returns false, writing nothing and leaving
  // crc unchanged, when a 16-bit stereo channel leaves -32768..32767; the
  // caller then treats the frame as corrupt.
  bool AssembleBlock(int32_t x, int32_t y, const WAVEFORMATEX& format, uint8_t* output,
                     uint32_t& crc) const {
    if (format.nChannels == 2) {
      // c0 = X - trunc(Y / 2), c1 = c0 + Y.
      const int32_t c0 = SubWrap(x, y / 2);
      const int32_t c1 = AddWrap(c0, y);
      switch (format.wBitsPerSample) {
        case 16:
          if (c0 < -32768 || c0 > 32767 || c1 < -32768 || c1 > 32767) return false;
          PutWord(output, crc,
                  (static_cast<uint32_t>(c0) & 0xFFFFu) | (static_cast<uint32_t>(c1) << 16));
          return true;
        case 24:
          PutWord(output, crc,
                  (static_cast<uint32_t>(c0) & 0xFFFFFFu) | (static_cast<uint32_t>(c1) << 24));
          Put(output + 4, crc, static_cast<uint32_t>(c1) >> 8);
          Put(output + 5, crc, static_cast<uint32_t>(c1) >> 16);
          return true;
        case 8: {
          // The second byte is the first plus Y, which equals c1 + 128.
          const uint32_t first = static_cast<uint32_t>(c0) + 128u;
          Put(output, crc, first);
          Put(output + 1, crc, first + static_cast<uint32_t>(y));
          return true;
        }
        default:
          return true;
      }
    }
    if (format.nChannels == 1) {
      const auto u = static_cast<uint32_t>(x);
      switch (format.wBitsPerSample) {
        case 16:
          Put(output, crc, u);
          Put(output + 1, crc, u >> 8);
          return true;
        case 24:
          Put(output, crc, u);
          Put(output + 1, crc, u >> 8);
          Put(output + 2, crc, u >> 16);
          return true;
        case 8:
          Put(output, crc, u + 128u);
          return true;
        default:
          return true;
      }
    }
    return true;
  }

  // n blocks of current formats from channel arrays (y unused for mono), the
  // same bytes as n AssembleBlock calls. Returns the blocks written: fewer
  // than n when a 16-bit stereo block is out of range (it and those after it
  // are not written, nor checksummed).
  int32_t AssembleBlocks(const int32_t* x, const int32_t* y, int32_t n, const WAVEFORMATEX& format,
                         uint8_t* output, uint32_t& crc) const;

  // A whole legacy frame; y may be null for mono. Stores the final CRC (the
  // running value XOR 0xFFFFFFFF) in crcResult. Returns 0.
  int32_t AssembleFrame(const int32_t* x, const int32_t* y, int32_t count,
                        const WAVEFORMATEX& format, uint8_t* output, uint32_t* crcResult,
                        int32_t version) const;

 private:
  static void Put(uint8_t* out, uint32_t& crc, uint32_t byte) {
    const auto b = static_cast<uint8_t>(byte);
    *out = b;
    crc = kCrc32Tables.t[0][(crc ^ b) & 0xFFu] ^ (crc >> 8);
  }
  // Four bytes, lowest first.
  static void PutWord(uint8_t* out, uint32_t& crc, uint32_t word) {
    out[0] = static_cast<uint8_t>(word);
    out[1] = static_cast<uint8_t>(word >> 8);
    out[2] = static_cast<uint8_t>(word >> 16);
    out[3] = static_cast<uint8_t>(word >> 24);
    const uint32_t c = crc ^ word;
    crc = kCrc32Tables.t[3][c & 0xFFu] ^ kCrc32Tables.t[2][(c >> 8) & 0xFFu] ^
          kCrc32Tables.t[1][(c >> 16) & 0xFFu] ^ kCrc32Tables.t[0][c >> 24];
  }
};

}  // namespace ape
