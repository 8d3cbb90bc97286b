// The frame checksum as the encoder computes it: the standard CRC-32 of IEEE
// 802.3 (reflected polynomial 0xEDB88320, initial value and final XOR
// 0xFFFFFFFF) over the frame's PCM bytes, sixteen bytes per step. Kept apart
// from the decoder's table-driven form so that the two check each other.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ape::enc {

// Standard CRC-32 of the bytes (check value: "123456789" gives 0xCBF43926).
uint32_t Crc32(const uint8_t* data, size_t bytes);

}  // namespace ape::enc
