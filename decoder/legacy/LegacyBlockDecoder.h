// The decoder front end of stream versions 3920 and below: whole frames are
// decoded by the LegacyFrameReader into a linear buffer and handed out from a
// window of blocks; a seek decodes the target's frame and drops the blocks
// before the target. A frame that fails to decode or fails its check is
// delivered as silence of its block count and reported as FrameCorrupt, so
// playback goes on. Header facts come from the ApeSource it owns.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "decoder/container/ApeSource.h"
#include "decoder/container/BlockDecoder.h"
#include "decoder/container/DecoderWindow.h"
#include "decoder/container/WaveFormat.h"
#include "decoder/legacy/LegacyFrameReader.h"

namespace ape {

class LegacyBlockDecoder final : public BlockDecoder {
 public:
  // Takes ownership of source at once (also when construction fails).
  // Delivers blocks startBlock to finishBlock - 1 of the stream; negative
  // values mean the stream's start and end. errorOut: Ok; Failed for a
  // version above 3920 or no source; UnsupportedFormat or UnsupportedLevel
  // for a stream this decoder cannot decode (versions 3891 to 3899 among
  // them, whose arrays no reader decodes).
  LegacyBlockDecoder(ErrorCode* errorOut, ApeSource* source, int32_t startBlock,
                     int32_t finishBlock);
  ~LegacyBlockDecoder() override;
  LegacyBlockDecoder(const LegacyBlockDecoder&) = delete;
  LegacyBlockDecoder& operator=(const LegacyBlockDecoder&) = delete;

  // Ok, or FrameCorrupt when blocks of a damaged frame were delivered as
  // silence during this call (every block is still counted), or an initialisation failure.
  ErrorCode GetData(void* buffer, int32_t blocks, int32_t* retrieved) override;
  // Failed when the target's frame is damaged; the position is still set and
  // the frame's rest follows as silence.
  ErrorCode Seek(int32_t block) override;
  intptr_t GetInfo(InfoKey key, intptr_t argument1 = 0, intptr_t argument2 = 0) override;
  std::vector<int32_t> TakeCorruptFrames() override;

  // Ok when the stream described by source can be decoded by this front end.
  static ErrorCode CheckStream(InfoProvider& source);

 private:
  // position: then also at the window's start (a Seek positions by itself).
  ErrorCode Initialize(bool position);
  // Positions at block (window-relative); damaged tells whether the target's
  // frame had to be replaced by silence.
  ErrorCode Position(int32_t block, bool* damaged);
  // Decodes frame at output; a damaged frame becomes silence. Returns the
  // blocks written (0 past the end).
  int32_t DecodeInto(uint8_t* output, int32_t frame, bool* damaged);
  int32_t FrameBlocks(int32_t frame) const;

  int32_t version_ = 0;
  int32_t sampleRate_ = 0;
  int32_t blockAlign_ = 0;
  int32_t blocksPerFrame_ = 0;
  int32_t finalFrameBlocks_ = 0;
  int32_t totalFrames_ = 0;
  int32_t totalBlocks_ = 0;
  uint8_t silence_ = 0;
  WAVEFORMATEX waveFormat_{};

  std::unique_ptr<uint8_t[]> frameBuffer_;
  int32_t bufferBytes_ = 0;    // allocated
  int32_t bufferStart_ = 0;    // first byte not yet handed out
  int32_t bytesBuffered_ = 0;  // bytes from bufferStart_ on
  int32_t nextFrame_ = 0;
  // The frame that decoded cleanly into the front of the buffer, still
  // whole there (-1: none), and its blocks: a seek into it takes them from
  // there instead of decoding it again (a legacy frame is long, and is
  // decoded whole for any block in it).
  int32_t wholeFrame_ = -1;
  int32_t wholeBlocks_ = 0;
  int32_t startBlock_ = 0;
  int32_t finishBlock_ = 0;
  int32_t currentBlock_ = 0;
  bool isWindow_ = false;
  bool initialized_ = false;
  ErrorCode setupError_ = ErrorCode::Ok;  // sticky failure of construction or Initialize
  bool bufferDamaged_ = false;            // the buffered blocks stand in for a damaged frame
  LegacyFrameReader frameReader_;
  std::unique_ptr<ApeSource> source_;
  DamagedFrames corruptFrames_;
};

}  // namespace ape
