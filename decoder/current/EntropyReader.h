// The reader of coded frame data: an input buffer of 32-bit little-endian
// words consumed from the most significant bit down, raw bit reads and
// repositioning, shared by the range decoder and the legacy bit reader.
//
// Safety beyond the stream format: every fetch from the buffer is bounded.
// Reads past the end of the buffered data yield zero bits and set the sticky
// damage flag, which the frame decoders check once per frame beside the
// frame checksum.
#pragma once

#include <cstdint>
#include <memory>

#include "decoder/container/Conventions.h"
#include "decoder/container/StreamIo.h"

namespace ape {

struct ResidualState {
  int32_t k = 10;
  uint32_t runningSum = 16384;
};

class EntropyReader {
 public:
  virtual ~EntropyReader();

  [[nodiscard]] virtual ErrorCode Refill();
  // filePosition -1: read on from where the stream stands.
  [[nodiscard]] virtual ErrorCode Reposition(int64_t filePosition, uint32_t bitIndex);
  virtual void DecodeArray(int32_t* values, int32_t count, int32_t frameBytes);
  virtual uint32_t DecodeRaw(int32_t mode, int32_t param);
  virtual void AlignToByte();
  virtual int32_t DecodeResidual(ResidualState& state);
  virtual void ResetResidualState(ResidualState& state);
  virtual void BeginFrame();
  virtual void EndFrame();
  [[nodiscard]] virtual ErrorCode Attach(StreamIo* io, int32_t bufferBytes, int32_t version);
  virtual uint32_t ReadBits(int32_t count);

  // Sticky damage flag: set when decoding would have read outside the buffer,
  // met a shift of 32 or more, a zero divisor, or another impossible value.
  bool Damaged() const { return damaged_; }
  void ClearDamage() { damaged_ = false; }
  void MarkDamaged() { damaged_ = true; }

  // Whether the next bit is the one Reposition (filePosition, bitIndex) would
  // give, with the 4-byte groups counted from the same place: a frame read
  // on from the one before may then go on without a reposition.
  bool IsAt(int64_t filePosition, uint32_t bitIndex) const {
    return bufferStart_ >= 0 && filePosition >= 0 && (bufferStart_ - filePosition) % 4 == 0 &&
           bufferStart_ * 8 + bitIndex_ == filePosition * 8 + bitIndex;
  }

  int32_t BufferWords() const { return bufferWords_; }
  uint32_t BufferBits() const { return bufferBits_; }
  uint32_t BitIndex() const { return bitIndex_; }
  int32_t Version() const { return version_; }

 protected:
  // Byte at a bit index that is a multiple of 8 (bytes 3, 2, 1, 0 of each
  // stream word in turn); zero and damage when outside the buffer.
  uint32_t ByteAt(uint32_t bitIndex) {
    if (static_cast<uint64_t>(bitIndex) + 8 > bufferBits_) {
      damaged_ = true;
      return 0;
    }
    return (buffer_[bitIndex >> 5] >> (24 - (bitIndex & 31))) & 0xFFu;
  }
  // Single bit at bitIndex; zero and damage when outside the buffer.
  uint32_t BitAt(uint32_t bitIndex) {
    if (bitIndex >= bufferBits_) {
      damaged_ = true;
      return 0;
    }
    return (buffer_[bitIndex >> 5] >> (31 - (bitIndex & 31))) & 1u;
  }

  int32_t bufferWords_ = 0;
  int32_t bufferBytes_ = 0;
  uint32_t bufferBits_ = 0;
  int32_t version_ = 0;
  StreamIo* io_ = nullptr;
  uint32_t bitIndex_ = 0;
  int64_t bufferStart_ = -1;  // file offset of the buffer's first byte; -1 unknown
  std::unique_ptr<uint32_t[]> buffer_;
  bool damaged_ = false;
};

// Version 3900 and later: a RangeReader with a 16384-byte buffer; older: a
// LegacyBitReader. Returns null when memory runs out or the reader's buffer
// could not be set up (errorOut then tells why, when given).
std::unique_ptr<EntropyReader> CreateEntropyReader(InfoProvider* infoSource, int32_t version,
                                                   ErrorCode* errorOut = nullptr);

}  // namespace ape
