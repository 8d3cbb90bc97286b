// Slicing-by-16 CRC-32: sixteen tables, sixteen bytes per step: the chain
// from step to step is one round of table loads for sixteen bytes.
#include "compressor/core/FrameCrc.h"

#include <array>

namespace ape::enc {

namespace {

using Tables = std::array<std::array<uint32_t, 256>, 16>;

// Table 0 carries a CRC over one byte. Entry i of table k is the effect of byte i followed by k
// zero bytes, built by pushing the entry of table k - 1 through one more zero byte.
constexpr Tables MakeTables() {
  Tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int b = 0; b < 8; ++b) c = (c & 1u) != 0 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[0][i] = c;
  }
  for (size_t k = 1; k < 16; ++k) {
    for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu];
  }
  return t;
}

constexpr Tables kTables = MakeTables();

// Puts the first byte in the low bits, as the reflected CRC needs, whatever the host's byte order
// or the pointer's alignment.
inline uint32_t Load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

// Empty input gives 0. For 35 bytes the wide loop runs twice and the byte loop takes the last
// three.
uint32_t Crc32(const uint8_t* data, size_t bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  while (bytes >= 16) {
    // Only the first word absorbs the running CRC. Its lowest byte has fifteen more behind it in
    // the step, hence table 15.
    const uint32_t w0 = Load32(data) ^ crc;
    const uint32_t w1 = Load32(data + 4);
    const uint32_t w2 = Load32(data + 8);
    const uint32_t w3 = Load32(data + 12);
    crc = kTables[15][w0 & 0xFF] ^ kTables[14][(w0 >> 8) & 0xFF] ^ kTables[13][(w0 >> 16) & 0xFF] ^
          kTables[12][w0 >> 24] ^ kTables[11][w1 & 0xFF] ^ kTables[10][(w1 >> 8) & 0xFF] ^
          kTables[9][(w1 >> 16) & 0xFF] ^ kTables[8][w1 >> 24] ^ kTables[7][w2 & 0xFF] ^
          kTables[6][(w2 >> 8) & 0xFF] ^ kTables[5][(w2 >> 16) & 0xFF] ^ kTables[4][w2 >> 24] ^
          kTables[3][w3 & 0xFF] ^ kTables[2][(w3 >> 8) & 0xFF] ^ kTables[1][(w3 >> 16) & 0xFF] ^
          kTables[0][w3 >> 24];
    data += 16;
    bytes -= 16;
  }
  while (bytes-- > 0) crc = kTables[0][(crc ^ *data++) & 0xFFu] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

}  // namespace ape::enc
