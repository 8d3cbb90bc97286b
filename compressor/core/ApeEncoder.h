// Our APE encoder core: interleaved PCM in, a complete APE stream out. The
// stream version is a parameter (layout, predictor family, range model and
// frame ending follow it), so that tests can write streams of every version
// from 3930 on; the compressor library itself writes 3990.
//
// StreamEncoder is the streaming form (any number of AddData calls, length
// unknown until Finish); EncodeToMemory is the whole stream in one call. The
// finished stream goes to an EncodedSink: the frames as they are made, the
// header region (which depends on the frame count) and the trailing bytes at
// the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "decoder/container/Conventions.h"

namespace ape {
class PooledThread;
}

namespace ape::enc {

struct PcmFormat {
  int32_t sampleRate = 44100;
  int32_t bitsPerSample = 16;  // 8 (unsigned, as WAV stores it), 16 or 24
  int32_t channels = 2;        // 1 or 2
};

struct EncodeOptions {
  int32_t version = 3990;      // 3930 and later
  int32_t level = 2000;        // 1000..5000 (5000 from 3950)
  int32_t blocksPerFrame = 0;  // 0: the default for version and level
  // Stored WAV header; empty: none is stored and the header flag that builds
  // one on demand is set.
  std::vector<uint8_t> wavHeader;
  std::vector<uint8_t> wavTerminating;  // appended after the frames
  // Frames encoded side by side: 0 picks the processor count (at most 8),
  // 1 keeps to the calling thread. The stream is the same either way.
  int32_t threads = 0;
};

// Where a stream goes. Frame bytes arrive in stream order; Complete gives the
// bytes that precede the frames and those that follow them.
class EncodedSink {
 public:
  virtual ~EncodedSink() = default;
  virtual ErrorCode WriteFrames(const uint8_t* data, size_t bytes) = 0;
  virtual ErrorCode Complete(const uint8_t* head, size_t headBytes, const uint8_t* tail,
                             size_t tailBytes) = 0;
};

// Collects the whole stream in memory.
class MemorySink : public EncodedSink {
 public:
  ErrorCode WriteFrames(const uint8_t* data, size_t bytes) override;
  ErrorCode Complete(const uint8_t* head, size_t headBytes, const uint8_t* tail,
                     size_t tailBytes) override;
  // The finished stream (valid after Complete).
  std::vector<uint8_t>& Bytes() { return frames_; }

 private:
  std::vector<uint8_t> frames_;
};

class FrameEncoder;

class StreamEncoder {
 public:
  // Checks the format (8/16/24 bits, 1 or 2 channels, a positive rate) and
  // the options. errorOut: Ok, InvalidParameter, UnsupportedFormat,
  // UnsupportedLevel or OutOfMemory. The sink is borrowed; options.
  // wavTerminating is not used here (Finish takes the trailing bytes).
  static std::unique_ptr<StreamEncoder> Create(const PcmFormat& format,
                                               const EncodeOptions& options, EncodedSink* sink,
                                               ErrorCode* errorOut);
  ~StreamEncoder();
  StreamEncoder(const StreamEncoder&) = delete;
  StreamEncoder& operator=(const StreamEncoder&) = delete;

  // Any number of bytes; a partial block waits for the rest. Fails with
  // InvalidInput once the stream would hold 2^31 blocks or more (the header
  // counts them in 32 bits), with the sink's error when a write fails; after
  // a failure every later call fails the same way.
  ErrorCode AddData(const uint8_t* data, size_t bytes);
  // Encodes what is left, then hands the header region and the trailing
  // bytes to the sink. The first wavTerminatingBytes of the trailing bytes
  // are recorded as the WAV terminating data (what follows them, a tag for
  // instance, is only appended). A partial block left over is not encoded and
  // makes Finish return InvalidInput after completing the stream.
  ErrorCode Finish(const uint8_t* trailing, size_t trailingBytes, size_t wavTerminatingBytes);

  // The bytes in front of the first frame for a given frame count.
  static size_t HeadBytes(int32_t version, int32_t frames, size_t wavHeaderBytes);
  int32_t BlocksPerFrame() const;
  int64_t TotalBlocks() const { return totalBlocks_; }
  int32_t TotalFrames() const { return static_cast<int32_t>(frameStarts_.size()); }

 private:
  // One frame on its way: gathered PCM, its encoder, its bytes.
  struct Slot {
    std::unique_ptr<FrameEncoder> encoder;
    std::vector<uint8_t> pcm;
    std::vector<uint8_t> bytes;  // reading order
    ErrorCode result = ErrorCode::Ok;
  };

  StreamEncoder();
  // Encodes slots 0..count-1 (each on its own thread but the first) and
  // appends them in order.
  ErrorCode EncodeSlots(size_t count);
  ErrorCode AppendLogical(const std::vector<uint8_t>& bytes);
  std::vector<uint8_t> BuildHead(uint32_t firstFrame, uint64_t frameDataBytes,
                                 uint32_t wavTerminatingBytes) const;

  struct Settings;
  std::unique_ptr<Settings> settings_;
  EncodedSink* sink_ = nullptr;
  ErrorCode failure_ = ErrorCode::Ok;
  bool finished_ = false;

  std::vector<Slot> slots_;
  std::vector<PooledThread> workers_;  // a batch's threads; room for all made once
  size_t filled_ = 0;             // slots holding a whole frame; the next one is being gathered
  std::vector<uint8_t> swapped_;  // frame bytes in stored order
  uint8_t group_[4] = {};         // reading-order bytes of an unfinished 4-byte group
  int32_t groupFill_ = 0;
  uint64_t logicalBytes_ = 0;          // frame bytes so far, reading order
  uint64_t storedBytes_ = 0;           // frame bytes handed to the sink
  std::vector<uint64_t> frameStarts_;  // logical offset of each frame from the first
  int64_t totalBlocks_ = 0;
  int64_t acceptedBytes_ = 0;  // PCM bytes taken by AddData
  int32_t finalFrameBlocks_ = 0;
};

// Encodes pcm (a whole number of blocks) into out. The whole stream in one call.
ErrorCode EncodeToMemory(const PcmFormat& format, const uint8_t* pcm, size_t bytes,
                         const EncodeOptions& options, std::vector<uint8_t>* out);

}  // namespace ape::enc
