// Whole streams through our encoder and back, bit for bit, over versions,
// levels, widths and channel counts; random seeks and block windows against
// the same PCM.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "decoder/container/CpuFeatures.h"
#include "tests/current/DecoderTestSupport.h"

namespace ape::test {
namespace {

// One version from each family whose rules differ: 3930..3949, 3950 (last with
// the frame-end back-up), 3951..3979, 3980..3989 (magnitude-driven filter
// steps, current layout), 3990 and later (new range model).
const int32_t kVersions[] = {3930, 3945, 3950, 3960, 3980, 3990};

std::vector<int32_t> Levels(int32_t version) {
  std::vector<int32_t> levels = {1000, 2000, 3000, 4000};
  if (version >= 3950) levels.push_back(5000);
  return levels;
}

// Small frames where the layout stores the frame size, so streams of a few
// thousand blocks still have several frames and a short last one; the older
// layout has its fixed large frames (one short frame here).
int32_t FramesFor(int32_t version) { return version >= 3980 ? 1000 : 0; }

TEST(CurrentDecoder, RoundTripMatrix) {
  for (int32_t version : kVersions) {
    for (int32_t level : Levels(version)) {
      for (int32_t bits : {8, 16, 24}) {
        for (int32_t channels : {1, 2}) {
          const enc::PcmFormat format{44100, bits, channels};
          const auto seed = static_cast<uint32_t>(version + level + bits + channels);
          const std::vector<uint8_t> pcm = MakePcm(format, 6100, Content::Mixed, seed);
          OpenStream s(Encode(format, pcm, version, level, FramesFor(version)));
          ASSERT_NE(s.decoder, nullptr) << Describe(format, version, level);
          // Odd request sizes make frames end and start inside one call.
          const Decoded d = DecodeAll(*s.decoder, {4096, 1, 777, 2500});
          EXPECT_EQ(d.worst, ErrorCode::Ok) << Describe(format, version, level);
          ASSERT_EQ(d.pcm.size(), pcm.size()) << Describe(format, version, level);
          ASSERT_TRUE(d.pcm == pcm) << Describe(format, version, level);
          EXPECT_TRUE(s.decoder->TakeCorruptFrames().empty());
        }
      }
    }
  }
}

TEST(CurrentDecoder, WholeStreamsOfOneKind) {
  // In the older layout a short stream is one frame, so silent, pseudo-stereo
  // and one-silent-channel frames need streams of that kind throughout.
  for (int32_t version : kVersions) {
    for (Content content : {Content::Silent, Content::PseudoStereo, Content::AntiPhase}) {
      for (int32_t bits : {8, 16}) {
        const enc::PcmFormat format{44100, bits, 2};
        const std::vector<uint8_t> pcm = MakePcm(format, 3000, content, 3);
        OpenStream s(Encode(format, pcm, version, 3000, FramesFor(version)));
        ASSERT_NE(s.decoder, nullptr);
        const Decoded d = DecodeAll(*s.decoder);
        EXPECT_EQ(d.worst, ErrorCode::Ok) << Describe(format, version, 3000);
        EXPECT_TRUE(d.pcm == pcm) << Describe(format, version, 3000);
      }
    }
  }
}

TEST(CurrentDecoder, FramesLongerThanTheReaderBuffer) {
  // Noise hardly compresses: frames of 20000 blocks take far more than the
  // reader's 16 KiB, so it refills inside frames, also at the older versions.
  for (int32_t version : {3930, 3950, 3990}) {
    const enc::PcmFormat format{48000, 24, 2};
    const std::vector<uint8_t> pcm = MakePcm(format, 45000, Content::Noise, 11);
    OpenStream s(Encode(format, pcm, version, 2000, version >= 3980 ? 20000 : 0));
    ASSERT_NE(s.decoder, nullptr);
    const Decoded d = DecodeAll(*s.decoder, {4096, 10000});
    EXPECT_EQ(d.worst, ErrorCode::Ok) << version;
    EXPECT_TRUE(d.pcm == pcm) << version;
  }
}

TEST(CurrentDecoder, ScalarKernelsDecodeTheSameStreams) {
  for (int32_t version : {3940, 3950, 3990}) {
    for (int32_t level : {4000, 5000}) {
      if (level == 5000 && version < 3950) continue;
      const enc::PcmFormat format{44100, 16, 2};
      const std::vector<uint8_t> pcm = MakePcm(format, 5000, Content::Mixed, 21);
      const std::vector<uint8_t> stream = Encode(format, pcm, version, level, FramesFor(version));
      SetCpuLevelLimit(CpuLevel::Scalar);
      OpenStream s(stream);
      ASSERT_NE(s.decoder, nullptr);
      const Decoded d = DecodeAll(*s.decoder);
      SetCpuLevelLimit(kTopCpuLevel);
      EXPECT_EQ(d.worst, ErrorCode::Ok);
      EXPECT_TRUE(d.pcm == pcm) << Describe(format, version, level);
    }
  }
}

struct SeekCase {
  int32_t version, level, bits, channels, blocks, blocksPerFrame;
};

TEST(CurrentDecoder, RandomSeeksMatchDecodingFromTheStart) {
  const SeekCase cases[] = {
      {3990, 3000, 16, 2, 9000, 1000},  // many frames
      {3980, 4000, 24, 1, 7000, 1536},
      {3950, 5000, 8, 2, 6000, 0},  // one large frame: seeks decode and drop
  };
  std::mt19937 rng(2024);
  for (const SeekCase& c : cases) {
    const enc::PcmFormat format{44100, c.bits, c.channels};
    const std::vector<uint8_t> pcm = MakePcm(format, c.blocks, Content::Mixed, 5, 700);
    OpenStream s(Encode(format, pcm, c.version, c.level, c.blocksPerFrame));
    ASSERT_NE(s.decoder, nullptr);
    const auto align = static_cast<size_t>(c.channels * c.bits / 8);
    for (int round = 0; round < 25; ++round) {
      const auto target = static_cast<int32_t>(rng() % static_cast<uint32_t>(c.blocks));
      ASSERT_EQ(s.decoder->Seek(target), ErrorCode::Ok);
      EXPECT_EQ(s.decoder->GetInfo(InfoKey::CurrentBlock), target);
      const int32_t want = 1 + static_cast<int32_t>(rng() % 3000);
      std::vector<uint8_t> got(static_cast<size_t>(want) * align);
      int32_t n = 0;
      EXPECT_EQ(s.decoder->GetData(got.data(), want, &n), ErrorCode::Ok);
      ASSERT_EQ(n, std::min(want, c.blocks - target));
      ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<size_t>(n) * align,
                             pcm.begin() + static_cast<size_t>(target) * align))
          << "seek to " << target << " in v" << c.version;
    }
    // Beyond the end: the last block.
    ASSERT_EQ(s.decoder->Seek(c.blocks + 50), ErrorCode::Ok);
    EXPECT_EQ(s.decoder->GetInfo(InfoKey::CurrentBlock), c.blocks - 1);
  }
}

