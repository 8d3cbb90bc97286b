// CRC-32 (reflected polynomial 0xEDB88320) bit by bit: the plain definition
// that table-driven code is checked against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ape::test {

inline uint32_t BitwiseCrc32(const uint8_t* data, size_t bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < bytes; ++i) {
    crc ^= data[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc ^ 0xFFFFFFFFu;
}

inline uint32_t BitwiseCrc32(const std::vector<uint8_t>& bytes) {
  return BitwiseCrc32(bytes.data(), bytes.size());
}

}  // namespace ape::test
