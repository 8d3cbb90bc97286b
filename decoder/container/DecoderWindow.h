// The info keys every decoder answers from its block window the same way,
// whichever front end decodes the frames: position and length of the window
// (2000..2005) and, for a window other than the whole stream, the WAV header
// and terminating data of the slice (1011, 1012, 1024, 1025).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "decoder/container/Conventions.h"
#include "decoder/container/WaveFormat.h"

namespace ape {

struct DecoderWindow {
  int32_t startBlock = 0;
  int32_t finishBlock = 0;
  bool isWindow = false;
  int32_t sampleRate = 0;
  int32_t blockAlign = 0;
  int32_t blocksPerFrame = 0;
  int32_t totalFrames = 0;
  const WAVEFORMATEX* waveFormat = nullptr;
};

// The blocks [start, finish) a decoder delivers, from its constructor's
// arguments: negative values mean the stream's start and end, both are kept
// inside the stream, and a window that ends before it starts is empty.
struct BlockRange {
  int32_t start = 0;
  int32_t finish = 0;
  bool isWindow = false;  // anything but the whole stream
};
BlockRange ClampWindow(int32_t start, int32_t finish, int32_t totalBlocks);

// The stream block that Seek(block) lands on: block counts from the window's
// start, and the target stays inside the window (its start when empty).
int64_t SeekTarget(const BlockRange& window, int32_t block);

// Damaged frames met and not yet taken by the caller, oldest first; a bounded
// list, since it only informs (the silence is in place either way).
class DamagedFrames {
 public:
  void Note(int32_t frame) noexcept;
  std::vector<int32_t> Take() noexcept;

 private:
  static constexpr size_t kMaxFrames = 4096;
  std::vector<int32_t> frames_;
};

// True with *answer set when key is one of the window's keys; false for every
// other key, which the decoder passes to its source. currentFrame is the frame
// the decoder continues with.
bool AnswerWindowInfo(const DecoderWindow& window, InfoProvider& source, int32_t currentBlock,
                      int32_t currentFrame, InfoKey key, intptr_t argument1, intptr_t argument2,
                      intptr_t* answer);

// Millisecond and similar figures computed in floating point, truncated toward
// zero and kept inside 32 bits.
int32_t SaturateToInt32(double value);

}  // namespace ape
