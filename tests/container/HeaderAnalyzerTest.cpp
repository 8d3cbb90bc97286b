// Header analysis: finding the magic behind ID3v2 tags and junk, both
// layouts with their optional fields, the derived figures, and the refusal
// of lengths no stream of that size can hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoder/container/HeaderAnalyzer.h"
#include "tests/support/MemoryStreamIo.h"
#include "tests/support/StreamWriter.h"

namespace ape {
namespace {

using test::ByteWriter;
using test::CurrentHeaderLayout;
using test::LegacyHeaderLayout;
using test::MemoryStreamIo;

struct Result {
  ErrorCode code;
  SourceFacts facts;
};

// The stream is gone when this returns, so the result may hold only what the analyzer copied into
// the facts. Callers check the code before they read any figure.
Result AnalyzeBytes(std::vector<uint8_t> bytes, int32_t maxChunk = 0) {
  MemoryStreamIo io(std::move(bytes));
  io.SetMaxChunk(maxChunk);
  Result r{ErrorCode::Ok, {}};
  r.code = HeaderAnalyzer(&io).Analyze(&r.facts);
  return r;
}

// The smallest useful stream: 52 + 24 + 4 = 80 header bytes and no stored WAV header. Tests change
// single fields of it, so each refusal or figure traces back to that one change.
CurrentHeaderLayout OneFrame() {
  CurrentHeaderLayout spec;
  spec.totalFrames = 1;
  spec.finalFrameBlocks = 1000;
  spec.seekTable = {0};
  spec.formatFlags = FormatFlag::CreateWavHeader;
  return spec;
}

// The filler takes the place of frame data, which the analyzer does not decode. A size of 0 ends
// the stream right behind the header.
std::vector<uint8_t> CurrentStream(const CurrentHeaderLayout& spec, size_t frameBytes = 64) {
  ByteWriter w;
  WriteCurrentHeader(w, spec);
  w.Fill(0x5A, frameBytes);
  return w.Take();
}

TEST(HeaderAnalyzer, CurrentLayoutAndDerivedFigures) {
  CurrentHeaderLayout spec = OneFrame();
  // Clears the generated-header flag, so the seven WAV header bytes below are stored and counted.
  spec.formatFlags = 0;
  spec.compressionLevel = 3000;
  spec.wavHeader = {'R', 'I', 'F', 'F', 1, 2, 3};
  spec.wavTerminatingBytes = 12;
  spec.seekTable = {120};
  const std::vector<uint8_t> bytes = CurrentStream(spec, 1000);
  const Result r = AnalyzeBytes(bytes);
  ASSERT_EQ(r.code, ErrorCode::Ok);
  const SourceFacts& f = r.facts;
  EXPECT_EQ(f.fileVersion, 3990u);
  EXPECT_EQ(f.compressionLevel, 3000u);
  EXPECT_EQ(f.prefixBytes, 0u);
  EXPECT_EQ(f.totalBlocks, 1000);
  EXPECT_EQ(f.blockAlign, 4);
  EXPECT_EQ(f.bytesPerSample, 2);
  EXPECT_EQ(f.wavDataBytes, 4000);
  EXPECT_EQ(f.wavHeaderBytes, 7);
  EXPECT_EQ(f.wavTerminatingBytes, 12);
  EXPECT_EQ(f.wavTotalBytes, 4000 + 7 + 12);
  // 1000 blocks at 44100 Hz last 22.67 ms, cut to 22. The average bitrate divides by the cut
  // value: 1087 bytes * 8 / 22 gives 395.
  EXPECT_EQ(f.lengthMs, 22);
  EXPECT_EQ(f.decompressedBitrate, 1411);
  EXPECT_EQ(f.apeTotalBytes, bytes.size());
  EXPECT_EQ(f.averageBitrate, static_cast<uint32_t>(bytes.size() * 8.0 / 22));
  EXPECT_EQ(f.seekTableElements, 1);
  EXPECT_EQ(f.seekByteTable, std::vector<uint32_t>{120});
  EXPECT_EQ(f.wavHeaderData, spec.wavHeader);
  ASSERT_TRUE(f.descriptor);
  EXPECT_EQ(f.descriptor->descriptorBytes, 52u);
  // The element count is this length divided by the 4 bytes of an entry.
  EXPECT_EQ(f.descriptor->seekTableBytes, 4u);
  EXPECT_TRUE(f.seekBitTable.empty());
}

TEST(HeaderAnalyzer, FindsTheMagicBehindTagsPaddingAndJunk) {
  const uint32_t s = 100;
  // A tag is written only for a body or a footer, so an empty spec gives a stream that starts with
  // the junk or with the magic itself.
  const auto stream = [](test::Id3v2Spec id3, size_t junk) {
    ByteWriter w;
    if (id3.bodyBytes || id3.footer) test::WriteId3v2(w, id3);
    w.Fill(0x55, junk);
    WriteCurrentHeader(w, OneFrame());
    w.Zeros(16);
    return w.Take();
  };
  constexpr size_t kLimit = HeaderAnalyzer::kMaxJunkBytes;
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int64_t prefix;  // -1: not found
  };
  // An ID3v2 header and a footer take 10 bytes each, so a 100-byte body ends at 110, or at 120
  // with the footer. The oversized tag claims 2^28 - 1 bytes, and the search does not fall back to
  // the magic right behind its header. Nine bytes cannot hold a tag header at all, so there the
  // letters ID3 are plain junk and the magic is found at 3.
  const Case cases[] = {
      {"at the start", stream({}, 0), 0},
      {"tag, zero padding", stream({.bodyBytes = s, .zeroPadding = 3}, 0), s + 13},
      {"tag with footer", stream({.bodyBytes = s, .footer = true}, 0), s + 20},
      {"tag, padding, junk", stream({.bodyBytes = s, .zeroPadding = 5}, 9), s + 10 + 5 + 9},
      {"junk at the limit", stream({}, kLimit), kLimit},
      {"junk one past the limit", stream({}, kLimit + 1), -1},
      // Padding after a tag is skipped whatever its length; after a footer it
      // is junk and counts toward the limit.
      {"long padding", stream({.bodyBytes = s, .zeroPadding = kLimit + 10}, 0),
       s + 10 + kLimit + 10},
      {"long padding after footer",
       stream({.bodyBytes = s, .footer = true, .zeroPadding = kLimit + 10}, 0), -1},
      {"tag larger than the stream",
       {'I', 'D', '3', 4, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F, 'M', 'A', 'C', ' '},
       -1},
      {"no magic", std::vector<uint8_t>(5000, 0x20), -1},
      {"shorter than an ID3v2 header", {'I', 'D', '3', 'M', 'A', 'C', ' ', 0xD6, 0x0F}, 3},
  };
  for (const Case& c : cases) {
    // Chunks of 3 are shorter than the four-byte magic, so it has to be recognised across read
    // borders.
    for (int32_t chunk : {0, 3}) {
      MemoryStreamIo io(c.bytes);
      io.SetMaxChunk(chunk);
      // Starting away from 0 shows two things: the search begins at the front of the stream
      // regardless, and a failed search puts the position back.
      ASSERT_EQ(io.Seek(7, SeekOrigin::Begin), ErrorCode::Ok);
      const int32_t found = HeaderAnalyzer(&io).FindStart();
      EXPECT_EQ(found, c.prefix) << c.what << ", chunk " << chunk;
      // Left at the magic, or where it was.
      EXPECT_EQ(io.Tell(), c.prefix >= 0 ? c.prefix : 7) << c.what;
    }
  }
}

TEST(HeaderAnalyzer, StoredLengthsOfDescriptorAndHeaderAreHonoured) {
  CurrentHeaderLayout spec = OneFrame();
  // Both lengths exceed the fixed fields, by 8 and by 6 bytes. The header therefore starts at 60
  // and the seek table at 90; code that used 52 and 24 instead would read the 0xEE bytes as
  // fields.
  spec.descriptorBytes = 60;
  spec.headerBytes = 30;
  spec.seekTable = {77};
  std::vector<uint8_t> bytes = CurrentStream(spec);
  // Garbage in the skipped bytes must not be read as fields.
  for (size_t i = 52; i < 60; ++i) bytes[i] = 0xEE;
  // The header's known fields end at 60 + 24 = 84, so the rest up to 90 must be skipped.
  for (size_t i = 84; i < 90; ++i) bytes[i] = 0xEE;
  const Result r = AnalyzeBytes(bytes);
  ASSERT_EQ(r.code, ErrorCode::Ok);
  EXPECT_EQ(r.facts.finalFrameBlocks, 1000u);
  EXPECT_EQ(r.facts.channels, 2);
  EXPECT_EQ(r.facts.seekByteTable, std::vector<uint32_t>{77});
}

// The two versions sit on either side of the switch. Whether a descriptor is present in the facts
// tells which layout was read.
TEST(HeaderAnalyzer, VersionPicksTheLayout) {
  for (uint16_t version : {3979, 3980}) {
    // The same bytes read as either layout.
    CurrentHeaderLayout spec = OneFrame();
    spec.version = version;
    spec.frameDataBytes = 1;  // the legacy frame count
    const Result r = AnalyzeBytes(CurrentStream(spec, 4096));
    ASSERT_EQ(r.code, ErrorCode::Ok) << version;
    EXPECT_EQ(r.facts.fileVersion, version);
    EXPECT_EQ(static_cast<bool>(r.facts.descriptor), version == 3980) << version;
  }
}

TEST(HeaderAnalyzer, LegacyBlocksPerFrame) {
  struct Case {
    uint32_t version, level, blocks;
  };
  // From 3950 a frame has 294912 blocks, from 3900 it has 73728, and below 3800 it has 9216.
  // Between 3800 and 3899 the level decides, and only 4000 gives the larger size: 5000 falls back
  // to 9216, so the comparison is for equality.
  const Case cases[] = {
      {3970, 1000, 294912}, {3950, 2000, 294912}, {3949, 5000, 73728}, {3900, 1000, 73728},
      {3899, 4000, 73728},  {3800, 4000, 73728},  {3800, 3000, 9216},  {3899, 5000, 9216},
      {3799, 4000, 9216},   {3100, 2000, 9216},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LegacyBlocksPerFrame(c.version, c.level), c.blocks) << c.version << "/" << c.level;
  }
  // The legacy header stores no frame size, so the analyzer has to apply the rule itself. One full
  // frame and the final 5 blocks give the total.
  LegacyHeaderLayout spec;
  spec.version = 3800;
  spec.compressionLevel = 4000;
  spec.totalFrames = 2;
  spec.finalFrameBlocks = 5;
  spec.formatFlags = FormatFlag::CreateWavHeader;
  spec.seekByteTable = {0, 0};
  spec.seekBitTable = {0, 0};
  ByteWriter w;
  WriteLegacyHeader(w, spec);
  w.Zeros(16);
  const Result r = AnalyzeBytes(w.Take());
  ASSERT_EQ(r.code, ErrorCode::Ok);
  EXPECT_EQ(r.facts.blocksPerFrame, 73728u);
  EXPECT_EQ(r.facts.totalBlocks, 73728 + 5);
}

