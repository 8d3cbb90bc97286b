// Header analysis of both stream layouts. The search for the magic and the
// skip over padding after an ID3v2 tag read the stream in chunks; the result
// is the same as reading byte by byte, without a call per byte.
#include "decoder/container/HeaderAnalyzer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "decoder/base/FormatRules.h"
#include "decoder/container/ByteOrder.h"
#include "decoder/container/WrapMath.h"

namespace ape {

namespace {

constexpr int32_t kChunkBytes = 4096;
// From this version on a stream starts with a descriptor that gives the length of each section;
// below it the fixed legacy header applies.
constexpr uint32_t kFirstCurrentVersion = 3980;
constexpr int32_t kDescriptorBytes = 52;
constexpr int32_t kHeaderBytes = 24;
constexpr int32_t kLegacyHeaderBytes = 32;
// Reported as the WAV header size when the format flags say the header is to be created, since the
// stream then stores none.
constexpr int32_t kBuiltWavHeaderBytes = 44;

// Truncation toward zero that saturates instead of leaving the range.
template <typename T>
T TruncateSaturating(double value) {
  // NaN fails both range checks below, and casting it to an integer would be undefined.
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<T>::max())) {
    return std::numeric_limits<T>::max();
  }
  if (value <= static_cast<double>(std::numeric_limits<T>::min())) {
    return std::numeric_limits<T>::min();
  }
  return static_cast<T>(value);
}

// Turns a failed allocation into false, because the counts come from the stream and can be huge.
// The elements are zeroed, whatever the vector held before.
template <typename T>
bool TryResize(std::vector<T>& v, size_t count) {
  try {
    v.assign(count, T{});
    return true;
  } catch (...) {
    return false;
  }
}

// Reads a table of little-endian u32 into its own storage and fixes the order.
void ConvertLe32InPlace(std::vector<uint32_t>& table) {
  // Going through bytes gives the right value on either byte order; on a little-endian machine the
  // entries stay as they are.
  for (uint32_t& entry : table) {
    uint8_t bytes[4];
    std::memcpy(bytes, &entry, 4);
    entry = LoadLe32(bytes);
  }
}

}  // namespace

// The legacy header does not store this figure, so it is derived from version and level.
uint32_t LegacyBlocksPerFrame(uint32_t version, uint32_t compressionLevel) {
  return static_cast<uint32_t>(
      FixedBlocksPerFrame(static_cast<int32_t>(version), static_cast<int32_t>(compressionLevel)));
}

// Returns the bytes really read and leaves the rest of the buffer zero, so a truncated stream
// parses as zero fields instead of stale memory. Callers that need complete data must compare the
// result with count.
int32_t HeaderAnalyzer::ReadZeroFilled(void* buffer, int32_t count) {
  if (count <= 0 || !buffer) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  std::memset(out, 0, static_cast<size_t>(count));
  int32_t total = 0;
  // A stream may deliver less than asked before its end; go on until it
  // delivers nothing.
  while (total < count) {
    int32_t got = 0;
    const ErrorCode result = io_->Read(out + total, count - total, &got);
    // A count outside the request cannot be trusted as a length, so it ends the read like the end
    // of the stream.
    if (got <= 0 || got > count - total) break;
    total += got;
    // Bytes delivered together with an error still count, but nothing more is asked for.
    if (result != ErrorCode::Ok) break;
  }
  return total;
}

