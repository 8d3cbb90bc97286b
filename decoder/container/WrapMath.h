// Exact two's-complement arithmetic for the decoders. The formats are defined
// with 32-bit wrap-around and 16-bit saturation at fixed places; wrapping is
// done only through these helpers (in unsigned arithmetic), so the
// undefined-behaviour sanitizer keeps catching every unintended overflow.
#pragma once

#include <cstdint>

namespace ape {

constexpr int32_t AddWrap(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
constexpr int32_t SubWrap(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
constexpr int32_t MulWrap(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
constexpr int32_t NegWrap(int32_t a) { return static_cast<int32_t>(0u - static_cast<uint32_t>(a)); }
// Left shift modulo 2^32; count must be 0..31.
constexpr int32_t ShlWrap(int32_t a, int count) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) << count);
}
// Arithmetic right shift (rounds toward minus infinity); count must be 0..31.
constexpr int32_t Sar(int32_t a, int count) { return a >> count; }

constexpr int16_t Saturate16(int32_t v) {
  return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}
// Low 16 bits as a signed value.
constexpr int16_t Wrap16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }

// floor(n / d) for n < 2^32 from m = floor((2^64 - 1) / d), d >= 1: with m =
// (2^64 - e) / d, 1 <= e <= d, (n + 1) m / 2^64 lies in [floor(n / d),
// floor(n / d) + 1) because (n + 1) e < 2^64. One multiplication in place of
// a division on the range coders' chains of dependent steps.
[[gnu::always_inline]] inline uint32_t DivideBy(uint32_t n, uint64_t m) {
  const uint64_t a = n + 1ull;  // at most 2^32
#if defined(__SIZEOF_INT128__)
  __extension__ using Wide = unsigned __int128;
  return static_cast<uint32_t>((static_cast<Wide>(a) * m) >> 64);
#else
  // The high half from 32-bit halves of m; neither partial product overflows.
  const uint64_t low = a * (m & 0xFFFFFFFFu);
  return static_cast<uint32_t>((a * (m >> 32) + (low >> 32)) >> 32);
#endif
}

}  // namespace ape
