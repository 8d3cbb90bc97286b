// Decodes one whole legacy frame into interleaved PCM: puts the entropy
// reader on the frame's first bit (reading on after the previous frame, or
// from the seek tables), reads the check word and special code, lets the
// prediction core fill the channel arrays, assembles the bytes and verifies
// the frame by CRC or magnitude sum. Buffering blocks and windows belong to
// the front end.
#pragma once

#include <cstdint>
#include <memory>

#include "decoder/container/Conventions.h"
#include "decoder/container/WaveFormat.h"
#include "decoder/legacy/LegacyPredictionCore.h"

namespace ape {

class LegacyFrameReader {
 public:
  LegacyFrameReader() = default;
  ~LegacyFrameReader() { (void)Release(); }
  LegacyFrameReader(const LegacyFrameReader&) = delete;
  LegacyFrameReader& operator=(const LegacyFrameReader&) = delete;

  // Binds the reader to its provider and builds the core. LegacySetupFailed
  // without a provider; otherwise the core's code (Ok on success).
  ErrorCode Initialize(InfoProvider* provider);
  // Decodes frame into output (room for a full frame of blocks). Returns the
  // blocks written, 0 past the last frame, -1 when the frame cannot be
  // decoded or fails its check (output then holds nothing valid).
  int32_t DecodeFrame(uint8_t* output, int32_t frame);
  ErrorCode Release();

  bool Initialized() const { return initialized_; }
  int32_t LastFrame() const { return lastFrame_; }

  // Sum of |c0| + |c1| (stereo) or |x| (mono) over the frame, modulo 2^32.
  static uint32_t MagnitudeSum(const int32_t* x, const int32_t* y, int32_t channels,
                               int32_t blocks);

 private:
  ErrorCode SeekToFrame(int32_t frame);

  bool initialized_ = false;
  int32_t lastFrame_ = -1;
  InfoProvider* provider_ = nullptr;
  std::unique_ptr<LegacyPredictionCore> core_;
  int32_t version_ = 0;
  uint32_t formatFlags_ = 0;
  int32_t channels_ = 0;
  int32_t blocksPerFrame_ = 0;
  int32_t finalFrameBlocks_ = 0;
  int32_t totalFrames_ = 0;
  WAVEFORMATEX waveFormat_{};
};

}  // namespace ape
