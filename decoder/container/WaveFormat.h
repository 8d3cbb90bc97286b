// The RIFF wave format record and the canonical 44-byte WAVE header.
#pragma once

#include <cstdint>

namespace ape {

#pragma pack(push, 1)
struct WAVEFORMATEX {
  uint16_t wFormatTag;
  uint16_t nChannels;
  uint32_t nSamplesPerSec;
  uint32_t nAvgBytesPerSec;
  uint16_t nBlockAlign;
  uint16_t wBitsPerSample;
  uint16_t cbSize;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18);

constexpr int kWaveHeaderBytes = 44;

int32_t FillWaveFormatEx(WAVEFORMATEX* format, int32_t sampleRate, int32_t bitsPerSample,
                         int32_t channels);
// header must have room for 44 bytes.
// The header of PCM of any length: sizes that a WAV header cannot hold are
// marked unknown (0xFFFFFFFF), as WAV writers do for streams of open length.
void FillWaveHeaderFor(void* header, int64_t dataBytes, const WAVEFORMATEX* format,
                       int32_t terminatingBytes);

int32_t FillWaveHeader(void* header, int32_t dataBytes, const WAVEFORMATEX* format,
                       int32_t terminatingBytes);

}  // namespace ape