// Returns the offset of the "MAC " magic, or -1. On success the stream is left standing on the
// magic, which Analyze relies on for its next read; on failure the earlier position is restored. A
// leading ID3v2 tag is stepped over first, then a bounded byte-wise search begins.
int32_t HeaderAnalyzer::FindStart() {
  if (!io_) return -1;
  const int32_t remembered = io_->Tell();
  int64_t candidate = 0;

  uint8_t id3[10];
  (void)io_->Seek(0, SeekOrigin::Begin);
  if (ReadZeroFilled(id3, 10) == 10 && std::memcmp(id3, "ID3", 3) == 0) {
    // Each size byte carries seven bits. Bytes 0, 0, 2, 1 give 2 * 128 + 1 = 257, so the audio is
    // looked for at 267, or at 277 with a footer.
    const uint32_t size = (static_cast<uint32_t>(id3[6] & 0x7F) << 21) |
                          (static_cast<uint32_t>(id3[7] & 0x7F) << 14) |
                          (static_cast<uint32_t>(id3[8] & 0x7F) << 7) | (id3[9] & 0x7Fu);
    // This flag announces a ten-byte footer, which the stored size leaves out just as it does the
    // ten-byte tag header.
    if (id3[5] & 0x10) {
      candidate = static_cast<int64_t>(size) + 20;
    } else {
      // Zero padding after a tag without footer belongs to the tag.
      candidate = static_cast<int64_t>(size) + 10;
      if (io_->Seek(static_cast<int32_t>(candidate), SeekOrigin::Begin) == ErrorCode::Ok) {
        uint8_t chunk[kChunkBytes];
        bool done = false;
        while (!done) {
          int32_t got = 0;
          (void)io_->Read(chunk, kChunkBytes, &got);
          if (got <= 0 || got > kChunkBytes) break;
          for (int32_t i = 0; i < got; ++i) {
            // The first non-zero byte ends the padding, and candidate then holds its offset.
            if (chunk[i] != 0) {
              done = true;
              break;
            }
            ++candidate;
          }
        }
      }
    }
  }

  uint8_t window[4];
  int32_t got = 0;
  const bool seekOk =
      io_->Seek(static_cast<int32_t>(candidate), SeekOrigin::Begin) == ErrorCode::Ok;
  got = seekOk ? ReadZeroFilled(window, 4) : 0;
  bool found = got == 4 && std::memcmp(window, "MAC ", 4) == 0;
  // With fewer than four bytes left there can be no magic, so the search is skipped.
  if (got == 4) {
    uint8_t chunk[kChunkBytes];
    int32_t chunkLength = 0;
    int32_t chunkPosition = 0;
    // Each turn moves the window one byte on, so kMaxJunkBytes limits how far past the candidate
    // the magic may start.
    for (int32_t reads = 0; !found && reads < kMaxJunkBytes; ++reads) {
      if (chunkPosition == chunkLength) {
        // The last chunk shrinks to what remains of the search limit, so no byte is read that the
        // loop could not examine.
        const int32_t want =
            kMaxJunkBytes - reads < kChunkBytes ? kMaxJunkBytes - reads : kChunkBytes;
        chunkLength = 0;
        chunkPosition = 0;
        (void)io_->Read(chunk, want, &chunkLength);
        if (chunkLength <= 0 || chunkLength > want) break;
      }
      // The four-byte window outlives each chunk, so a magic split across two chunks is still
      // found. The ranges overlap, which is why this is memmove.
      std::memmove(window, window + 1, 3);
      window[3] = chunk[chunkPosition++];
      ++candidate;
      found = std::memcmp(window, "MAC ", 4) == 0;
    }
  }

  // Offsets are returned in 32 bits, so a magic beyond that range counts as not found.
  if (found && candidate <= std::numeric_limits<int32_t>::max()) {
    (void)io_->Seek(static_cast<int32_t>(candidate), SeekOrigin::Begin);
    return static_cast<int32_t>(candidate);
  }
  (void)io_->Seek(remembered, SeekOrigin::Begin);
  return -1;
}

// Turns the stored 32-bit seek entries into 64-bit stream offsets by adding 4 GiB whenever an
// entry is smaller than the one before. Entries 4294967000 and 500 become 4294967000 and
// 4294967796, plus prefixBytes. An entry that would then pass limit gets -1.
std::vector<int64_t> PlaceFrames(const std::vector<uint32_t>& table, int32_t frames,
                                 int64_t prefixBytes, int64_t limit) {
  std::vector<int64_t> offsets;
  // The result may be shorter than the frame count when the table is, so indices must be checked
  // against its size.
  const size_t count = frames <= 0 ? 0 : std::min(table.size(), static_cast<size_t>(frames));
  try {
    offsets.reserve(count);
  } catch (...) {
    // Without memory the list is empty, and the analysis carries on without failing.
    return offsets;
  }
  constexpr int64_t kWrap = int64_t{1} << 32;
  int64_t base = 0;     // the 4 GiB span of the last placed entry
  int64_t last = -1;    // the last placed entry, unwrapped
  uint32_t before = 0;  // the entry before, as stored
  for (size_t i = 0; i < count; ++i) {
    const uint32_t entry = table[i];
    int64_t full = base + entry;
    // An entry that does not go back reads as it always did; one that goes
    // back is another 4 GiB on, if the frame data reaches that far.
    if (i > 0 && entry < before) {
      full = (last - last % kWrap) + kWrap + entry;
      if (full + prefixBytes > limit) {
        offsets.push_back(-1);
        // Skipping the updates below keeps one bad entry from shifting its successors: 1000, 10,
        // 2000 in a small stream gives 1000, -1, 2000 before the prefix is added.
        continue;
      }
    }
    base = full - full % kWrap;
    last = full;
    before = entry;
    offsets.push_back(full + prefixBytes);
  }
  return offsets;
}