TEST(HeaderAnalyzer, LegacyOptionalFieldsInStreamOrder) {
  LegacyHeaderLayout spec;
  spec.version = 3800;
  spec.formatFlags = FormatFlag::HasPeakLevel | FormatFlag::HasSeekElements;
  // The peak level precedes the element count. If its four bytes were not skipped, this value
  // would be taken for a count far beyond the stream.
  spec.peakLevel = 0xDEADBEEF;
  spec.totalFrames = 3;  // the element count below differs on purpose
  // The stored count wins over the three frames; going by the frames would read one entry too many
  // and shift the bit table.
  spec.seekElements = 2;
  spec.wavHeader = {1, 2, 3, 4, 5};
  spec.seekByteTable = {100, 200};
  spec.seekBitTable = {7, 9};
  spec.wavTerminatingBytes = 3;
  ByteWriter w;
  w.Fill(0x11, 5);  // leading junk
  WriteLegacyHeader(w, spec);
  w.Zeros(64);
  const Result r = AnalyzeBytes(w.Take());
  ASSERT_EQ(r.code, ErrorCode::Ok);
  EXPECT_EQ(r.facts.prefixBytes, 5u);
  EXPECT_EQ(r.facts.seekTableElements, 2);
  EXPECT_EQ(r.facts.wavHeaderBytes, 5);
  EXPECT_EQ(r.facts.wavHeaderData, spec.wavHeader);
  EXPECT_EQ(r.facts.seekByteTable, spec.seekByteTable);
  EXPECT_EQ(r.facts.seekBitTable, spec.seekBitTable);
  EXPECT_EQ(r.facts.totalFrames, 3);
  EXPECT_EQ(r.facts.wavTerminatingBytes, 3);
  EXPECT_FALSE(r.facts.descriptor);

  // Later versions keep no bit table; without the count the frames decide.
  spec.version = 3810;
  // Clearing the flags drops both the peak level and the element count from the header. The WAV
  // header is still stored.
  spec.formatFlags = 0;
  spec.totalFrames = 2;
  spec.seekBitTable = {};
  ByteWriter later;
  WriteLegacyHeader(later, spec);
  later.Zeros(64);
  const Result r2 = AnalyzeBytes(later.Take());
  ASSERT_EQ(r2.code, ErrorCode::Ok);
  EXPECT_EQ(r2.facts.seekTableElements, 2);
  EXPECT_EQ(r2.facts.seekByteTable, spec.seekByteTable);
  EXPECT_TRUE(r2.facts.seekBitTable.empty());
}

