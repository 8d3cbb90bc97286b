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

}  // namespace ape
