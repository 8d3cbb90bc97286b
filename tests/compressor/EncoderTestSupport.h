// Shared helpers of the compressor tests: PCM makers for the signals that
// stress an encoder (noise, tones, full-scale squares, silence, identical
// channels) and a decode of a whole stream through our decoder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "compressor/core/ApeEncoder.h"
#include "decoder/container/Conventions.h"
#include "decoder/container/SourceFacts.h"

namespace ape::enc::test {

enum class Signal { Mixed, Noise, Silence, SameChannels, Square, Extremes };

std::string SignalName(Signal s);

// blocks of interleaved PCM as WAV stores it (8-bit unsigned).
std::vector<uint8_t> MakePcm(const PcmFormat& format, int32_t blocks, Signal signal, uint32_t seed);

struct Decoded {
  ErrorCode openError = ErrorCode::Ok;  // source or decoder construction
  ErrorCode dataError = ErrorCode::Ok;  // first non-Ok GetData result
  std::vector<uint8_t> pcm;
  SourceFacts facts;               // a copy of the scalar facts and tables
  std::vector<uint8_t> wavHeader;  // as the source answers it (stored or built)
  std::vector<uint8_t> wavTerminating;
};

// Decodes every block of the stream through the source and the decoder factory.
Decoded DecodeAll(const std::vector<uint8_t>& stream);

// Seeks to each of the blocks and checks that the next `run` blocks match pcm;
// answers the first block that does not (or -1).
int32_t FirstBadSeek(const std::vector<uint8_t>& stream, const std::vector<uint8_t>& pcm,
                     const std::vector<int32_t>& blocks, int32_t run);

// A 32-bit little-endian value of the stream.
uint32_t Le32(const std::vector<uint8_t>& bytes, size_t offset);

}  // namespace ape::enc::test