TEST(HeaderAnalyzer, LegacySampleSizeFromFlags) {
  // Bit 0x1 selects 8 bits and bit 0x8 selects 24; with both set, 8 wins. Bit 0x2 has no say in
  // the sample size, so 16 remains.
  const std::pair<uint16_t, int32_t> cases[] = {
      {0x0, 16}, {0x1, 8}, {0x8, 24}, {0x9, 8}, {0x2, 16}};
  for (const auto& [flags, bits] : cases) {
    LegacyHeaderLayout spec;
    spec.formatFlags = static_cast<uint16_t>(flags | FormatFlag::CreateWavHeader);
    spec.seekByteTable = {0};
    ByteWriter w;
    WriteLegacyHeader(w, spec);
    const Result r = AnalyzeBytes(w.Take());
    ASSERT_EQ(r.code, ErrorCode::Ok);
    EXPECT_EQ(r.facts.bitsPerSample, bits) << flags;
  }
}

// The final frame's 1000 blocks are still in the header but must not count when there are no
// frames. A length of 0 must also not become a divisor for the bitrate.
TEST(HeaderAnalyzer, ZeroFrames) {
  CurrentHeaderLayout spec = OneFrame();
  spec.totalFrames = 0;
  spec.seekTable = {};
  const Result current = AnalyzeBytes(CurrentStream(spec));
  ASSERT_EQ(current.code, ErrorCode::Ok);
  EXPECT_EQ(current.facts.totalBlocks, 0);
  EXPECT_EQ(current.facts.lengthMs, 0);
  EXPECT_EQ(current.facts.averageBitrate, 0u);

  // The legacy layout refuses a zero frame count, which the current one accepts.
  LegacyHeaderLayout legacy;
  legacy.totalFrames = 0;
  ByteWriter w;
  WriteLegacyHeader(w, legacy);
  w.Zeros(64);
  EXPECT_EQ(AnalyzeBytes(w.Take()).code, ErrorCode::Failed);
}