TEST(CurrentDecoder, WindowsDeliverExactlyTheirSlice) {
  const enc::PcmFormat format{44100, 16, 2};
  const std::vector<uint8_t> pcm = MakePcm(format, 8000, Content::Mixed, 8, 600);
  const std::vector<uint8_t> stream = Encode(format, pcm, 3990, 2000, 1000);
  struct Window {
    int32_t start, finish, expectStart, expectFinish;
  };
  const Window windows[] = {
      {0, 8000, 0, 8000}, {1500, 2500, 1500, 2500},  {999, 1001, 999, 1001}, {7000, -1, 7000, 8000},
      {-1, 333, 0, 333},  {2000, 99999, 2000, 8000}, {100, 50, 100, 100},  // not reordered: empty
  };
  for (const Window& w : windows) {
    OpenStream s(stream, w.start, w.finish);
    ASSERT_NE(s.decoder, nullptr);
    const Decoded d = DecodeAll(*s.decoder, {4096, 3});
    const std::vector<uint8_t> expected(pcm.begin() + w.expectStart * 4,
                                        pcm.begin() + w.expectFinish * 4);
    EXPECT_TRUE(d.pcm == expected) << w.start << ".." << w.finish;
    EXPECT_EQ(d.worst, ErrorCode::Ok) << w.start << ".." << w.finish;
    EXPECT_EQ(s.decoder->GetInfo(InfoKey::DecodeTotalBlocks), w.expectFinish - w.expectStart);
  }
}

}  // namespace
}  // namespace ape::test
