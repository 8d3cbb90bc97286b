// The source object: construction from streams and names, every source key,
// frame figures at the table's bounds, and the WAV header and terminating
// data areas.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "decoder/container/ApeSource.h"
#include "decoder/container/LocalFileIo.h"
#include "decoder/container/TagReader.h"
#include "decoder/container/TextConversion.h"
#include "decoder/container/WaveFormat.h"
#include "tests/support/MemoryStreamIo.h"
#include "tests/support/StreamWriter.h"
#include "tests/support/TempDir.h"

namespace ape {
namespace {

using test::ByteWriter;
using test::CurrentHeaderLayout;
using test::MemoryStreamIo;

// Has to match the tag ThreeFrames writes: a 10-byte ID3v2 header plus the 30 body bytes. Seek
// table entries count from the first byte after the tag, so the tests add this to get stream
// positions.
constexpr uint32_t kPrefix = 40;  // ID3v2 tag of 30 body bytes
const std::string kTerminating = "TERMINATE!";

// Three frames of 100, 150 and 77 bytes behind an ID3v2 tag, then the
// terminating bytes and an ID3v1 tag.
std::vector<uint8_t> ThreeFrames(uint16_t flags = FormatFlag::CreateWavHeader) {
  ByteWriter w;
  test::WriteId3v2(w, {.bodyBytes = 30});
  CurrentHeaderLayout spec;
  spec.formatFlags = flags;
  spec.compressionLevel = 4000;
  spec.blocksPerFrame = 4410;  // 100 ms
  spec.finalFrameBlocks = 20;  // under 1 ms
  spec.totalFrames = 3;
  // A WAV header is stored only when the flag does not ask for a generated one. Its seven bytes
  // sit between the seek table and the first frame and push every frame back by seven.
  if (!(flags & FormatFlag::CreateWavHeader)) spec.wavHeader = {'R', 'I', 'F', 'F', 9, 9, 9};
  // Descriptor, header and three 4-byte seek entries make 88, or 95 with the stored WAV header.
  // The table then reads 88, 188, 338, and the gaps between entries are the sizes of the first two
  // frames.
  const uint32_t first = 52 + 24 + 12 + static_cast<uint32_t>(spec.wavHeader.size());
  spec.seekTable = {first, first + 100, first + 250};
  spec.wavTerminatingBytes = static_cast<uint32_t>(kTerminating.size());
  WriteCurrentHeader(w, spec);
  w.Fill(0xF0, 100).Fill(0xF1, 150).Fill(0xF2, 77);
  w.Text(kTerminating);
  test::WriteId3v1(w, {.title = "t"});
  return w.Take();
}

// The totals follow from 2 * 4410 + 20 = 8840 blocks. At 44100 Hz that is 200.45 ms, cut to 200,
// and 44100 * 32 bits per second gives 1411 kbit/s. The header counts as 44 bytes although none is
// stored, because the flag has it generated. A key the source does not know answers -1.
TEST(ApeSource, AnswersTheFactsKeys) {
  MemoryStreamIo io(ThreeFrames());
  ErrorCode error = ErrorCode::Failed;
  ApeSource source(&error, &io);
  ASSERT_EQ(error, ErrorCode::Ok);
  const SourceFacts& f = source.Facts();
  const std::pair<InfoKey, int64_t> cases[] = {
      {InfoKey::FileVersion, 3990},
      {InfoKey::CompressionLevel, 4000},
      {InfoKey::FormatFlags, FormatFlag::CreateWavHeader},
      {InfoKey::SampleRate, 44100},
      {InfoKey::BitsPerSample, 16},
      {InfoKey::BytesPerSample, 2},
      {InfoKey::Channels, 2},
      {InfoKey::BlockAlign, 4},
      {InfoKey::BlocksPerFrame, 4410},
      {InfoKey::FinalFrameBlocks, 20},
      {InfoKey::TotalFrames, 3},
      {InfoKey::WavHeaderBytes, 44},
      {InfoKey::WavTerminatingBytes, 10},
      {InfoKey::WavDataBytes, 4 * 8840},
      {InfoKey::WavTotalBytes, 4 * 8840 + 44 + 10},
      {InfoKey::ApeTotalBytes, static_cast<int64_t>(io.Bytes().size())},
      {InfoKey::TotalBlocks, 8840},
      {InfoKey::LengthMs, 200},
      {InfoKey::AverageBitrate, f.averageBitrate},
      {InfoKey::DecompressedBitrate, 1411},
      {InfoKey::PeakLevel, -1},
      {static_cast<InfoKey>(999), -1},
      {InfoKey::CurrentBlock, -1},  // a decoder's key
  };
  for (const auto& [key, value] : cases) {
    EXPECT_EQ(source.GetInfo(key), value) << static_cast<int>(key);
  }
  // The table compares the average bitrate only with the facts record itself, so this line rules
  // out a zero in both places.
  EXPECT_GT(f.averageBitrate, 0u);
  // Pointer answers travel as intptr_t. Comparing addresses shows that the source hands out its
  // own objects rather than copies.
  EXPECT_EQ(source.GetInfo(InfoKey::IoSource), reinterpret_cast<intptr_t>(&io));
  EXPECT_EQ(source.GetInfo(InfoKey::Tag), reinterpret_cast<intptr_t>(source.Tags()));
  EXPECT_EQ(source.GetInfo(InfoKey::FactsRecord), reinterpret_cast<intptr_t>(&f));
  ASSERT_NE(source.Tags(), nullptr);
  EXPECT_TRUE(source.Tags()->Analyzed());

  WAVEFORMATEX format;
  // This key writes through the address passed as the parameter and answers 0 for success, not a
  // value.
  EXPECT_EQ(source.GetInfo(InfoKey::WaveFormat, reinterpret_cast<intptr_t>(&format)), 0);
  EXPECT_EQ(format.nBlockAlign, 4);
  EXPECT_EQ(format.nSamplesPerSec, 44100u);
}

// Walks the frame index from one below the table to one past it. Outside the range, positions and
// bitrates answer 0 while sizes and block counts answer -1, so a caller cannot use one test for
// all keys.
TEST(ApeSource, FrameFigures) {
  MemoryStreamIo io(ThreeFrames());
  ErrorCode error = ErrorCode::Failed;
  ApeSource source(&error, &io);
  ASSERT_EQ(error, ErrorCode::Ok);
  const int64_t firstFrame = kPrefix + 52 + 24 + 12;
  struct Case {
    intptr_t frame;
    int64_t seekByte, frameBytes, frameBlocks, bitrate;
  };
  // Frame 1 holds 1200 bits in 100 ms, hence 12. Frame 2 has no following entry, so its size comes
  // from the stream's end: 593 - 128 - 10 = 455, less its start at 378, leaves 77.
  const Case cases[] = {
      {-1, 0, -1, -1, 0},
      {0, firstFrame, 100, 4410, 8},  // 800 bits in 100 ms
      {1, firstFrame + 100, 150, 4410, 12},
      // The last frame ends before the terminating bytes and the 128-byte tag;
      // 20 blocks are under 1 ms.
      {2, firstFrame + 250, 77, 20, 0},
      {3, 0, -1, -1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(source.GetInfo(InfoKey::SeekByte, c.frame), c.seekByte) << c.frame;
    EXPECT_EQ(source.GetInfo(InfoKey::FrameBytes, c.frame), c.frameBytes) << c.frame;
    EXPECT_EQ(source.GetInfo(InfoKey::FrameBlocks, c.frame), c.frameBlocks) << c.frame;
    EXPECT_EQ(source.GetInfo(InfoKey::FrameBitrate, c.frame), c.bitrate) << c.frame;
    // The current layout has no bit table, so the bit offset is 0 for valid and invalid indices
    // alike.
    EXPECT_EQ(source.GetInfo(InfoKey::SeekBit, c.frame), 0) << c.frame;
  }
}

// The stored table may be shorter than the frame count, so lookups must be bounded by the table
// and not by the number of frames.
TEST(ApeSource, FrameIndicesWithoutSeekTableEntries) {
  // Five frames, but a table of two entries.
  ByteWriter w;
  CurrentHeaderLayout spec;
  spec.formatFlags = FormatFlag::CreateWavHeader;
  spec.totalFrames = 5;
  spec.finalFrameBlocks = 7;
  spec.seekTable = {84, 184};
  WriteCurrentHeader(w, spec);
  w.Zeros(400);
  MemoryStreamIo io(w.Take());
  ErrorCode error = ErrorCode::Failed;
  ApeSource source(&error, &io);
  ASSERT_EQ(error, ErrorCode::Ok);
  // Needs two neighbouring entries: 184 - 84 = 100. Frame 1 has a start but no successor, so its
  // size is unknown even though its position still answers 184.
  EXPECT_EQ(source.GetInfo(InfoKey::FrameBytes, 0), 100);
  for (intptr_t frame : {1, 2, 3, 4}) {
    EXPECT_EQ(source.GetInfo(InfoKey::FrameBytes, frame), -1) << frame;
    EXPECT_EQ(source.GetInfo(InfoKey::FrameBitrate, frame), 0) << frame;
  }
  EXPECT_EQ(source.GetInfo(InfoKey::SeekByte, 1), 184);
  for (intptr_t frame : {2, 3, 4}) EXPECT_EQ(source.GetInfo(InfoKey::SeekByte, frame), 0);
  // Block counts come from the header's counts alone and need no seek entry.
  EXPECT_EQ(source.GetInfo(InfoKey::FrameBlocks, 4), 7);

  // Legacy bit table, likewise shorter than the frame count.
  test::LegacyHeaderLayout legacy;
  legacy.version = 3800;
  legacy.formatFlags = FormatFlag::HasSeekElements | FormatFlag::CreateWavHeader;
  legacy.totalFrames = 3;
  legacy.seekByteTable = {50};
  legacy.seekBitTable = {13};
  ByteWriter lw;
  WriteLegacyHeader(lw, legacy);
  lw.Zeros(100);
  MemoryStreamIo legacyIo(lw.Take());
  ApeSource old(&error, &legacyIo);
  ASSERT_EQ(error, ErrorCode::Ok);
  EXPECT_EQ(old.GetInfo(InfoKey::SeekBit, 0), 13);
  EXPECT_EQ(old.GetInfo(InfoKey::SeekBit, 1), 0);
  EXPECT_EQ(old.GetInfo(InfoKey::SeekBit, 2), 0);
  // The last frame's size is measured to the end of the stream, but it still needs a start entry,
  // and this frame has none.
  EXPECT_EQ(old.GetInfo(InfoKey::FrameBytes, 2), -1);
}

TEST(ApeSource, WavHeaderData) {
  // The zero is spelled as uint32_t because both elements of the list must have one type for the
  // loop to deduce it.
  for (uint16_t flags : {FormatFlag::CreateWavHeader, uint32_t{0}}) {
    MemoryStreamIo io(ThreeFrames(flags));
    ErrorCode error = ErrorCode::Failed;
    ApeSource source(&error, &io);
    ASSERT_EQ(error, ErrorCode::Ok);
    // 44 bytes when the header is generated, 7 when the stored one is copied out.
    const intptr_t needed = flags ? 44 : 7;
    uint8_t area[64];
    std::memset(area, 0xCC, sizeof area);
    const auto at = reinterpret_cast<intptr_t>(area);
    // One byte too little room must be refused before anything is copied. The 0xCC fill makes a
    // partial write show, and later a write past the needed length.
    EXPECT_EQ(source.GetInfo(InfoKey::WavHeaderData, at, needed - 1), -1);
    EXPECT_EQ(area[0], 0xCC);  // nothing written
    EXPECT_EQ(source.GetInfo(InfoKey::WavHeaderData, at, needed), 0);
    EXPECT_EQ(area[needed], 0xCC);
    if (flags) {
      EXPECT_EQ(std::memcmp(area, "RIFF", 4), 0);
      const uint32_t riff = area[4] | area[5] << 8 | area[6] << 16 | area[7] << 24;
      // The RIFF size leaves out its own first 8 bytes: 35360 data bytes, 10 terminating bytes and
      // the remaining 36 of the 44-byte header make 35406.
      EXPECT_EQ(riff, 4u * 8840 + 10 + 36);
    } else {
      EXPECT_EQ(std::vector<uint8_t>(area, area + 7),
                (std::vector<uint8_t>{'R', 'I', 'F', 'F', 9, 9, 9}));
    }
    // A null address is refused even when the stated room is large enough.
    EXPECT_EQ(source.GetInfo(InfoKey::WavHeaderData, 0, 64), -1);
  }
}

TEST(ApeSource, WavTerminatingDataLeavesThePosition) {
  MemoryStreamIo io(ThreeFrames());
  ErrorCode error = ErrorCode::Failed;
  ApeSource source(&error, &io);
  ASSERT_EQ(error, ErrorCode::Ok);
  // An arbitrary position, so that a read which does not restore it is noticed. The decoder shares
  // this stream, and a moved position would disturb its next read.
  ASSERT_EQ(io.Seek(123, SeekOrigin::Begin), ErrorCode::Ok);
  char area[16] = {};
  const auto at = reinterpret_cast<intptr_t>(area);
  EXPECT_EQ(source.GetInfo(InfoKey::WavTerminatingData, at, 9), -1);
  EXPECT_EQ(source.GetInfo(InfoKey::WavTerminatingData, at, 10), 0);
  // The text matches only if the read stops short of the ID3v1 tag that follows the terminating
  // bytes.
  EXPECT_EQ(std::string(area, 10), kTerminating);
  EXPECT_EQ(io.Tell(), 123);

  // Without terminating bytes nothing is read and nothing moves.
  ByteWriter w;
  CurrentHeaderLayout spec;
  spec.formatFlags = FormatFlag::CreateWavHeader;
  spec.totalFrames = 1;
  spec.seekTable = {80};
  WriteCurrentHeader(w, spec);
  w.Zeros(10);
  MemoryStreamIo plain(w.Take());
  ApeSource none(&error, &plain);
  ASSERT_EQ(error, ErrorCode::Ok);
  ASSERT_EQ(plain.Seek(5, SeekOrigin::Begin), ErrorCode::Ok);
  const int64_t reads = plain.ReadCalls();
  // With nothing to copy, a null address and zero room still count as success.
  EXPECT_EQ(none.GetInfo(InfoKey::WavTerminatingData, 0, 0), 0);
  EXPECT_EQ(plain.ReadCalls(), reads);
  EXPECT_EQ(plain.Tell(), 5);
}

TEST(ApeSource, FailedConstructionHoldsNothing) {
  // No magic anywhere, so the analysis fails. The error starts as Ok to show that the constructor
  // overwrites it.
  MemoryStreamIo junk(std::vector<uint8_t>(2000, 0x33));
  ErrorCode error = ErrorCode::Ok;
  auto* tags = new TagReader(&junk, 0);
  {
    // The inner scope ends the source before the reader is deleted. Had the failed source kept
    // ownership, the reader would be deleted twice.
    ApeSource source(&error, &junk, tags);
    EXPECT_EQ(error, ErrorCode::InvalidInput);
    EXPECT_EQ(source.Stream(), nullptr);
    EXPECT_EQ(source.Tags(), nullptr);
    // The keys stay answerable after a failure: counts read as 0 from empty facts, and frame
    // lookups find no table.
    EXPECT_EQ(source.GetInfo(InfoKey::TotalFrames), 0);
    EXPECT_EQ(source.GetInfo(InfoKey::FrameBytes, 0), -1);
    char area[64];
    EXPECT_EQ(source.GetInfo(InfoKey::WavTerminatingData, reinterpret_cast<intptr_t>(area), 64), 0);
  }
  delete tags;  // not taken by a source that failed

  // The cast picks the stream constructor; a bare nullptr would fit the file name one equally
  // well.
  ApeSource noStream(&error, static_cast<StreamIo*>(nullptr));
  EXPECT_EQ(error, ErrorCode::InvalidInput);
  ApeSource noFile(&error, u"/nonexistent/dir/file.ape");
  EXPECT_EQ(error, ErrorCode::InvalidInput);
  EXPECT_EQ(noFile.Stream(), nullptr);

  // A given tag reader is taken over on success.
  MemoryStreamIo io(ThreeFrames());
  // The source now owns the reader, so the test must not delete it. Unlike a reader the source
  // makes for a plain stream, this one is not analyzed during construction.
  ApeSource source(&error, &io, new TagReader(&io, 0));
  ASSERT_EQ(error, ErrorCode::Ok);
  EXPECT_FALSE(source.Tags()->Analyzed());
  // Forces the tag to be taken into account: without subtracting its 128 bytes the last frame
  // would come out as 205.
  EXPECT_EQ(source.GetInfo(InfoKey::FrameBytes, 2), 77);
}

class ApeSourceFileTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running without a directory.
  void SetUp() override { ASSERT_TRUE(dir_.Ok()); }
  static std::u16string Wide(const std::string& text) {
    WideText wide(AnsiToWide(text.c_str()));
    return std::u16string(wide.get());
  }
  test::TempDir dir_;
};

TEST_F(ApeSourceFileTest, OpensByNameAndOwnsTheFile) {
  const auto name = Wide(dir_.Write("song.ape", ThreeFrames()));
  ErrorCode error = ErrorCode::Failed;
  ApeSource source(&error, name.c_str());
  ASSERT_EQ(error, ErrorCode::Ok);
  // The test passed only a name, so the cast shows which stream type the source created for it.
  auto* file = dynamic_cast<LocalFileIo*>(source.Stream());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->Name(), name);
  EXPECT_TRUE(source.Tags()->Analyzed());
  EXPECT_EQ(source.GetInfo(InfoKey::FrameBytes, 2), 77);
}

TEST_F(ApeSourceFileTest, NetworkNamesDeferTheTagRead) {
  // Relative names that begin like URLs, resolved inside the temp directory.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.Path().c_str()), 0);
  // The prefix is matched without regard to case and needs its colon. The third name lacks one and
  // is treated as an ordinary file. The doubled slash counts as a single one when the path is
  // resolved, so each name still opens a real file.
  for (const std::string scheme : {"hTTp:", "M01P:", "http"}) {
    ASSERT_EQ(mkdir(scheme.c_str(), 0755), 0);
    dir_.Write(scheme + "/song.ape", ThreeFrames());
    ErrorCode error = ErrorCode::Failed;
    ApeSource source(&error, Wide(scheme + "//song.ape").c_str());
    ASSERT_EQ(error, ErrorCode::Ok) << scheme;
    const bool deferred = scheme.back() == ':';
    EXPECT_EQ(source.Tags()->Analyzed(), !deferred) << scheme;
    // The first use reads them.
    EXPECT_EQ(source.GetInfo(InfoKey::FrameBytes, 2), 77) << scheme;
    // The last frame's size depends on the tag length, so asking for it triggered the analysis.
    EXPECT_TRUE(source.Tags()->Analyzed());
  }
  // The working directory belongs to the whole process, and later tests rely on it.
  ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(ApeSourceFileTest, StreamsPast4GiBAreRead) {
  const std::string path = dir_.Write("big.ape", ThreeFrames());
  // Extending the file leaves a hole of zeros, so little disk space is used. The ID3v1 tag is no
  // longer at the end, and the last frame now runs for over 4 GiB.
  const int64_t size = (int64_t{1} << 32) + 1000;
  if (truncate(path.c_str(), size) != 0) GTEST_SKIP() << "no sparse file here";
  ErrorCode error = ErrorCode::Failed;
  ApeSource source(&error, Wide(path).c_str());
  ASSERT_EQ(error, ErrorCode::Ok);
  EXPECT_EQ(source.GetInfo(InfoKey::TotalFrames), 3);
  // The 32-bit answers saturate; the 64-bit ones are exact.
  EXPECT_EQ(source.GetInfo(InfoKey::ApeTotalBytes), INT32_MAX);
  EXPECT_EQ(source.GetInfo(InfoKey::ApeTotalBytes64), size);
  EXPECT_EQ(source.GetInfo(InfoKey::FrameBytes, 2), INT32_MAX);
  // The frame starts at 40 + 338 = 378, small enough for both keys to agree.
  EXPECT_EQ(source.GetInfo(InfoKey::SeekByte64, 2), source.GetInfo(InfoKey::SeekByte, 2));
}

}  // namespace
}  // namespace ape
