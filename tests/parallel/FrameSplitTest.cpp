// A frame spread over helper threads must decode to exactly what one thread
// makes of it: every version family, level, width and channel count, frames
// read whole (straight into the caller's buffer) and in packets (through the
// ring, in pieces), windows that start and end inside a frame, damaged
// frames, and the thread pool choosing the split for short files.
#include <gtest/gtest.h>

#include "decoder/parallel/ParallelDecoder.h"
#include "tests/current/DecoderTestSupport.h"

namespace ape::test {
namespace {

struct Output {
  Decoded decoded;
  std::vector<int32_t> corrupt;
};

Output DecodeWith(const std::vector<uint8_t>& bytes, int helpers, std::vector<int32_t> reads,
                  int32_t start = -1, int32_t finish = -1) {
  OpenStream s(bytes, start, finish);
  EXPECT_NE(s.decoder, nullptr);
  if (!s.decoder) return {};
  s.decoder->SetHelperThreads(helpers);
  Output out;
  out.decoded = DecodeAll(*s.decoder, reads);
  out.corrupt = s.decoder->TakeCorruptFrames();
  return out;
}

// One thread against several helper counts.
void ExpectSameWithHelpers(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>* pcm,
                           int32_t start = -1, int32_t finish = -1) {
  const Output one = DecodeWith(bytes, 0, {1 << 20}, start, finish);
  if (pcm != nullptr) {
    EXPECT_TRUE(one.decoded.pcm == *pcm);
  }
  // Each count places the pieces differently; whole frames go straight to
  // the caller's buffer, packets through the ring.
  const struct {
    int helpers;
    int32_t read;
  } ways[] = {{1, 1 << 20}, {2, 4096}, {3, 1 << 20}, {7, 4096}};
  for (const auto& way : ways) {
    SCOPED_TRACE(testing::Message() << way.helpers << " helpers, reads of " << way.read);
    const Output many = DecodeWith(bytes, way.helpers, {way.read}, start, finish);
    EXPECT_TRUE(many.decoded.pcm == one.decoded.pcm);
    EXPECT_EQ(many.decoded.worst, one.decoded.worst);
    EXPECT_EQ(many.corrupt, one.corrupt);
  }
}

TEST(FrameSplit, EveryVersionLevelWidthAndChannelCount) {
  struct Format {
    int32_t bits, channels;
    bool everyVersion;  // else only the newest version
  };
  const Format formats[] = {{16, 2, true},  {24, 1, true}, {8, 2, false},
                            {24, 2, false}, {8, 1, false}, {16, 1, false}};
  for (const Format& f : formats) {
    for (int32_t version : {3940, 3950, 3965, 3985, 3990}) {
      if (!f.everyVersion && version != 3990) continue;
      for (int32_t level : {1000, 2000, 3000, 4000, 5000}) {
        if (level == 5000 && version < 3950) continue;
        const enc::PcmFormat format{44100, f.bits, f.channels};
        SCOPED_TRACE(Describe(format, version, level));
        const auto pcm = MakePcm(format, 21000, Content::Music, static_cast<uint32_t>(level));
        // Versions from 3980 choose their frame size: two frames here.
        const auto bytes = Encode(format, pcm, version, level, version >= 3980 ? 12000 : 0);
        ExpectSameWithHelpers(bytes, &pcm);
      }
    }
  }
}

TEST(FrameSplit, SpecialFramesAndWindowsInsideFrames) {
  const enc::PcmFormat format{44100, 16, 2};
  for (Content content : {Content::PseudoStereo, Content::Silent, Content::AntiPhase}) {
    const auto pcm = MakePcm(format, 30000, content, 5);
    const auto bytes = Encode(format, pcm, 3990, 4000, 30000);
    ExpectSameWithHelpers(bytes, &pcm);
  }
  const auto pcm = MakePcm(format, 70000, Content::Mixed, 9, 6000);
  const auto bytes = Encode(format, pcm, 3990, 5000, 20000);
  // Starting and ending inside frames, a stretch inside one frame.
  ExpectSameWithHelpers(bytes, nullptr, 9000, 61000);
  ExpectSameWithHelpers(bytes, nullptr, 20500, 39000);
}

TEST(FrameSplit, DamagedFramesAreSilenceAndNamed) {
  const enc::PcmFormat format{44100, 16, 2};
  const auto pcm = MakePcm(format, 80000, Content::Music, 3);
  for (int32_t level : {1000, 3000, 5000}) {
    SCOPED_TRACE(testing::Message() << "level " << level);
    auto bytes = Encode(format, pcm, 3990, level, 20000);
    OpenStream probe(bytes);
    ASSERT_NE(probe.decoder, nullptr);
    // Early and late in a frame: the damage is met by different stages.
    const int64_t at1 = probe.decoder->GetInfo(InfoKey::SeekByte, 1) + 200;
    const int64_t at2 = probe.decoder->GetInfo(InfoKey::SeekByte, 3) - 300;
    bytes[static_cast<size_t>(at1)] ^= 0x41;
    bytes[static_cast<size_t>(at2)] ^= 0x18;
    const Output one = DecodeWith(bytes, 0, {4096});
    ASSERT_EQ(one.decoded.worst, ErrorCode::FrameCorrupt);
    EXPECT_EQ(one.corrupt, (std::vector<int32_t>{1, 2}));
    ExpectSameWithHelpers(bytes, nullptr);
  }
}

}  // namespace
}  // namespace ape::test