// Clears the facts, finds the magic and picks the layout by the version stored behind it. On
// failure the facts may be partly filled, so callers must go by the result.
ErrorCode HeaderAnalyzer::Analyze(SourceFacts* facts) {
  if (!io_ || !facts) return ErrorCode::InvalidParameter;
  *facts = SourceFacts{};
  if (io_->Size() < 0) return ErrorCode::Failed;
  const int32_t start = FindStart();
  if (start < 0) return ErrorCode::Failed;
  facts->prefixBytes = static_cast<uint32_t>(start);

  uint8_t magic[6];
  ReadZeroFilled(magic, 6);
  if (std::memcmp(magic, "MAC ", 4) != 0) return ErrorCode::Failed;
  const uint32_t version = LoadLe16(magic + 4);
  return version < kFirstCurrentVersion ? AnalyzeLegacy(facts) : AnalyzeCurrent(facts);
}

// Reads the sections in stream order: descriptor, header, seek table, then the stored WAV header.
// The reads depend on the position the previous step left, so they cannot be reordered.
ErrorCode HeaderAnalyzer::AnalyzeCurrent(SourceFacts* facts) {
  if (!io_ || !facts) return ErrorCode::Failed;
  streamSize_ = io_->Size();
  if (streamSize_ < 0) return ErrorCode::Failed;
  const auto streamSize = static_cast<uint64_t>(streamSize_);

  facts->descriptor.reset(new (std::nothrow) ApeDescriptor{});
  if (!facts->descriptor) return ErrorCode::Failed;
  ApeDescriptor& d = *facts->descriptor;

  (void)io_->Seek(static_cast<int32_t>(facts->prefixBytes), SeekOrigin::Begin);
  uint8_t raw[kDescriptorBytes];
  int32_t got = ReadZeroFilled(raw, kDescriptorBytes);
  std::memcpy(d.magic, raw, 4);
  d.version = LoadLe16(raw + 4);
  d.reserved = LoadLe16(raw + 6);
  d.descriptorBytes = LoadLe32(raw + 8);
  d.headerBytes = LoadLe32(raw + 12);
  d.seekTableBytes = LoadLe32(raw + 16);
  d.wavHeaderBytes = LoadLe32(raw + 20);
  d.frameDataBytes = LoadLe32(raw + 24);
  d.frameDataBytesHigh = LoadLe32(raw + 28);
  d.wavTerminatingBytes = LoadLe32(raw + 32);
  std::memcpy(d.reserved2, raw + 36, sizeof d.reserved2);
  if (d.descriptorBytes > streamSize) return ErrorCode::Failed;
  // A longer descriptor is skipped, a shorter one steps back.
  if (d.descriptorBytes != static_cast<uint32_t>(got)) {
    (void)io_->Seek(static_cast<int64_t>(d.descriptorBytes) - got, SeekOrigin::Current);
  }

  uint8_t header[kHeaderBytes];
  got = ReadZeroFilled(header, kHeaderBytes);
  // Same adjustment as for the descriptor: a stored length of 32 with 24 bytes read skips 8, so
  // the seek table is read from its proper place.
  if (d.headerBytes != static_cast<uint32_t>(got)) {
    (void)io_->Seek(static_cast<int64_t>(d.headerBytes) - got, SeekOrigin::Current);
  }

  facts->fileVersion = d.version;
  facts->compressionLevel = LoadLe16(header + 0);
  facts->formatFlags = LoadLe16(header + 2);
  facts->blocksPerFrame = LoadLe32(header + 4);
  facts->finalFrameBlocks = LoadLe32(header + 8);
  facts->totalFrames = LoadLe32Signed(header + 12);
  facts->bitsPerSample = LoadLe16(header + 16);
  facts->channels = LoadLe16(header + 18);
  facts->sampleRate = LoadLe32Signed(header + 20);
  facts->wavTerminatingBytes = static_cast<int32_t>(d.wavTerminatingBytes);
  const bool buildWavHeader = (facts->formatFlags & FormatFlag::CreateWavHeader) != 0;
  facts->wavHeaderBytes =
      buildWavHeader ? kBuiltWavHeaderBytes : static_cast<int32_t>(d.wavHeaderBytes);
  FillDerived(facts);

  // Checked before allocating, so a false length cannot ask for more memory than the stream has
  // bytes.
  if (d.seekTableBytes > streamSize) return ErrorCode::Failed;
  facts->seekTableElements = static_cast<int32_t>(d.seekTableBytes / 4);
  if (!TryResize(facts->seekByteTable, static_cast<size_t>(facts->seekTableElements))) {
    return ErrorCode::Failed;
  }
  ReadZeroFilled(facts->seekByteTable.data(), 4 * facts->seekTableElements);
  ConvertLe32InPlace(facts->seekByteTable);
  // The frame data ends at the stream's end, or earlier where the
  // descriptor's two-word length says so and fits the stream.
  const int64_t dataStart = static_cast<int64_t>(facts->prefixBytes) + d.descriptorBytes +
                            d.headerBytes + d.seekTableBytes +
                            (buildWavHeader ? 0 : int64_t{d.wavHeaderBytes});
  const int64_t dataBytes =
      static_cast<int64_t>((uint64_t{d.frameDataBytesHigh} << 32) | d.frameDataBytes);
  int64_t limit = streamSize_;
  // Testing dataBytes alone first keeps the sum in range, and the test for a positive value drops
  // lengths whose top bit makes them negative.
  if (dataBytes > 0 && dataBytes <= streamSize_ && dataStart + dataBytes <= streamSize_) {
    limit = dataStart + dataBytes;
  }
  facts->frameOffsets =
      PlaceFrames(facts->seekByteTable, facts->totalFrames, facts->prefixBytes, limit);

  if (buildWavHeader) return ErrorCode::Ok;
  if (d.wavHeaderBytes > streamSize) return ErrorCode::Failed;
  if (!TryResize(facts->wavHeaderData, d.wavHeaderBytes)) return ErrorCode::Failed;
  ReadZeroFilled(facts->wavHeaderData.data(), facts->wavHeaderBytes);
  return ErrorCode::Ok;
}

