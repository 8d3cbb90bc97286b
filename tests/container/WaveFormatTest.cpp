// The wave format record and the 44-byte WAVE header, checked byte by byte.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "decoder/container/WaveFormat.h"

namespace ape {
namespace {

TEST(WaveFormat, RecordFields) {
  struct Case {
    int32_t rate, bits, channels;
    uint16_t blockAlign;
    uint32_t bytesPerSecond;
  };
  const Case cases[] = {
      {44100, 16, 2, 4, 176400},
      {8000, 8, 1, 1, 8000},
      {48000, 24, 6, 18, 864000},
      {44100, 12, 2, 2, 88200},  // bits are divided by 8 first
      // Block align keeps its low 16 bits, and the byte rate follows it.
      {1000, 8, 65537, 1, 1000},
  };
  for (const Case& c : cases) {
    WAVEFORMATEX f;
    std::memset(&f, 0xAB, sizeof f);
    ASSERT_EQ(FillWaveFormatEx(&f, c.rate, c.bits, c.channels), 0);
    EXPECT_EQ(f.wFormatTag, 1);
    EXPECT_EQ(f.nChannels, static_cast<uint16_t>(c.channels));
    EXPECT_EQ(f.nSamplesPerSec, static_cast<uint32_t>(c.rate));
    EXPECT_EQ(f.nBlockAlign, c.blockAlign) << c.bits << "x" << c.channels;
    EXPECT_EQ(f.nAvgBytesPerSec, c.bytesPerSecond);
    EXPECT_EQ(f.wBitsPerSample, c.bits);
    EXPECT_EQ(f.cbSize, 0);
  }
}

TEST(WaveFormat, HeaderBytes) {
  WAVEFORMATEX f;
  ASSERT_EQ(FillWaveFormatEx(&f, 44100, 16, 2), 0);
  uint8_t header[44];
  ASSERT_EQ(FillWaveHeader(header, 1000, &f, 0), 0);
  const uint8_t expected[44] = {
      'R', 'I', 'F', 'F', 0x0C, 0x04, 0,   0,  // 1036
      'W', 'A', 'V', 'E', 'f',  'm',  't', ' ', 16,   0,    0, 0,
      1,   0,   2,   0,   0x44, 0xAC, 0,   0,   0x10, 0xB1, 2, 0,
      4,   0,   16,  0,   'd',  'a',  't', 'a', 0xE8, 0x03, 0, 0,  // 1000
  };
  EXPECT_EQ(std::vector<uint8_t>(header, header + 44),
            std::vector<uint8_t>(expected, expected + 44));

  // Terminating bytes count only in the RIFF length.
  ASSERT_EQ(FillWaveHeader(header, 1000, &f, 24), 0);
  EXPECT_EQ(header[4] | header[5] << 8, 1060);
  EXPECT_EQ(header[40] | header[41] << 8, 1000);
}

TEST(WaveFormat, HeaderCopiesTheRecordAsItStands) {
  WAVEFORMATEX f;
  std::memset(&f, 0, sizeof f);
  f.wFormatTag = 0xFFFE;
  f.nChannels = 9;
  f.nSamplesPerSec = 0x12345678;
  f.nAvgBytesPerSec = 7;
  f.nBlockAlign = 3;
  f.wBitsPerSample = 5;
  f.cbSize = 0xBEEF;
  uint8_t header[48];
  std::memset(header, 0xCC, sizeof header);
  ASSERT_EQ(FillWaveHeader(header, -1, &f, 0), 0);
  EXPECT_EQ(std::memcmp(header + 20, &f, 16), 0);
  EXPECT_EQ(std::memcmp(header + 36, "data", 4), 0);
  EXPECT_EQ(header[44], 0xCC);  // exactly 44 bytes
  // Lengths wrap at 32 bits: -1 + 0 + 36.
  EXPECT_EQ(header[4], 35);
  EXPECT_EQ(header[40] & header[41] & header[42] & header[43], 0xFF);
}

// PCM of 4 GiB and more: the sizes a header cannot hold are marked unknown,
// never wrapped; below that they are exact, also past 2 GiB.
TEST(WaveFormat, HeaderForAnyLength) {
  WAVEFORMATEX format{};
  ASSERT_EQ(FillWaveFormatEx(&format, 96000, 24, 2), 0);
  auto le32 = [](const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
  };
  struct Case {
    int64_t data;
    int32_t terminating;
    uint32_t riff, dataField;
  };
  const Case cases[] = {
      {3000000000, 0, 3000000036u, 3000000000u},
      {0xFFFFFFFFll - 36, 0, 0xFFFFFFFFu, 0xFFFFFFDBu},
      {0xFFFFFFFFll - 36, 1, 0xFFFFFFFFu, 0xFFFFFFFFu},
      {int64_t{6} << 30, 0, 0xFFFFFFFFu, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    uint8_t header[44] = {};
    FillWaveHeaderFor(header, c.data, &format, c.terminating);
    EXPECT_EQ(le32(header + 4), c.riff) << c.data;
    EXPECT_EQ(le32(header + 40), c.dataField) << c.data;
    EXPECT_EQ(std::memcmp(header + 36, "data", 4), 0);
  }
}

}  // namespace
}  // namespace ape
