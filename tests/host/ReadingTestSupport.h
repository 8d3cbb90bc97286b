// What the tests of apehost's reading commands (info, decode, verify) share:
// running the built program as a user would, APE files from our own encoder
// (damaged on purpose where asked), and reading results back through
// FFmpeg's own WAV and FLAC demuxers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "compressor/core/ApeEncoder.h"
#include "host/apehost/PcmIo.h"

namespace apehost::test {

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// The apehost of this build ($APE_BUILD_DIR/host/apehost/apehost).
std::string ApehostPath();
// Runs apehost with these arguments (no shell), standard input empty.
Outcome RunApehost(const std::vector<std::string>& arguments);
// Runs a shell command line; for pipes and pseudo-terminals.
Outcome RunShell(const std::string& command);
std::string ShellQuote(const std::string& text);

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

// A PCM file read back by FFmpeg; empty spec (rate 0) on failure.
struct ReadBack {
  PcmSpec spec;
  std::vector<uint8_t> pcm;
  std::string error;
};
ReadBack ReadPcmFile(const std::string& path);

std::vector<uint8_t> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

}  // namespace apehost::test