TEST(HeaderAnalyzer, FiguresOfExtremeFieldsStayDefined) {
  CurrentHeaderLayout spec = OneFrame();
  // The length is a division by the sample rate, and the average bitrate a division by the length,
  // so both need a guard against zero.
  spec.sampleRate = 0;
  Result r = AnalyzeBytes(CurrentStream(spec));
  ASSERT_EQ(r.code, ErrorCode::Ok);
  EXPECT_EQ(r.facts.lengthMs, 0);
  EXPECT_EQ(r.facts.averageBitrate, 0u);
  EXPECT_EQ(r.facts.decompressedBitrate, 0);

  // Wrapping counts and lengths far outside 32 bits.
  spec.sampleRate = 1;
  // The total is 0x7FFFFFFE full frames of one block plus one, exactly INT32_MAX. At 1 Hz each
  // block lasts 1000 ms, so the length has to be clamped.
  spec.totalFrames = 0x7FFFFFFF;
  spec.blocksPerFrame = 1;
  spec.finalFrameBlocks = 1;
  spec.channels = 0xFFFF;
  spec.bitsPerSample = 0xFFFF;
  r = AnalyzeBytes(CurrentStream(spec));
  ASSERT_EQ(r.code, ErrorCode::Ok);
  EXPECT_EQ(r.facts.totalBlocks, INT32_MAX);
  EXPECT_EQ(r.facts.lengthMs, INT32_MAX);  // saturated
  // 65535 bits make 8191 whole bytes per sample, and the product 536797185 still fits in 32 bits.
  EXPECT_EQ(r.facts.blockAlign, 8191 * 65535);
  // Unlike the length, the data size wraps modulo 2^32 instead of saturating: the result is 2^31 -
  // 536797185 = 1610686463.
  EXPECT_EQ(r.facts.wavDataBytes, static_cast<int32_t>(8191u * 65535u * 0x7FFFFFFFu));

  spec.blocksPerFrame = 0xFFFFFFFF;  // (frames - 1) * blocks wraps to 1 block
  // 0x7FFFFFFE * 0xFFFFFFFF wraps to 0x80000002, and adding 0x7FFFFFFF wraps again to 1. The sum
  // has to be done unsigned, since signed overflow is undefined.
  spec.finalFrameBlocks = 0x7FFFFFFF;
  r = AnalyzeBytes(CurrentStream(spec));
  ASSERT_EQ(r.code, ErrorCode::Ok);
  EXPECT_EQ(r.facts.totalBlocks, 1);
}

