// One frame: interleaved PCM in, the frame's bytes in reading order out (the
// checksum word, the special-codes word when needed, the range-coded body).
// Owns its per-frame scratch, so frames can be encoded by several of these
// side by side; only where a frame lands in the stream depends on the
// frames before it, and that is the stream writer's business.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "compressor/core/ChannelEncoder.h"
#include "compressor/core/EncoderTraits.h"
#include "compressor/core/RangeEncoder.h"
#include "decoder/container/Conventions.h"

namespace ape::enc {

struct PcmFormat;

// Frame flags as the decoder reads them.
struct SpecialCode {
  static constexpr uint32_t FirstSilent = 0x1;
  static constexpr uint32_t SecondSilent = 0x2;
  static constexpr uint32_t PseudoStereo = 0x4;
};

class FrameEncoder {
 public:
  // maxBlocks: the most blocks one frame will hold. Null on failure (errorOut
  // tells why).
  static std::unique_ptr<FrameEncoder> Create(const PcmFormat& format, const EncoderTraits& traits,
                                              int32_t maxBlocks, ErrorCode* errorOut);

  // Appends the frame's bytes to out. blocks: 1..maxBlocks.
  ErrorCode Encode(const uint8_t* pcm, int32_t blocks, std::vector<uint8_t>* out);

 private:
  FrameEncoder() = default;
  // The frame's channel values (X, and Y for stereo); tells which channels
  // are all zero.
  void Split(const uint8_t* pcm, int32_t blocks, bool* zeroX, bool* zeroY);
  // Room for frames of blocks in x_ and y_; false when memory runs out.
  bool Reserve(int32_t blocks);

  // Blocks that go through every stage, the range coder included, at a
  // time: their values stay in the nearest cache from stage to stage.
  static constexpr int32_t kChunk = 4096;

  EncoderTraits traits_;
  int32_t channels_ = 0;
  int32_t bytesPerSample_ = 0;
  int32_t maxBlocks_ = 0;
  int32_t capacity_ = 0;  // blocks x_ and y_ hold
  ResidualCoder coder_{true, true};
  std::unique_ptr<ChannelEncoder> channelX_, channelY_;
  std::unique_ptr<int32_t[]> x_, y_;                  // capacity_ each
  std::unique_ptr<int32_t[]> residualX_, residualY_;  // kChunk each
};

}  // namespace ape::enc
