// The streams the frame targets build from their input: a valid header made
// from the first bytes, then the input's own seek table and frame bytes, so
// that every input reaches the frame loop. Shared by the frame targets and the
// differential target, which decodes the same streams twice.
//
// Work per input stays small unless the input asks otherwise: 512 blocks
// at most, less at the long-filter levels and without vector kernels.
// Long frames with helper threads need four bits at once (1 in 16 inputs):
// such an input costs as much as dozens of others.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "decoder/container/CpuFeatures.h"
#include "tests/support/StreamWriter.h"

namespace fuzz {

// Current-format input layout:
//   0       CPU level limit (CpuChoice); bits 3-7 are the target's (spare)
//   1       version (one of kCurrentVersions)
//   2       compression level (one of kCurrentLevels, one of them refused)
//   3       bits 0-1: sample width; bit 2: stereo; bits 3, 5, 6 and 7 all set:
//           the long shape (frames of 4097 to 6144 blocks spread over helper
//           threads, two script steps; bit 4: three helpers, else one)
//   4-5     blocks per frame - 1, mod the block budget, or 4097 + (mod 2048)
//           in the long shape (current layout; the older one fixes it)
//   6       frames - 1 (mod 8; mod 2 in the long shape), fewer when the
//           block budget runs out
//   7-8     blocks of the final frame - 1
//   9-16    eight operations (the frame target's script)
//   17...   one 32-bit little-endian offset per frame, counted from the
//           first frame, then the frame data
struct CurrentStream {
  ape::CpuLevel cpu = ape::CpuLevel::Scalar;
  uint8_t spare = 0;  // bits 3-7 of the CPU byte, for the target's rare choices
  int32_t version = 0;
  int32_t level = 0;
  int helpers = 0;
  const uint8_t* ops = nullptr;  // opCount script bytes
  size_t opCount = 0;
  std::vector<uint8_t> bytes;
};

constexpr size_t kCurrentFixed = 17;
constexpr size_t kCurrentOps = 8;
constexpr int32_t kCurrentVersions[] = {3930, 3945, 3950, 3951, 3970, 3980, 3985, 3990, 3999};
constexpr int32_t kCurrentLevels[] = {1000, 2000, 3000, 4000, 5000, 1500};

inline uint32_t Le16(const uint8_t* p) { return p[0] | (p[1] << 8); }
inline uint32_t Le32(const uint8_t* p) { return Le16(p) | (Le16(p + 2) << 16); }

// Sample width from bits 0-1 of a byte (8, 16, 24, then 8 again) and the
// channels from bit 2 (set: stereo), as every target lays them out.
inline int32_t WidthChoice(uint32_t b) { return 8 * (1 + static_cast<int32_t>((b & 3) % 3)); }
inline int32_t ChannelChoice(uint32_t b) { return (b & 4) ? 2 : 1; }

// Where two byte strings part (the shorter one's length when one begins the
// other).
inline size_t FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  return at;
}

