// The checksum by carry-less multiplication. Four 128-bit accumulators each
// advance 512 bits per step: an accumulator A = Ah*x^64 + Al (in the
// reflected order of the stream, Ah first) is replaced by
// Ah*(x^576 mod P) + Al*(x^512 mod P), which is congruent to A*x^512 and fits
// 128 bits, and the next 64 bytes are XORed in. The four then fold into one
// at 128 bits per step, and that last block goes through the table form with
// a zero start, which is its product with x^32 reduced mod P.
#include <immintrin.h>

#include "decoder/current/Crc32Kernels.h"

namespace ape {

namespace {

// x^n mod P in the reflected order of the CRC register: bit j holds the
// coefficient of x^(31 - j), so multiplying by x is a right shift with the
// polynomial XORed in when x^32 appears.
constexpr uint32_t XPowMod(unsigned n) {
  uint32_t v = 0x80000000u;
  for (unsigned i = 0; i < n; ++i) v = (v >> 1) ^ ((v & 1u) ? 0xEDB88320u : 0u);
  return v;
}

// A product of a reflected 64-bit half (bit i: x^(63 - i)) and a 32-bit
// constant (bit j: x^(31 - j)) has bit k: x^(94 - k); read as a 128-bit block
// (bit k: x^(127 - k)) it is 33 degrees higher, so each constant is taken
// 33 degrees lower than the shift it stands for.
constexpr uint64_t FoldConstant(unsigned shift) { return XPowMod(shift - 33); }

constexpr uint64_t k512High = FoldConstant(512 + 64);
constexpr uint64_t k512Low = FoldConstant(512);
constexpr uint64_t k128High = FoldConstant(128 + 64);
constexpr uint64_t k128Low = FoldConstant(128);

// Low qword of the block (its first, highest-degree half) by the low constant,
// high by the high.
inline __m128i Fold(__m128i a, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_clmulepi64_si128(a, k, 0x11));
}

inline __m128i Load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

}  // namespace

uint32_t Crc32UpdateFold(uint32_t crc, const uint8_t* data, size_t bytes) {
  if (bytes < kCrc32FoldMinBytes) return Crc32UpdateTable(crc, data, bytes);
  // The running value enters as an XOR on the first four bytes.
  __m128i a0 = _mm_xor_si128(Load(data), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i a1 = Load(data + 16);
  __m128i a2 = Load(data + 32);
  __m128i a3 = Load(data + 48);
  data += 64;
  bytes -= 64;
  const __m128i k512 =
      _mm_set_epi64x(static_cast<long long>(k512Low), static_cast<long long>(k512High));
  for (; bytes >= 64; bytes -= 64, data += 64) {
    a0 = _mm_xor_si128(Fold(a0, k512), Load(data));
    a1 = _mm_xor_si128(Fold(a1, k512), Load(data + 16));
    a2 = _mm_xor_si128(Fold(a2, k512), Load(data + 32));
    a3 = _mm_xor_si128(Fold(a3, k512), Load(data + 48));
  }
  const __m128i k128 =
      _mm_set_epi64x(static_cast<long long>(k128Low), static_cast<long long>(k128High));
  __m128i a = _mm_xor_si128(Fold(a0, k128), a1);
  a = _mm_xor_si128(Fold(a, k128), a2);
  a = _mm_xor_si128(Fold(a, k128), a3);
  for (; bytes >= 16; bytes -= 16, data += 16) a = _mm_xor_si128(Fold(a, k128), Load(data));
  alignas(16) uint8_t last[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(last), a);
  return Crc32UpdateTable(Crc32UpdateTable(0, last, sizeof last), data, bytes);
}

}  // namespace ape
