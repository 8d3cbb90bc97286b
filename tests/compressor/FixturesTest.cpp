// Small fixtures worked out by hand, for the places where a round trip through
// our own decoder could hide a mistake both sides share: the checksum, the
// stereo split and the order of the coded channels, the stage predictors,
// the deferred filter update, and the bytes of a whole tiny stream.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "compressor/core/ApeEncoder.h"
#include "compressor/core/ChannelEncoder.h"
#include "compressor/core/FrameCrc.h"
#include "tests/compressor/EncoderTestSupport.h"
#include "tests/compressor/ReferenceRangeReader.h"
#include "tests/support/BitwiseCrc32.h"

namespace ape::enc {
namespace {

TEST(Fixtures, CrcCheckValueAndEveryLength) {
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(Crc32(check, 9), 0xCBF43926u);
  std::vector<uint8_t> bytes;
  for (int n = 0; n < 70; ++n) {
    EXPECT_EQ(Crc32(bytes.data(), bytes.size()), ape::test::BitwiseCrc32(bytes)) << n;
    bytes.push_back(static_cast<uint8_t>(n * 37 + 11));
  }
}

// The frame bytes of a stream in reading order: the stored 4-byte groups,
// counted from the first frame, are read back to front.
std::vector<uint8_t> ReadingOrder(const std::vector<uint8_t>& stream, size_t first, size_t end) {
  std::vector<uint8_t> out;
  for (size_t g = first; g + 4 <= end; g += 4) {
    for (int i = 3; i >= 0; --i) out.push_back(stream[g + static_cast<size_t>(i)]);
  }
  return out;
}

// One block c0 = 105, c1 = 94: X = 100, Y = -11 (trunc(-11 / 2) = -5). At
// level 1000 the first residuals are the values themselves; from 3950 Y is
// coded first. 8-bit stores 105 as 233 and 94 as 222.
TEST(Fixtures, StereoSplitAndChannelOrder) {
  struct Case {
    int32_t version;
    int32_t bits;
    std::vector<uint8_t> pcm;
    int32_t first, second;
  };
  const Case cases[] = {
      {3990, 16, {105, 0, 94, 0}, -11, 100},
      {3950, 8, {233, 222}, -11, 100},
      {3930, 24, {105, 0, 0, 94, 0, 0}, 100, -11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    EncodeOptions options;
    options.version = c.version;
    options.level = 1000;
    std::vector<uint8_t> stream;
    ASSERT_EQ(
        EncodeToMemory(PcmFormat{44100, c.bits, 2}, c.pcm.data(), c.pcm.size(), options, &stream),
        ErrorCode::Ok);
    const size_t first = c.version >= 3980 ? 80 : 36;  // head bytes with one frame
    ASSERT_EQ(test::Le32(stream, first - 4), first);   // the seek table's one entry
    const std::vector<uint8_t> body = ReadingOrder(stream, first, stream.size());
    const uint32_t crcWord =
        static_cast<uint32_t>(body[0]) << 24 | body[1] << 16 | body[2] << 8 | body[3];
    EXPECT_EQ(crcWord, ape::test::BitwiseCrc32(c.pcm) >> 1);  // no special codes
    ReferenceReader reader(body, c.version, 4);
    ResidualState a, b;
    EXPECT_EQ(reader.Residual(a), c.first);
    EXPECT_EQ(reader.Residual(b), c.second);
  }
}

// Residuals of 100, 100, 100 at level 1000, by hand:
//  3950: e = 100, 4, 4 (4 = 100 - (3100 >> 5)); r0 = 100; r1 = 4 - (67700 >> 10)
//        = -62, which moves coefA to 359, 316; r2 = 4 - (-39800 >> 10) = 43.
//  3930: r0 = 100 moves every coefficient up (zero inputs count as positive):
//        361, 318, -108, 99; r1 = 4 - (67900 >> 9) = -128, which moves them
//        by -sign(100, 100, 0, 0): 360, 317, -109, 98; r2 = 4 - (-39892 >> 9) = 82.
// Level 2000 (3990) adds the 16/11 filter: its first two outputs pass
// unchanged; r1 < 0 then adds the first output's step (-32) to the newest
// coefficient, so the third prediction is (-32 x -62 + 1024) >> 11 = 1.
TEST(Fixtures, StagePredictorsAndTheDeferredFilterUpdate) {
  struct Case {
    int32_t version, level;
    int32_t expected[3];
  };
  const Case cases[] = {
      {3950, 1000, {100, -62, 43}},
      {3930, 1000, {100, -128, 82}},
      {3990, 2000, {100, -62, 42}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version * 10000 + c.level);
    ErrorCode rc;
    auto channel = ChannelEncoder::Create(c.level, c.version, &rc);
    ASSERT_TRUE(channel);
    const int32_t values[3] = {100, 100, 100};
    int32_t residuals[3] = {};
    channel->Encode(values, residuals, 3);
    EXPECT_EQ(std::vector<int32_t>(residuals, residuals + 3),
              std::vector<int32_t>(c.expected, c.expected + 3));
  }
}

// A whole stream: ten silent 16-bit mono blocks at version 3990, level 1000.
TEST(Fixtures, WholeSilentStreamByteForByte) {
  const std::vector<uint8_t> pcm(20, 0);
  std::vector<uint8_t> stream;
  EncodeOptions options;
  options.level = 1000;
  ASSERT_EQ(EncodeToMemory(PcmFormat{44100, 16, 1}, pcm.data(), pcm.size(), options, &stream),
            ErrorCode::Ok);
  const uint32_t crcWord = 0x80000000u | ape::test::BitwiseCrc32(pcm) >> 1;
  std::vector<uint8_t> expected = {
      'M', 'A', 'C', ' ', 0x96, 0x0F, 0, 0,  // magic, 3990
      52, 0, 0, 0, 24, 0, 0, 0,              // descriptor and header lengths
      4, 0, 0, 0, 0, 0, 0, 0,                // seek table bytes, no WAV header
      16, 0, 0, 0, 0, 0, 0, 0,               // frame data bytes, 64-bit
      0, 0, 0, 0,                            // no terminating data
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xE8, 0x03, 0x20,
      0x00,                                  // level 1000, flags: build the WAV header
      0x00, 0x20, 0x01, 0x00,                // 73728 blocks per frame
      10, 0, 0, 0, 1, 0, 0, 0, 16, 0, 1, 0,  // final frame blocks, frames, bits, channels
      0x44, 0xAC, 0, 0,                      // 44100
      80, 0, 0, 0,                           // the frame starts at byte 80
      // The frame in stored order: checksum word with bit 31 set, the special
      // codes word (first channel silent), then the body (skipped byte and
      // four code bytes, all zero) and padding to the end of its group.
      static_cast<uint8_t>(crcWord), static_cast<uint8_t>(crcWord >> 8),
      static_cast<uint8_t>(crcWord >> 16), static_cast<uint8_t>(crcWord >> 24), 1, 0, 0, 0, 0, 0, 0,
      0, 0, 0, 0, 0};
  EXPECT_EQ(stream, expected);
}

// The older layout: 32-byte header, the stored WAV header, then the seek table.
TEST(Fixtures, OlderLayoutFields) {
  const std::vector<uint8_t> pcm(20, 128);
  EncodeOptions options;
  options.version = 3950;
  options.level = 2000;
  options.wavHeader.assign(44, 0x11);
  options.wavTerminating = {7, 7};
  std::vector<uint8_t> stream;
  ASSERT_EQ(EncodeToMemory(PcmFormat{8000, 8, 2}, pcm.data(), pcm.size(), options, &stream),
            ErrorCode::Ok);
  const std::vector<uint8_t> head = {
      'M',  'A',  'C',  ' ',  0x6E, 0x0F,         // 3950
      0xD0, 0x07, 0x03, 0x00,                     // level 2000; flags: checksums, 8 bits
      2,    0,    0x40, 0x1F, 0,    0,            // channels, 8000
      44,   0,    0,    0,    2,    0,    0, 0,   // WAV header and terminating lengths
      1,    0,    0,    0,    10,   0,    0, 0};  // frames, final frame blocks
  ASSERT_GT(stream.size(), 80u);
  EXPECT_EQ(std::vector<uint8_t>(stream.begin(), stream.begin() + 32), head);
  EXPECT_EQ(std::vector<uint8_t>(stream.begin() + 32, stream.begin() + 76), options.wavHeader);
  EXPECT_EQ(test::Le32(stream, 76), 80u);
  EXPECT_EQ(std::vector<uint8_t>(stream.end() - 2, stream.end()), options.wavTerminating);
}

}  // namespace
}  // namespace ape::enc