// Two runs that must agree did not: the target's name and the difference,
// then an abort, which the fuzzer keeps as a finding.
[[noreturn]] inline void Differ(const char* target, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
[[noreturn]] inline void Differ(const char* target, const char* format, ...) {
  std::fprintf(stderr, "%s: ", target);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::abort();
}

// A CPU level limit from a byte, mod 8: scalar once (the slowest under the
// sanitizers), SSE2 twice, AVX2 twice, the best there is three times (the
// limit never lifts a kernel above what the processor has).
inline ape::CpuLevel CpuChoice(uint8_t b) {
  static constexpr ape::CpuLevel kCpu[] = {
      ape::CpuLevel::Scalar, ape::CpuLevel::Sse2, ape::CpuLevel::Sse2, ape::CpuLevel::Avx2,
      ape::CpuLevel::Avx2,   ape::kTopCpuLevel,   ape::kTopCpuLevel,   ape::kTopCpuLevel};
  return kCpu[b % 8];
}

// Blocks an input may decode in all: the long filters cost the most per
// block, without vector kernels most of all.
inline uint32_t BlockBudget(int32_t level, bool scalar) {
  uint32_t budget = level == 5000 ? 128 : (level == 4000 ? 256 : 512);
  return scalar ? budget / 2 : budget;
}

inline bool BuildCurrentStream(const uint8_t* data, size_t size, CurrentStream* out) {
  if (size < kCurrentFixed) return false;
  out->cpu = CpuChoice(data[0]);
  out->spare = static_cast<uint8_t>(data[0] >> 3);
  out->version = kCurrentVersions[data[1] % 9];
  out->level = kCurrentLevels[data[2] % 6];
  const int32_t bits = WidthChoice(data[3]);
  const int32_t channels = ChannelChoice(data[3]);
  const bool longShape = (data[3] & 0xE8) == 0xE8;
  out->helpers = longShape ? ((data[3] & 16) ? 3 : 1) : 0;
  const uint32_t budget = BlockBudget(out->level, out->cpu == ape::CpuLevel::Scalar);
  const bool currentLayout = out->version >= 3980;
  // Frames are spread over helpers from 4096 blocks on; the older layout
  // fixes large frames, so its one frame is kept short.
  uint32_t blocksPerFrame = 0, frames = 1, finalBlocks = 0;
  if (longShape) {
    blocksPerFrame = currentLayout ? 4097 + Le16(data + 4) % 2048 : 0;
    frames = currentLayout ? 1 + data[6] % 2 : 1;
    finalBlocks = 1 + Le16(data + 7) % (currentLayout ? blocksPerFrame : 6144);
  } else {
    blocksPerFrame = currentLayout ? 1 + Le16(data + 4) % budget : 0;
    frames = currentLayout ? std::min<uint32_t>(1 + data[6] % 8, budget / blocksPerFrame) : 1;
    finalBlocks = 1 + Le16(data + 7) % (currentLayout ? blocksPerFrame : budget);
  }
  // Two script steps in the long shape: each seek decodes its frame again.
  out->opCount = longShape ? 2 : kCurrentOps;
  const size_t tableBytes = 4 * static_cast<size_t>(frames);
  if (size < kCurrentFixed + tableBytes) return false;
  out->ops = data + 9;

  const uint32_t headerBytes = (currentLayout ? 52 + 24 : 32) + static_cast<uint32_t>(tableBytes);
  ape::test::ByteWriter w;
  if (currentLayout) {
    w.Text("MAC ").U16(static_cast<uint32_t>(out->version)).U16(0);
    w.U32(52).U32(24);  // descriptor, header
    w.U32(static_cast<uint32_t>(tableBytes));
    w.U32(0);  // no stored WAV header
    w.U32(static_cast<uint32_t>(size)).U32(0);
    w.U32(0);  // terminating bytes
    w.Zeros(16);
    w.U16(static_cast<uint32_t>(out->level));
    w.U16(0x20);  // the WAV header is built, not stored
    w.U32(blocksPerFrame).U32(finalBlocks).U32(frames);
    w.U16(static_cast<uint32_t>(bits)).U16(static_cast<uint32_t>(channels)).U32(44100);
  } else {
    w.Text("MAC ").U16(static_cast<uint32_t>(out->version)).U16(static_cast<uint32_t>(out->level));
    w.U16(0x20 | (bits == 8 ? 0x1 : 0) | (bits == 24 ? 0x8 : 0));
    w.U16(static_cast<uint32_t>(channels)).U32(44100);
    w.U32(0);  // WAV header bytes
    w.U32(0);  // terminating bytes
    w.U32(frames).U32(finalBlocks);
  }
  for (uint32_t f = 0; f < frames; ++f) w.U32(headerBytes + Le32(data + kCurrentFixed + 4 * f));
  const size_t body = kCurrentFixed + tableBytes;
  w.Bytes(data + body, size - body);
  out->bytes = w.Take();
  return true;
}

// Legacy input layout:
//   0       version (one of kLegacyVersions)
//   1       level: 1000 * (1 + b mod 4)
//   2       bit 0 stereo; bits 1-2 width (8, 16, 24); bit 3 CRC (else sums)
//   3       CPU level limit (as above, with the spare bits)
//   4       b mod 16 == 0: two frames, the first of the version's full
//           length, where that is 9216 blocks (below 3800, and below 3900
//           up to level 3000); else one
//   5-6     blocks of the final frame - 1, mod the block budget
//   7       bits 0-4: seek bits of the second frame (versions up to 3800);
//           bit 7: the seek after the decode goes to the last block (else
//           to the middle)
//   8...    the frame data, cut into frames at evenly spaced offsets
struct LegacyStream {
  ape::CpuLevel cpu = ape::CpuLevel::Scalar;
  uint8_t spare = 0;
  bool seekToEnd = false;
  std::vector<uint8_t> bytes;
};

constexpr size_t kLegacyControl = 8;
constexpr uint16_t kLegacyVersions[] = {3300, 3320, 3500, 3600, 3650, 3700, 3750,
                                        3800, 3810, 3820, 3830, 3840, 3850, 3860,
                                        3870, 3880, 3885, 3890, 3900, 3910, 3920};

inline bool BuildLegacyStream(const uint8_t* data, size_t size, LegacyStream* out) {
  if (size < kLegacyControl) return false;
  const uint16_t version = kLegacyVersions[data[0] % std::size(kLegacyVersions)];
  const uint16_t level = static_cast<uint16_t>(1000 * (1 + data[1] % 4));
  const bool stereo = data[2] & 1;
  const int bitsChoice = (data[2] >> 1) & 3;
  const bool crc = data[2] & 8;
  out->cpu = CpuChoice(data[3]);
  out->spare = static_cast<uint8_t>(data[3] >> 3);
  // Each legacy decoder clears arrays for a whole frame of the version
  // (9216 blocks and more) before it decodes a block: half the budget. A
  // second frame makes the first one whole, so only where that is 9216.
  const bool shortFrames = version < 3800 || (version < 3900 && level < 4000);
  const uint32_t frames = shortFrames && data[4] % 16 == 0 ? 2 : 1;
  const uint32_t budget = BlockBudget(level, out->cpu == ape::CpuLevel::Scalar) / 2;
  const uint32_t finalBlocks = 1 + Le16(data + 5) % budget;
  const uint8_t seekBit = data[7] % 32;
  out->seekToEnd = (data[7] & 0x80) != 0;
  const size_t body = size - kLegacyControl;

  ape::test::ByteWriter w;
  ape::test::LegacyHeaderLayout h;
  h.version = version;
  h.compressionLevel = level;
  h.formatFlags = static_cast<uint16_t>(0x20 | (crc ? 0x2 : 0) |
                                        (bitsChoice == 0 ? 0x1 : (bitsChoice == 2 ? 0x8 : 0)));
  h.channels = stereo ? 2 : 1;
  h.totalFrames = frames;
  h.finalFrameBlocks = finalBlocks;
  const bool bitTable = version <= 3800;
  const size_t headerBytes = 32 + frames * (bitTable ? 5 : 4);
  for (uint32_t f = 0; f < frames; ++f) {
    const size_t at = body * f / frames;
    h.seekByteTable.push_back(
        static_cast<uint32_t>(headerBytes + (bitTable ? at & ~size_t{3} : at)));
    if (bitTable) h.seekBitTable.push_back(f == 0 ? 0 : seekBit);
  }
  ape::test::WriteLegacyHeader(w, h);
  w.Bytes(data + kLegacyControl, body);
  out->bytes = w.Take();
  return true;
}

}  // namespace fuzz
