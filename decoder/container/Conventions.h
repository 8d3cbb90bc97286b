// Result codes, info query keys and seek origins shared by every class of the
// decoder library. The numbers are part of the library's interface: callers
// and stored test expectations compare them directly.
#pragma once

#include <cstdint>

namespace ape {

enum class [[nodiscard]] ErrorCode : int32_t {
  Ok = 0,
  Failed = -1,
  InvalidParameter = 87,
  ReadFailed = 1000,
  WriteFailed = 1001,
  InvalidInput = 1002,
  FrameCorrupt = 1009,
  LegacySetupFailed = 1011,
  // Refusals at decoder construction for streams that cannot be decoded
  // safely (our own additions; the numbers follow the catalogue's style).
  UnsupportedFormat = 1012,
  UnsupportedLevel = 1013,
  OutOfMemory = 2000,
  BadSetup = 5000,
};

constexpr int32_t ToInt(ErrorCode code) { return static_cast<int32_t>(code); }

// Short English text for a code, for messages at the edges of the system.
const char* ErrorText(ErrorCode code);

enum class InfoKey : int32_t {
  FileVersion = 1000,
  CompressionLevel = 1001,
  FormatFlags = 1002,
  SampleRate = 1003,
  BitsPerSample = 1004,
  BytesPerSample = 1005,
  Channels = 1006,
  BlockAlign = 1007,
  BlocksPerFrame = 1008,
  FinalFrameBlocks = 1009,
  TotalFrames = 1010,
  WavHeaderBytes = 1011,
  WavTerminatingBytes = 1012,
  WavDataBytes = 1013,
  WavTotalBytes = 1014,
  ApeTotalBytes = 1015,
  TotalBlocks = 1016,
  LengthMs = 1017,
  AverageBitrate = 1018,
  FrameBitrate = 1019,
  DecompressedBitrate = 1020,
  PeakLevel = 1021,
  SeekBit = 1022,
  SeekByte = 1023,
  WavHeaderData = 1024,
  WavTerminatingData = 1025,
  WaveFormat = 1026,
  IoSource = 1027,
  FrameBytes = 1028,
  FrameBlocks = 1029,
  Tag = 1030,
  CurrentBlock = 2000,
  CurrentMs = 2001,
  DecodeTotalBlocks = 2002,
  DecodeLengthMs = 2003,
  CurrentBitrate = 2004,
  DecodeAverageBitrate = 2005,
  FactsRecord = 3000,
  // 64-bit answers for streams of 2 GiB and more (the keys above answer
  // 32-bit values and saturate): a frame's offset (-1 when out of range or
  // when the seek table cannot place it), and the stream's size.
  SeekByte64 = 3001,
  ApeTotalBytes64 = 3002,
};

enum class SeekOrigin : int32_t { Begin = 0, Current = 1, End = 2 };

// Anything that answers info queries: the source object and the decoders.
// Answers are signed 32-bit values, widened to pointer size so that the keys
// answering an object (IoSource, Tag, FactsRecord) can return its address.
class InfoProvider {
 public:
  virtual ~InfoProvider() = default;
  virtual intptr_t GetInfo(InfoKey key, intptr_t argument1 = 0, intptr_t argument2 = 0) = 0;
};

}  // namespace ape
