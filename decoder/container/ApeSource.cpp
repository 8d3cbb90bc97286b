// The source object: construction (analysis, tag reader), the stream-level
// info keys and the release order. Frame arithmetic wraps at 32 bits like the
// stored fields; reads of the seek tables are bounded by their real length.
#include "decoder/container/ApeSource.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "decoder/container/HeaderAnalyzer.h"
#include "decoder/container/LocalFileIo.h"
#include "decoder/container/TagReader.h"
#include "decoder/container/WaveFormat.h"
#include "decoder/container/WrapMath.h"

namespace ape {

namespace {

// Names of network streams, whose tags are read only when first needed.
bool IsDeferredName(const char16_t* name) {
  static const char* const kPrefixes[] = {"http://", "m01p://"};
  for (const char* prefix : kPrefixes) {
    size_t i = 0;
    for (; prefix[i] != 0; ++i) {
      char16_t c = name[i];
      // Only the name is lowered, so the prefixes above must be written in lower case.
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
      // A name shorter than the prefix stops here at its terminating zero, so nothing behind it is
      // read.
      if (c != static_cast<char16_t>(prefix[i])) break;
    }
    if (prefix[i] == 0) return true;
  }
  return false;
}

intptr_t Answer(int32_t value) { return static_cast<intptr_t>(value); }
// Goes through int32_t so that the answer is the same whatever the width of intptr_t: 3000000000
// comes out as -1294967296. The 64-bit overload below caps at INT32_MAX instead.
intptr_t Answer(uint32_t value) { return static_cast<intptr_t>(static_cast<int32_t>(value)); }
intptr_t Answer(uint64_t value) {
  return static_cast<intptr_t>(std::min<uint64_t>(value, INT32_MAX));
}
int32_t Saturate(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

}  // namespace

// The stream is only borrowed: ownedStream_ stays empty and the caller must keep the stream alive
// as long as this object uses it. A constructor returns nothing, so errorOut is the only direct
// report of failure; after one, the object holds no stream, facts or tag reader.
ApeSource::ApeSource(ErrorCode* errorOut, StreamIo* stream, TagReader* tag) {
  if (errorOut) *errorOut = ErrorCode::Ok;
  stream_ = stream;
  Construct(errorOut, tag, true);
}

ApeSource::ApeSource(ErrorCode* errorOut, const char16_t* name, TagReader* tag) {
  if (errorOut) *errorOut = ErrorCode::Ok;
  auto* file = new (std::nothrow) LocalFileIo();
  // Owned before the checks, so ReleaseAll frees the file object when opening fails.
  ownedStream_.reset(file);
  if (!file || !name || file->Open(name) != ErrorCode::Ok) {
    ReleaseAll();
    if (errorOut) *errorOut = ErrorCode::InvalidInput;
    return;
  }
  stream_ = file;
  Construct(errorOut, tag, !IsDeferredName(name));
}

// Common end of both constructors; stream_ must be set before the call. Whatever error the
// analysis gives, the caller sees InvalidInput.
void ApeSource::Construct(ErrorCode* errorOut, TagReader* tag, bool analyseTagsNow) {
  ErrorCode result = ErrorCode::Failed;
  if (stream_) {
    if (analyzed_) {
      result = ErrorCode::Ok;
    } else {
      result = HeaderAnalyzer(stream_).Analyze(&facts_);
      if (result == ErrorCode::Ok) analyzed_ = 1;
    }
  }
  if (result != ErrorCode::Ok) {
    ReleaseAll();
    if (errorOut) *errorOut = ErrorCode::InvalidInput;
    return;
  }
  if (tag) {
    // Ownership of the caller's tag reader passes here, after the analysis has succeeded. On the
    // failure paths it has not been taken over.
    tag_.reset(tag);
  } else {
    // If this allocation fails the source still counts as opened, and TagBytes answers 0.
    tag_.reset(new (std::nothrow) TagReader(stream_, analyseTagsNow ? 1 : 0));
  }
}

ApeSource::~ApeSource() { ReleaseAll(); }

void ApeSource::ReleaseAll() {
  // Stream first, the tag reader last (it only borrows the stream and does
  // not touch it when destroyed).
  ownedStream_.reset();
  // May point at the object just destroyed, so it is cleared at once.
  stream_ = nullptr;
  facts_.wavHeaderData = {};
  facts_.seekBitTable = {};
  facts_.seekByteTable = {};
  facts_.descriptor.reset();
  tag_.reset();
  facts_ = SourceFacts{};
  analyzed_ = 0;
}

int32_t ApeSource::TagBytes() const { return tag_ ? tag_->GetTagBytes() : 0; }

// The 32-bit view of a frame's position. A placed offset beyond INT32_MAX is capped; FrameOffset
// gives the full value, or a negative one when the frame has no place.
int32_t ApeSource::SeekByte(intptr_t frame) const {
  if (frame < 0 || frame >= facts_.totalFrames) return 0;
  if (static_cast<size_t>(frame) >= facts_.seekByteTable.size()) return 0;
  const int64_t placed = FrameOffset(frame);
  if (placed >= 0) return Saturate(placed);
  // An entry the table cannot place answers as it is stored.
  return static_cast<int32_t>(facts_.seekByteTable[static_cast<size_t>(frame)] +
                              facts_.prefixBytes);
}

int64_t ApeSource::FrameOffset(intptr_t frame) const {
  if (frame < 0 || frame >= facts_.totalFrames) return -1;
  if (static_cast<size_t>(frame) >= facts_.frameOffsets.size()) return -1;
  return facts_.frameOffsets[static_cast<size_t>(frame)];
}

// A frame's size is the distance to the next frame's start, and -1 means it cannot be told.
int32_t ApeSource::FrameBytes(intptr_t frame) const {
  if (frame < 0 || frame >= facts_.totalFrames) return -1;
  const int64_t at = FrameOffset(frame);
  if (at < 0) return -1;
  if (frame == facts_.totalFrames - 1) {
    if (!stream_) return -1;
    // The last frame has no successor and ends where the terminating WAV data and the tag begin.
    // With a size of 1000000, 100 terminating bytes, a 160 byte tag and a start at 990000, it has
    // 9740 bytes.
    const int64_t end = stream_->Size() - facts_.wavTerminatingBytes - TagBytes();
    return Saturate(end - at);
  }
  const int64_t next = FrameOffset(frame + 1);
  if (next < 0) return -1;
  return Saturate(next - at);
}

int32_t ApeSource::FrameBlocks(intptr_t frame) const {
  if (frame < 0 || frame >= facts_.totalFrames) return -1;
  return static_cast<int32_t>(frame == facts_.totalFrames - 1 ? facts_.finalFrameBlocks
                                                              : facts_.blocksPerFrame);
}

int32_t ApeSource::WavHeaderData(void* area, intptr_t capacity) {
  if (!area) return -1;
  // With this flag the header is built from the facts instead of being copied from the stored
  // data.
  if (facts_.formatFlags & FormatFlag::CreateWavHeader) {
    if (capacity < kWaveHeaderBytes) return -1;
    WAVEFORMATEX format;
    (void)FillWaveFormatEx(&format, facts_.sampleRate, facts_.bitsPerSample, facts_.channels);
    // Widened before multiplying, since the audio size can exceed 32 bits.
    FillWaveHeaderFor(area, static_cast<int64_t>(facts_.blockAlign) * facts_.totalBlocks, &format,
                      facts_.wavTerminatingBytes);
    return 0;
  }
  if (facts_.wavHeaderBytes > capacity) return -1;
  // The smaller of the declared and the loaded size, so the copy never reads past the loaded data.
  const size_t bytes = facts_.wavHeaderData.size() < static_cast<size_t>(facts_.wavHeaderBytes)
                           ? facts_.wavHeaderData.size()
                           : static_cast<size_t>(facts_.wavHeaderBytes);
  if (bytes > 0) std::memcpy(area, facts_.wavHeaderData.data(), bytes);
  return 0;
}

int32_t ApeSource::WavTerminatingData(void* area, intptr_t capacity) {
  const int32_t bytes = facts_.wavTerminatingBytes;
  if (bytes > capacity) return -1;
  // Nothing to deliver counts as success, even without an area or a stream.
  if (bytes < 1) return 0;
  if (!area || !stream_) return -1;
  // Zeros stand where the stream cannot deliver.
  std::memset(area, 0, static_cast<size_t>(bytes));
  // The data lies just before the tag, so with a 160 byte tag and 100 bytes of data the seek goes
  // to 260 bytes before the end.
  const int64_t back = static_cast<int64_t>(TagBytes()) + bytes;
  // The stream is also handed out through InfoKey::IoSource, so its position is put back after the
  // read.
  const int64_t remembered = stream_->Tell();
  if (stream_->Seek(-back, SeekOrigin::End) == ErrorCode::Ok) {
    int32_t got = 0;
    (void)stream_->Read(area, bytes, &got);
  }
  (void)stream_->Seek(remembered, SeekOrigin::Begin);
  return 0;
}

// What the arguments mean depends on the key: argument1 is a frame index or the address of an area
// to fill, and argument2 is the capacity of that area in bytes. Unknown keys answer -1.
intptr_t ApeSource::GetInfo(InfoKey key, intptr_t argument1, intptr_t argument2) {
  const SourceFacts& f = facts_;
  switch (key) {
    case InfoKey::FileVersion:
      return Answer(f.fileVersion);
    case InfoKey::CompressionLevel:
      return Answer(f.compressionLevel);
    case InfoKey::FormatFlags:
      return Answer(f.formatFlags);
    case InfoKey::SampleRate:
      return Answer(f.sampleRate);
    case InfoKey::BitsPerSample:
      return Answer(f.bitsPerSample);
    case InfoKey::BytesPerSample:
      return Answer(f.bytesPerSample);
    case InfoKey::Channels:
      return Answer(f.channels);
    case InfoKey::BlockAlign:
      return Answer(f.blockAlign);
    case InfoKey::BlocksPerFrame:
      return Answer(f.blocksPerFrame);
    case InfoKey::FinalFrameBlocks:
      return Answer(f.finalFrameBlocks);
    case InfoKey::TotalFrames:
      return Answer(f.totalFrames);
    case InfoKey::WavHeaderBytes:
      return Answer(f.wavHeaderBytes);
    case InfoKey::WavTerminatingBytes:
      return Answer(f.wavTerminatingBytes);
    case InfoKey::WavDataBytes:
      return Answer(f.wavDataBytes);
    case InfoKey::WavTotalBytes:
      return Answer(f.wavTotalBytes);
    case InfoKey::ApeTotalBytes:
      return Answer(f.apeTotalBytes);
    case InfoKey::TotalBlocks:
      return Answer(f.totalBlocks);
    case InfoKey::LengthMs:
      return Answer(f.lengthMs);
    case InfoKey::AverageBitrate:
      return Answer(f.averageBitrate);
    case InfoKey::DecompressedBitrate:
      return Answer(f.decompressedBitrate);
    case InfoKey::FrameBitrate: {
      const int64_t bytes = FrameBytes(argument1);
      const int64_t blocks = FrameBlocks(argument1);
      if (bytes <= 0 || blocks <= 0 || f.sampleRate <= 0) return 0;
      // Bits per millisecond equal kilobits per second. A frame of 73728 blocks at 44100 Hz lasts
      // 1671 ms, and with 200000 bytes it gives 957.
      const int64_t ms = blocks * 1000 / f.sampleRate;
      // A frame shorter than a millisecond, such as 44 blocks at 44100 Hz, would otherwise divide
      // by zero.
      if (ms == 0) return 0;
      return Answer(static_cast<int32_t>(bytes * 8 / ms));
    }
    case InfoKey::PeakLevel:
      return -1;
    case InfoKey::SeekBit:
      if (f.fileVersion > 3800 || argument1 < 0 || argument1 >= f.totalFrames) return 0;
      // The table may hold fewer entries than there are frames.
      if (static_cast<size_t>(argument1) >= f.seekBitTable.size()) return 0;
      return Answer(static_cast<int32_t>(f.seekBitTable[static_cast<size_t>(argument1)]));
    case InfoKey::SeekByte:
      return Answer(SeekByte(argument1));
    case InfoKey::WavHeaderData:
      return Answer(WavHeaderData(reinterpret_cast<void*>(argument1), argument2));
    case InfoKey::WavTerminatingData:
      return Answer(WavTerminatingData(reinterpret_cast<void*>(argument1), argument2));
    case InfoKey::WaveFormat: {
      auto* format = reinterpret_cast<WAVEFORMATEX*>(argument1);
      if (!format) return -1;
      return Answer(FillWaveFormatEx(format, f.sampleRate, f.bitsPerSample, f.channels));
    }
    case InfoKey::IoSource:
      // This pointer and those for Tag and FactsRecord still belong to the source and must not be
      // used after it is destroyed.
      return reinterpret_cast<intptr_t>(stream_);
    case InfoKey::FrameBytes:
      return Answer(FrameBytes(argument1));
    case InfoKey::FrameBlocks:
      return Answer(FrameBlocks(argument1));
    case InfoKey::Tag:
      return reinterpret_cast<intptr_t>(tag_.get());
    case InfoKey::FactsRecord:
      // The live record, not a copy: changes made through it show in every later answer.
      return reinterpret_cast<intptr_t>(&facts_);
    case InfoKey::SeekByte64:
      // Not capped like SeekByte; where intptr_t has 64 bits, offsets beyond 2 GiB arrive whole.
      return static_cast<intptr_t>(FrameOffset(argument1));
    case InfoKey::ApeTotalBytes64:
      return static_cast<intptr_t>(f.apeTotalBytes);
    default:
      return -1;
  }
}

}  // namespace ape
