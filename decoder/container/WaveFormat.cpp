// The wave format record and the 44-byte WAVE header, written byte by byte in
// little-endian order. Sizes wrap at 32 bits, as the stored fields do.
#include "decoder/container/WaveFormat.h"

#include <cstring>

namespace ape {

namespace {

void PutLe16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void PutLe32(uint8_t* p, uint32_t v) {
  PutLe16(p, v);
  PutLe16(p + 2, v >> 16);
}

}  // namespace

int32_t FillWaveFormatEx(WAVEFORMATEX* format, int32_t sampleRate, int32_t bitsPerSample,
                         int32_t channels) {
  if (!format) return -1;
  // The block align field is 16 bits wide, and the byte rate follows it.
  const auto blockAlign = static_cast<uint16_t>(static_cast<uint32_t>(bitsPerSample / 8) *
                                                static_cast<uint32_t>(channels));
  format->wFormatTag = 1;
  format->nChannels = static_cast<uint16_t>(channels);
  format->nSamplesPerSec = static_cast<uint32_t>(sampleRate);
  format->nAvgBytesPerSec = blockAlign * static_cast<uint32_t>(sampleRate);
  format->nBlockAlign = blockAlign;
  format->wBitsPerSample = static_cast<uint16_t>(bitsPerSample);
  format->cbSize = 0;
  return 0;
}

int32_t FillWaveHeader(void* header, int32_t dataBytes, const WAVEFORMATEX* format,
                       int32_t terminatingBytes) {
  if (!header || !format) return -1;
  auto* p = static_cast<uint8_t*>(header);
  const auto data = static_cast<uint32_t>(dataBytes);
  std::memcpy(p, "RIFF", 4);
  PutLe32(p + 4, data + static_cast<uint32_t>(terminatingBytes) + 36);
  std::memcpy(p + 8, "WAVEfmt ", 8);
  PutLe32(p + 16, 16);
  // The record's first 16 bytes as they stand; its extra size stays out.
  std::memcpy(p + 20, format, 16);
  std::memcpy(p + 36, "data", 4);
  PutLe32(p + 40, data);
  return 0;
}

void FillWaveHeaderFor(void* header, int64_t dataBytes, const WAVEFORMATEX* format,
                       int32_t terminatingBytes) {
  const int64_t riff = dataBytes + terminatingBytes + 36;
  if (dataBytes >= 0 && riff <= 0xFFFFFFFFll) {
    (void)FillWaveHeader(header, static_cast<int32_t>(static_cast<uint32_t>(dataBytes)), format,
                         terminatingBytes);
    return;
  }
  if (FillWaveHeader(header, -1, format, terminatingBytes) != 0) return;
  auto* p = static_cast<uint8_t*>(header);
  PutLe32(p + 4, 0xFFFFFFFFu);
  PutLe32(p + 40, 0xFFFFFFFFu);
}

}  // namespace ape
