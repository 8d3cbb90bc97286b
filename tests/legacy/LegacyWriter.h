// Test side: writes complete old-format APE streams (versions below 3930)
// from channel values, so every legacy stream in our tests is our own. The
// pieces are usable alone for hand-checked fixtures:
//   BitStream        the logical bit stream (most significant bit first) and
//                    its storage order (each 4-byte group counted from the
//                    first frame is stored as a little-endian word);
//   WriteArrayCode   the array code (versions below 3860);
//   WriteRunningCode the running code (3860..3890, escape above 3880);
//   RangeCodeArray   one range-coded array segment (3900..3929);
//   WriteLegacyStream header, seek tables and frames with CRC or
//                    magnitude-sum check words and special codes.
//
// Example: three frames of 16-bit stereo at version 3810, level 2000:
//   LegacyStreamLayout spec;
//   spec.version = 3810;
//   spec.level = 2000;
//   LegacyStream s = WriteLegacyStream(spec, left, right);
//   MemoryStreamIo io(s.bytes);  // s.pcm: the PCM a decoder must produce
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/legacy/LegacyPredictors.h"

namespace ape::test {

class BitStream {
 public:
  // count (0..32) low bits of value, most significant first.
  void Bits(uint32_t value, int count);
  // q zero bits, then a one bit.
  void Unary(uint64_t q);
  void AlignToByte();
  // Whole bytes at a byte boundary.
  void Bytes(const std::vector<uint8_t>& bytes, size_t count);
  uint64_t BitCount() const { return bits_; }
  const std::vector<uint8_t>& Logical() const { return bytes_; }
  // The stored bytes: padded to whole groups of 4, each group reversed.
  std::vector<uint8_t> Stored() const;

 private:
  std::vector<uint8_t> bytes_;
  uint64_t bits_ = 0;
};

// The stored value of a signed value: odd for positive, even for the rest.
uint32_t Unfold(int32_t v);

void WriteArrayCode(BitStream& out, const Values& values);
void WriteRunningCode(BitStream& out, const Values& values, bool escape);
// DecodeRaw mode 1: unary of value >> param, then the param low bits.
void WriteUnaryValue(BitStream& out, uint32_t value, int param);

// One range-coded array as the reader meets it: the skipped first byte, the
// code bytes and the final window. follow is the two bytes that the reader
// meets next after backing up (the next segment's first bytes, or the next
// frame's check word); the segment's last two bytes equal them, so the next
// content is placed over them. Fails the test (ADD_FAILURE) when a value
// cannot be represented by the version's model.
std::vector<uint8_t> RangeCodeArray(const Values& values, int32_t version, uint16_t follow);

// Blocks per frame of an old stream (fixed by version and level).
int32_t LegacyBlocksPerFrame(int32_t version, int32_t level);

struct LegacyStreamLayout {
  int32_t version = 3990;
  int32_t level = 2000;
  int32_t channels = 2;
  int32_t bits = 16;
  int32_t sampleRate = 44100;
  bool crc = true;
  bool peakLevel = false;       // store the optional peak level field
  bool seekElements = false;    // store the optional seek element count
  bool storeWavHeader = false;  // store a 44-byte WAV header (else flag 0x20)
  // Use special codes (silent and pseudo-stereo frames) where they apply:
  // with a CRC above 3820. Without a CRC, all-zero frames are always silent.
  bool specialCodes = true;
  // Per frame, a special code to store as given (with a CRC above 3820);
  // frames beyond the vector use the automatic choice.
  std::vector<int64_t> forcedSpecial;  // -1: automatic
  size_t prefixBytes = 0;              // junk before the magic
  uint32_t seed = 1;                   // level-4000 delay parameters below 3800
};

struct LegacyStream {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> pcm;  // what a decoder must deliver
  int32_t blocksPerFrame = 0;
  int32_t totalFrames = 0;
  int32_t totalBlocks = 0;
  int32_t blockAlign = 0;
  size_t firstFrameOffset = 0;      // in bytes
  std::vector<uint64_t> frameBits;  // frame starts, in bits from frame 0
};

// c1 is ignored for mono. Values are the PCM channel values (signed; for
// 8-bit -128..127).
LegacyStream WriteLegacyStream(const LegacyStreamLayout& spec, const Values& c0, const Values& c1);

// The PCM bytes of channel values as a legacy stream stores them.
std::vector<uint8_t> ExpectedPcm(int32_t version, int32_t channels, int32_t bits, const Values& c0,
                                 const Values& c1, size_t from, size_t count);

}  // namespace ape::test