// Lengths from the header must be checked before memory is set aside for them; otherwise a stream
// of a few hundred bytes could demand gigabytes.
TEST(HeaderAnalyzer, RefusesLengthsTheStreamCannotHold) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  {
    CurrentHeaderLayout spec = OneFrame();
    spec.seekTableBytes = 0x7FFFFFF0;
    cases.push_back({"current seek table", CurrentStream(spec)});
    spec = OneFrame();
    // The stored length is looked at only with the generated-header flag clear.
    spec.formatFlags = 0;
    spec.wavHeaderBytes = 0x10000000;
    cases.push_back({"current WAV header", CurrentStream(spec)});
    std::vector<uint8_t> bytes = CurrentStream(OneFrame());
    ByteWriter patched;
    patched.Bytes(bytes);
    // The descriptor's own length is at offset 8, behind the magic, the version and two more
    // bytes.
    patched.Patch32(8, 0xFFFFFFF0);
    cases.push_back({"descriptor", patched.Take()});
  }
  const auto legacy = [](LegacyHeaderLayout spec) {
    ByteWriter w;
    WriteLegacyHeader(w, spec);
    w.Zeros(256);
    return w.Take();
  };
  {
    LegacyHeaderLayout spec;
    spec.formatFlags = FormatFlag::HasSeekElements | FormatFlag::CreateWavHeader;
    // Four bytes per element make exactly 2^32, which is 0 in 32-bit arithmetic and would pass a
    // size check. The next case wraps to 0xFFFFFFFC, or -4 when signed.
    spec.seekElements = 0x40000000;
    cases.push_back({"legacy seek elements", legacy(spec)});
    spec.seekElements = 0xFFFFFFFF;
    cases.push_back({"legacy seek elements, 32-bit overflow", legacy(spec)});
    spec = LegacyHeaderLayout{};
    spec.formatFlags = FormatFlag::CreateWavHeader;
    // Without a stored element count the frame count sizes the table: here 0x80000000 bytes, a
    // negative number in a signed 32-bit size.
    spec.totalFrames = 0x20000000;
    cases.push_back({"legacy frame count as table size", legacy(spec)});
    spec = LegacyHeaderLayout{};
    spec.wavHeaderBytes = 0x7FFFFFFF;
    cases.push_back({"legacy WAV header", legacy(spec)});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(AnalyzeBytes(c.bytes).code, ErrorCode::Failed) << c.what;
  }
  // A WAV header length is ignored when none is stored.
  CurrentHeaderLayout built = OneFrame();
  // The same length that is refused above does no harm here, as the generated header is 44 bytes
  // whatever the field says.
  built.wavHeaderBytes = 0x7FFFFFFF;
  const Result r = AnalyzeBytes(CurrentStream(built));
  ASSERT_EQ(r.code, ErrorCode::Ok);
  EXPECT_EQ(r.facts.wavHeaderBytes, 44);
}