// Here the stored WAV header comes before the seek table, the reverse of the current layout.
// Optional peak and element-count words sit between the fixed header and both.
ErrorCode HeaderAnalyzer::AnalyzeLegacy(SourceFacts* facts) {
  if (!io_ || !facts) return ErrorCode::Failed;
  streamSize_ = io_->Size();
  if (streamSize_ < 0) return ErrorCode::Failed;
  const auto streamSize = static_cast<uint64_t>(streamSize_);

  (void)io_->Seek(static_cast<int32_t>(facts->prefixBytes), SeekOrigin::Begin);
  uint8_t header[kLegacyHeaderBytes];
  ReadZeroFilled(header, kLegacyHeaderBytes);
  const uint32_t version = LoadLe16(header + 4);
  const uint32_t compressionLevel = LoadLe16(header + 6);
  const uint32_t flags = LoadLe16(header + 8);
  const uint32_t wavHeaderBytes = LoadLe32(header + 16);
  const uint32_t totalFrames = LoadLe32(header + 24);
  if (totalFrames == 0) return ErrorCode::Failed;

  if (flags & FormatFlag::HasPeakLevel) {
    uint8_t peak[4];
    // Read only to move the stream past the word; the value is not kept.
    ReadZeroFilled(peak, 4);
  }
  // Without a stored count the seek table has one entry per frame.
  uint32_t elements = totalFrames;
  if (flags & FormatFlag::HasSeekElements) {
    uint8_t count[4];
    ReadZeroFilled(count, 4);
    elements = LoadLe32(count);
  }

  facts->fileVersion = version;
  facts->compressionLevel = compressionLevel;
  facts->formatFlags = flags;
  facts->totalFrames = static_cast<int32_t>(totalFrames);
  facts->finalFrameBlocks = LoadLe32(header + 28);
  facts->channels = LoadLe16(header + 10);
  facts->sampleRate = LoadLe32Signed(header + 12);
  facts->wavTerminatingBytes = LoadLe32Signed(header + 20);
  facts->blocksPerFrame = LegacyBlocksPerFrame(version, compressionLevel);
  // Without the eight-bit flag, bit 0x8 decides: set gives 8 + 16 = 24 bits, clear gives 16.
  facts->bitsPerSample =
      (flags & FormatFlag::EightBit) ? 8 : static_cast<int32_t>((flags & 0x8) | 0x10);
  const bool buildWavHeader = (flags & FormatFlag::CreateWavHeader) != 0;
  facts->wavHeaderBytes =
      buildWavHeader ? kBuiltWavHeaderBytes : static_cast<int32_t>(wavHeaderBytes);
  FillDerived(facts);

  // Both tables must fit in the stream before anything is allocated.
  if (static_cast<uint64_t>(elements) * 4 > streamSize) return ErrorCode::Failed;
  facts->seekTableElements = static_cast<int32_t>(elements);

  if (!buildWavHeader) {
    if (wavHeaderBytes > streamSize) return ErrorCode::Failed;
    if (!TryResize(facts->wavHeaderData, wavHeaderBytes)) return ErrorCode::Failed;
    ReadZeroFilled(facts->wavHeaderData.data(), facts->wavHeaderBytes);
  }

  if (!TryResize(facts->seekByteTable, elements)) return ErrorCode::Failed;
  ReadZeroFilled(facts->seekByteTable.data(), static_cast<int32_t>(4 * elements));
  ConvertLe32InPlace(facts->seekByteTable);
  facts->frameOffsets =
      PlaceFrames(facts->seekByteTable, facts->totalFrames, facts->prefixBytes, streamSize_);

  // These versions keep a second table behind the first, read as one byte per seek element.
  if (version <= 3800) {
    if (!TryResize(facts->seekBitTable, elements)) return ErrorCode::Failed;
    ReadZeroFilled(facts->seekBitTable.data(), static_cast<int32_t>(elements));
  }
  return ErrorCode::Ok;
}

