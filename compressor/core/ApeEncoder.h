// Our APE encoder core: interleaved PCM in, a complete APE stream out. The
// stream version is a parameter (layout, predictor family, range model and
// frame ending follow it), so that tests can write streams of every version
// from 3930 on; the compressor library itself writes 3990.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "decoder/container/Conventions.h"

namespace ape::enc {

struct PcmFormat {
  int32_t sampleRate = 44100;
  int32_t bitsPerSample = 16;  // 8 (unsigned, as WAV stores it), 16 or 24
  int32_t channels = 2;        // 1 or 2
};

struct EncodeOptions {
  int32_t version = 3990;       // 3930 and later
  int32_t level = 2000;         // 1000..5000 (5000 from 3950)
  int32_t blocksPerFrame = 0;   // 0: the default for version and level
  // Stored WAV header; empty: none is stored and the header flag that builds
  // one on demand is set.
  std::vector<uint8_t> wavHeader;
  std::vector<uint8_t> wavTerminating;  // appended after the frames
};

// Encodes pcm (a whole number of blocks) into out. The whole stream in one call.
ErrorCode EncodeToMemory(const PcmFormat& format, const uint8_t* pcm, size_t bytes,
                         const EncodeOptions& options, std::vector<uint8_t>* out);

}  // namespace ape::enc
