// The facts of one APE stream up to its first frame, as the header analysis
// finds them, and the stored records they come from.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace ape {

// Format flag bits of the header.
struct FormatFlag {
  static constexpr uint32_t EightBit = 0x1;
  static constexpr uint32_t Crc = 0x2;
  static constexpr uint32_t HasPeakLevel = 0x4;
  static constexpr uint32_t TwentyFourBit = 0x8;
  static constexpr uint32_t HasSeekElements = 0x10;
  static constexpr uint32_t CreateWavHeader = 0x20;
};

// The current layout's descriptor (52 bytes as stored, little-endian).
struct ApeDescriptor {
  char magic[4];
  uint16_t version;
  uint16_t reserved;
  uint32_t descriptorBytes;
  uint32_t headerBytes;
  uint32_t seekTableBytes;
  uint32_t wavHeaderBytes;
  uint32_t frameDataBytes;      // low 32 bits of the frame data length
  uint32_t frameDataBytesHigh;  // high 32 bits
  uint32_t wavTerminatingBytes;
  uint8_t reserved2[16];
};
static_assert(sizeof(ApeDescriptor) == 52);

// The current layout's header (24 bytes as read).
struct ApeHeader {
  uint16_t compressionLevel;
  uint16_t formatFlags;
  uint32_t blocksPerFrame;
  uint32_t finalFrameBlocks;
  uint32_t totalFrames;
  uint16_t bitsPerSample;
  uint16_t channels;
  uint32_t sampleRate;
};
static_assert(sizeof(ApeHeader) == 24);

// The legacy layout's fixed header (32 bytes).
struct LegacyHeader {
  char magic[4];
  uint16_t version;
  uint16_t compressionLevel;
  uint16_t formatFlags;
  uint16_t channels;
  uint32_t sampleRate;
  uint32_t wavHeaderBytes;
  uint32_t wavTerminatingBytes;
  uint32_t totalFrames;
  uint32_t finalFrameBlocks;
};
static_assert(sizeof(LegacyHeader) == 32);

struct SourceFacts {
  uint32_t fileVersion = 0;
  uint32_t compressionLevel = 0;
  uint32_t formatFlags = 0;
  int32_t totalFrames = 0;
  uint32_t blocksPerFrame = 0;
  uint32_t finalFrameBlocks = 0;
  int32_t channels = 0;
  int32_t sampleRate = 0;
  int32_t bitsPerSample = 0;
  int32_t bytesPerSample = 0;
  int32_t blockAlign = 0;
  int32_t wavHeaderBytes = 0;
  int32_t wavDataBytes = 0;
  int32_t wavTerminatingBytes = 0;
  int32_t wavTotalBytes = 0;
  uint64_t apeTotalBytes = 0;
  int32_t totalBlocks = 0;
  int32_t lengthMs = 0;
  uint32_t averageBitrate = 0;
  int32_t decompressedBitrate = 0;
  uint32_t prefixBytes = 0;
  int32_t seekTableElements = 0;
  std::vector<uint32_t> seekByteTable;  // as stored
  // Each frame's offset in the stream (leading bytes included) in 64 bits:
  // the stored offsets wrap at 4 GiB, so an entry below the one before it
  // means another 4 GiB. -1 where the table cannot place the frame (an
  // entry that goes back where no wrap fits the stream).
  std::vector<int64_t> frameOffsets;
  std::vector<uint8_t> seekBitTable;
  std::vector<uint8_t> wavHeaderData;
  std::unique_ptr<ApeDescriptor> descriptor;
};

}  // namespace ape