// Needs streamSize_ and the header fields, including both WAV byte counts, to be set already, so
// both analyzers call it after filling them.
void HeaderAnalyzer::FillDerived(SourceFacts* facts) {
  facts->bytesPerSample = facts->bitsPerSample / 8;
  facts->blockAlign = MulWrap(facts->bytesPerSample, facts->channels);
  // Handled apart because the subtraction below would wrap for zero frames.
  if (facts->totalFrames == 0) {
    facts->totalBlocks = 0;
  } else {
    const uint32_t fullFrames = static_cast<uint32_t>(facts->totalFrames) - 1;
    // All frames but the last are full: 3 frames of 73728 blocks with 1000 in the last give 2 *
    // 73728 + 1000 = 148456.
    facts->totalBlocks =
        static_cast<int32_t>(fullFrames * facts->blocksPerFrame + facts->finalFrameBlocks);
  }
  facts->wavDataBytes = MulWrap(facts->blockAlign, facts->totalBlocks);
  facts->wavTotalBytes =
      AddWrap(AddWrap(facts->wavDataBytes, facts->wavHeaderBytes), facts->wavTerminatingBytes);
  facts->apeTotalBytes = static_cast<uint64_t>(streamSize_);
  // At 44100 Hz those 148456 blocks last 3366.3 ms, stored as 3366. A zero rate gives 0 instead of
  // a division by zero.
  facts->lengthMs =
      facts->sampleRate == 0
          ? 0
          : TruncateSaturating<int32_t>(facts->totalBlocks * 1000.0 / facts->sampleRate);
  // Bits per millisecond equal kilobits per second: 400000 bytes over 3366 ms give 950.
  facts->averageBitrate =
      facts->lengthMs <= 0 ? 0
                           : TruncateSaturating<uint32_t>(
                                 static_cast<double>(facts->apeTotalBytes) * 8.0 / facts->lengthMs);
  // Four-byte blocks at 44100 Hz give 4 * 44100 * 8 / 1000 = 1411.
  facts->decompressedBitrate = MulWrap(MulWrap(facts->blockAlign, facts->sampleRate), 8) / 1000;
}

}  // namespace ape