TEST(HeaderAnalyzer, ShortReadsLeaveZeros) {
  CurrentHeaderLayout spec = OneFrame();
  spec.formatFlags = 0;
  spec.totalFrames = 4;
  spec.seekTable = {11, 22};
  // The table claims four entries where two are written. The stream has 84 bytes, so the claimed
  // 16 are less than its size although only 8 are left at that point: the claim is accepted and
  // the gap reads as zeros.
  spec.seekTableBytes = 16;
  spec.wavHeaderBytes = 4;
  const Result r = AnalyzeBytes(CurrentStream(spec, 0));
  ASSERT_EQ(r.code, ErrorCode::Ok);
  EXPECT_EQ(r.facts.seekByteTable, (std::vector<uint32_t>{11, 22, 0, 0}));
  EXPECT_EQ(r.facts.wavHeaderData, (std::vector<uint8_t>{0, 0, 0, 0}));

  // A stream that ends inside the header reads as zeros from there...
  std::vector<uint8_t> cut = CurrentStream(OneFrame());
  // Keeps only the first 8 bytes of the header, which end with the frame size. The frame and
  // channel counts behind it become 0, while the element count survives because it comes from the
  // descriptor.
  cut.resize(52 + 8);
  const Result r2 = AnalyzeBytes(cut);
  ASSERT_EQ(r2.code, ErrorCode::Ok);
  EXPECT_EQ(r2.facts.blocksPerFrame, 73728u);
  EXPECT_EQ(r2.facts.totalFrames, 0);
  EXPECT_EQ(r2.facts.channels, 0);
  EXPECT_EQ(r2.facts.seekTableElements, 1);
  // ...but one that ends inside the descriptor cannot hold it.
  cut.resize(20);
  EXPECT_EQ(AnalyzeBytes(cut).code, ErrorCode::Failed);
}

// Holds the same bytes as its base and differs only in the reported size, so a refusal can come
// from nothing else.
class UnmeasurableStream : public MemoryStreamIo {
 public:
  using MemoryStreamIo::MemoryStreamIo;
  int64_t Size() override { return -1; }
};

TEST(HeaderAnalyzer, BadCallsAndUnmeasurableStreams) {
  SourceFacts facts;
  EXPECT_EQ(HeaderAnalyzer(nullptr).Analyze(&facts), ErrorCode::InvalidParameter);
  MemoryStreamIo io(CurrentStream(OneFrame()));
  EXPECT_EQ(HeaderAnalyzer(&io).Analyze(nullptr), ErrorCode::InvalidParameter);
  // The null output was refused before the stream was touched.
  EXPECT_EQ(io.ReadCalls(), 0);
  // A stream that cannot say its size (-1) is refused.
  UnmeasurableStream big(CurrentStream(OneFrame()));
  EXPECT_EQ(HeaderAnalyzer(&big).Analyze(&facts), ErrorCode::Failed);
  // Too short for the magic.
  EXPECT_EQ(AnalyzeBytes({'M', 'A', 'C'}).code, ErrorCode::Failed);
}

}  // namespace
}  // namespace ape
