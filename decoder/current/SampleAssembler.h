// Channel values to interleaved little-endian PCM bytes, and the frame
// checksum: the standard CRC-32 of IEEE 802.3 (reflected polynomial
// 0xEDB88320, initial value and final XOR 0xFFFFFFFF) over the bytes in
// output order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decoder/container/WaveFormat.h"

namespace ape {

// Raw table-driven update: crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8) per byte
// (no initial value or final XOR applied here).
uint32_t Crc32Update(uint32_t crc, const uint8_t* data, size_t bytes);

class SampleAssembler {
 public:
  // One block (current formats). Returns false, writing nothing and leaving
  // crc unchanged, when a 16-bit stereo channel leaves -32768..32767; the
  // caller then treats the frame as corrupt.
  bool AssembleBlock(int32_t x, int32_t y, const WAVEFORMATEX& format, uint8_t* output,
                     uint32_t& crc) const;
  // A whole legacy frame; y may be null for mono. Stores the final CRC (the
  // running value XOR 0xFFFFFFFF) in crcResult. Returns 0.
  int32_t AssembleFrame(const int32_t* x, const int32_t* y, int32_t count,
                        const WAVEFORMATEX& format, uint8_t* output, uint32_t* crcResult,
                        int32_t version) const;
};

}  // namespace ape
