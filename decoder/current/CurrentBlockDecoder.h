// The decoder front end of stream versions 3930 and later: whole frames are
// decoded block by block into a ring buffer (range decoder, predictors,
// sample assembly with the frame CRC), checked at their end and replaced by
// silence when damaged, and handed out from a window of blocks. The header
// facts come from the ApeSource it owns; the bit level, prediction and PCM
// layout belong to RangeReader, the predictors and SampleAssembler. Given
// helper threads (the thread pool's opt-in), it has FrameSplitter spread long
// stretches of a frame over them; otherwise it never starts a thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "decoder/base/FormatRules.h"
#include "decoder/container/ApeSource.h"
#include "decoder/container/BlockDecoder.h"
#include "decoder/container/DecoderWindow.h"
#include "decoder/container/WaveFormat.h"
#include "decoder/current/EntropyReader.h"
#include "decoder/current/FrameSplitter.h"
#include "decoder/current/PredictionPipeline.h"
#include "decoder/current/Predictor.h"
#include "decoder/current/RangeReader.h"
#include "decoder/current/RingBuffer.h"
#include "decoder/current/SampleAssembler.h"
#include "decoder/current/SplitRuns.h"

namespace ape {

class CurrentBlockDecoder final : public BlockDecoder {
 public:
  // Takes ownership of source at once (also when construction fails).
  // Delivers blocks startBlock to finishBlock - 1 of the stream; negative
  // values mean the stream's start and end. errorOut: Ok; Failed for a
  // version below 3930 or no source; UnsupportedFormat or UnsupportedLevel
  // for a stream this decoder cannot decode safely.
  CurrentBlockDecoder(ErrorCode* errorOut, ApeSource* source, int32_t startBlock,
                      int32_t finishBlock);
  ~CurrentBlockDecoder() override;
  CurrentBlockDecoder(const CurrentBlockDecoder&) = delete;
  CurrentBlockDecoder& operator=(const CurrentBlockDecoder&) = delete;

  ErrorCode GetData(void* buffer, int32_t blocks, int32_t* retrieved) override;
  ErrorCode Seek(int32_t block) override;
  intptr_t GetInfo(InfoKey key, intptr_t argument1 = 0, intptr_t argument2 = 0) override;
  std::vector<int32_t> TakeCorruptFrames() override;
  // Frames are then decoded by up to count more threads, which the decoder
  // starts when it first needs them; the blocks are the same. Unlike the
  // other operations, it may be called from another thread while the
  // decoder decodes (the change takes effect within a few thousand blocks).
  void SetHelperThreads(int count) override;

  // Ok when the stream described by source can be decoded by this front end.
  static ErrorCode CheckStream(InfoProvider& source);

 private:
  enum class BlockMode { Silent, PseudoStereo, Stereo3950, Stereo3930, Mono };

  // position: then also at the window's start (a Seek positions by itself).
  ErrorCode Initialize(bool position);
  // Where the seek table puts the frame, as Reposition arguments; false
  // when it places the frame nowhere.
  bool FrameStart(int32_t frame, int64_t* position, uint32_t* bitIndex) const;
  ErrorCode SeekToFrame(int32_t frame);
  void StartFrame();
  void DecodeBlocks(int32_t n);
  // DecodeBlocks on the helper threads; false when the stretch is not split.
  bool DecodeSplit(int32_t n, int32_t* processed, int32_t* emitted);
  // The split stretch's sink: assembles finished blocks.
  static int32_t EmitSplit(void* self, const int32_t* x, const int32_t* y, int32_t n);
  // Up to kChunkBlocks blocks: residuals and prediction, then assembly.
  // Returns the blocks written (fewer on a 16-bit stereo sample out of range).
  int32_t DecodeChunk(int32_t n);
  void WritePlaceholders(int32_t n);
  void FinishFrame();
  // Decodes frames into the ring until `wanted` blocks are ready or it is full.
  void FillFrameBuffer(int32_t wanted);
  // Where the next decoded bytes go: the caller's buffer during a direct
  // frame, else the ring.
  uint8_t* WriteTarget();
  void CommitTarget(int32_t bytes);
  // GetData's loop; a null buffer discards the blocks.
  ErrorCode Deliver(uint8_t* buffer, int32_t blocks, int32_t* retrieved);
  int32_t FrameBlocks(int32_t frame) const;

  // From the source, fixed after construction.
  int32_t version_ = 0;
  int32_t level_ = 0;
  int32_t channels_ = 0;
  int32_t bitsPerSample_ = 0;
  int32_t sampleRate_ = 0;
  int32_t blockAlign_ = 0;
  int32_t blocksPerFrame_ = 0;
  int32_t finalFrameBlocks_ = 0;
  int32_t totalFrames_ = 0;
  int32_t totalBlocks_ = 0;
  WAVEFORMATEX waveFormat_{};

  int32_t currentFrame_ = 0;
  int32_t startBlock_ = 0;
  int32_t finishBlock_ = 0;
  int32_t currentBlock_ = 0;
  bool isWindow_ = false;
  bool initialized_ = false;
  ErrorCode setupError_ = ErrorCode::Ok;  // sticky failure of Initialize
  SampleAssembler assembler_;
  uint32_t crc_ = 0;
  uint32_t storedCrc_ = 0;
  uint32_t specialCodes_ = 0;
  BlockMode mode_ = BlockMode::Mono;
  std::unique_ptr<ApeSource> source_;
  std::unique_ptr<EntropyReader> entropy_;
  RangeReader* range_ = nullptr;  // entropy_, by its concrete type
  ResidualState stateX_;
  ResidualState stateY_;
  std::unique_ptr<ChannelPredictor> predictorX_;
  std::unique_ptr<ChannelPredictor> predictorY_;  // stereo only
  PredictionRuns runs_{};                         // for predictorX_ and predictorY_
  int32_t lastX_ = 0;
  bool frameError_ = false;
  bool unplaced_ = false;      // the seek table could not place the frame to read next
  int32_t frameBytes_ = 0;     // bytes this frame has written so far
  uint8_t* direct_ = nullptr;  // the frame's start in the caller's buffer, when decoding there
  int32_t blocksDecoded_ = 0;
  int32_t blocksReady_ = 0;
  RingBuffer frameBuffer_;
  // A chunk's channel values between prediction and assembly.
  static constexpr int32_t kChunkBlocks = 256;
  struct Chunk {
    int32_t x[kChunkBlocks], y[kChunkBlocks];
  };
  std::unique_ptr<Chunk> chunk_;
  std::atomic<int> helpers_{0};
  int splitDeclined_ = 0;  // the helper count for which no split was worth it
  SplitRuns splitRuns_{};  // chosen when first needed
  std::unique_ptr<FrameSplitter> splitter_;
  DamagedFrames corruptFrames_;  // handed out, not yet taken by the caller
  // Frames are decoded ahead of delivery, so a corrupt frame is reported
  // (code and index) by the GetData that hands out its blocks: blocks made
  // ready and blocks taken since the last seek, and the ready blocks of each
  // corrupt frame.
  struct CorruptRange {
    int64_t begin, end;
    int32_t frame;
    bool reported;
  };
  std::deque<CorruptRange> corruptRanges_;
  int64_t readyTotal_ = 0;
  int64_t takenTotal_ = 0;
};

}  // namespace ape
