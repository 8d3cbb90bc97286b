// What the stream version and compression level decide for the encoder: the
// header layout, the predictor family, the range model, the frame ending and
// the blocks per frame. Everything version-dependent is looked up here once,
// so the per-sample code only tests plain flags.
#pragma once

#include <cstdint>

#include "decoder/container/Conventions.h"

namespace ape::enc {

constexpr int32_t kOldestVersion = 3930;
constexpr int32_t kNewestVersion = 3990;
// Largest frame we agree to write; keeps the decoder's ring buffer and our
// own per-frame scratch bounded.
constexpr int32_t kMaxBlocksPerFrame = 1 << 22;

struct EncoderTraits {
  int32_t version = 0;
  int32_t level = 0;
  bool currentLayout = false;    // descriptor + header (3980 on); else the 32-byte header
  bool predictor3950 = false;    // cross-channel stage predictor, Y coded before X
  bool model3990 = false;        // step-divided values; else the k-bit model
  bool endFrameBacksUp = false;  // the reader steps back 16 bits after each frame
  bool splitWideBits = false;    // bit counts above 16 coded as 16 + rest
  bool magnitudeSteps = false;   // filter adaptation by output magnitude (3980 on)
  int32_t blocksPerFrame = 0;
};

// Blocks per frame the format fixes for the older layout, or our default for
// the current one: 73728 for the fast levels, 294912 from level 4000, whose
// long filters need many samples per frame to pay for their restart.
int32_t DefaultBlocksPerFrame(int32_t version, int32_t level);

// Checks version (3930..3990), level (1000..5000 in steps of 1000, 5000 from
// 3950) and blocksPerFrame (0: default; the older layout stores none, so
// there it must be 0 or the fixed value).
ErrorCode MakeTraits(int32_t version, int32_t level, int32_t blocksPerFrame, EncoderTraits* out);

}  // namespace ape::enc
