// What the tests of apehost's reading commands (info, decode, verify) share
// beyond HostTestSupport.h: APE files from our own encoder (damaged on
// purpose where asked).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "compressor/core/ApeEncoder.h"
#include "tests/host/HostTestSupport.h"

namespace apehost::test {

// Music-like PCM and its APE stream. Small frames keep streams short while
// still spanning several frames (and several runs of the thread pool).
struct Clip {
  ape::enc::PcmFormat format;
  std::vector<uint8_t> pcm;
  std::vector<uint8_t> ape;
  int32_t blocksPerFrame = 0;
  int32_t Blocks() const {
    return static_cast<int32_t>(pcm.size() / static_cast<size_t>(BlockAlign()));
  }
  int32_t BlockAlign() const { return format.channels * (format.bitsPerSample / 8); }
  // PCM of blocks [first, last).
  std::vector<uint8_t> Slice(int64_t first, int64_t last) const;
};
Clip MakeClip(const ape::enc::PcmFormat& format, int32_t blocks, int32_t level = 2000,
              int32_t blocksPerFrame = 8192, uint32_t seed = 1);

// Flips bytes in the middle of frame's data, so its check fails.
void DamageFrame(std::vector<uint8_t>* ape, int32_t frame);

}  // namespace apehost::test
