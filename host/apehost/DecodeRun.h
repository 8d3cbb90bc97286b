// Decoding a resolved input on the decoder library with a pool of threads
// (ParallelDecoder, one ApeSource per worker), and the bookkeeping of damaged
// frames that every reading command reports the same way. What becomes of
// the PCM is the caller's; the framework's road is DecodeCommand's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "host/apehost/DecodeInput.h"

namespace apehost {

// The damaged frames met while blocks [first, last) of a file were decoded:
// each frame once, in the order met, and only frames holding some of those
// blocks (decoders may look a frame ahead).
class DamagedFrames {
 public:
  DamagedFrames(const ResolvedInput& input, int32_t first, int32_t last);
  // True when frame is new and lies in the range.
  bool Add(int32_t frame);
  const std::vector<int32_t>& Frames() const { return frames_; }

 private:
  int64_t blocksPerFrame_;
  int32_t first_;
  int32_t last_;
  std::set<int32_t> seen_;
  std::vector<int32_t> frames_;
};

// "12 at 0:20.061": the frame and the time of its first block in the file.
std::string DescribeFrame(const ResolvedInput& input, int32_t frame);

struct DecodeCallbacks {
  // The PCM, in order; null discards it. False stops decoding with the error.
  std::function<bool(const uint8_t* pcm, size_t bytes, std::string* error)> pcm;
  // Each damaged frame once, as it is met.
  std::function<void(int32_t frame)> damaged;
  // Damage that the input format flagged without naming its frames: blocks
  // [first, last) of the file hold it.
  std::function<void(int64_t first, int64_t last)> damagedStretch;
  std::function<void(int64_t blocks)> progress;
};

// Decodes blocks [input.first + from, input.first + to) of the input's file
// with threads workers. False with error set when decoding failed (damaged
// frames are no failure: they come out as silence and are reported).
bool DecodeWithThreads(const ResolvedInput& input, int32_t from, int32_t to, int threads,
                       const DecodeCallbacks& callbacks, DamagedFrames* damaged,
                       std::string* error);

// An APE file cut short: the frames from firstFrame on have data past the
// end of the file (the first of them cut in two), so they decode as silence.
struct Truncation {
  int32_t firstFrame = -1;  // -1: the file is whole
  int64_t firstBlock = 0;
  int64_t totalBlocks = 0;
  bool Cut() const { return firstFrame >= 0; }
  // True when frame lies in the missing part.
  bool Covers(int32_t frame) const { return Cut() && frame >= firstFrame; }
};
// What the header and the seek table say against the file's size.
Truncation FindTruncation(const std::string& apePath);
// "a.ape is truncated: the last 1:23.450 of audio are missing and were
// written as silence" (without "and were ..." when nothing was written), for
// blocks [first, last) of the file; empty when none of them is missing.
std::string DescribeTruncation(const std::string& apePath, const Truncation& cut, int32_t rate,
                               int64_t first, int64_t last, bool written = true);

// The size of the file at path; -1 when it cannot be read.
int64_t FileSizeOf(const std::string& path);

// A file cut short while it is read: what was decoded is no decode of the
// file, and the frames lost to the cut are one truncation, told once after
// the run, not frame by frame. Shared by the threads reading the file.
class CutWatch {
 public:
  // The size to measure against: taken once the file is open.
  explicit CutWatch(std::string path);
  // True once the file was seen shorter than at the start: asked as frames
  // go wrong.
  bool Cut();
  // After the run: true when the cut cost it something (Cut() said so while
  // frames went wrong, or the run failed and the file is cut now). A cut
  // that only took bytes already read costs nothing.
  bool Spoiled(bool failed);
  // "a.ape is truncated: the last 1:23.450 of audio are missing (it was cut
  // short while it was read: 1000 of 3000 bytes are left)", for blocks
  // [first, last) of the file.
  std::string Describe(int32_t rate, int64_t first, int64_t last) const;

 private:
  std::string path_;
  int64_t size_;
  std::atomic<bool> cut_{false};
};

}  // namespace apehost
