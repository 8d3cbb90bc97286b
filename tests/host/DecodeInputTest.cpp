// The small pieces under the reading commands: time options to blocks, time
// texts, cue URLs, and the framework's list of a packet's damaged frames.
#include <gtest/gtest.h>

#include "framework/Framework.h"
#include "host/apehost/DecodeInput.h"

namespace apehost {
namespace {

// ParseTimeOption keeps the time without a rate; ToBlocks applies the rate later, rounds down and
// stops at INT32_MAX. The case of 100000 hours would need 100000 x 3600 x 44100 blocks, about
// 1.6e13, far above that limit.
TEST(TimeOption, ConvertsEveryFormToExactBlocks) {
  struct Case {
    const char* text;
    int32_t rate;
    int32_t blocks;
  };
  const Case cases[] = {
      {"0", 44100, 0},
      {"2", 44100, 88200},       // a bare number is seconds, as in sox and FFmpeg
      {"12345s", 44100, 12345},  // samples take the suffix s
      {"0s", 44100, 0},
      {"1.5", 44100, 66150},
      {"0.000023", 44100, 1},   // 1.0143 blocks, rounded down
      {"0.0000226", 44100, 0},  // 0.9966 blocks
      {"1:30", 48000, 90 * 48000},
      {"01:02.25", 44100, 62 * 44100 + 11025},
      {"1:00:00.5", 44100, 3600 * 44100 + 22050},
      {"90:00", 8000, 5400 * 8000},                // minutes may pass 59 in front
      {"0.1234567891234", 1000000000, 123456789},  // nanoseconds kept, the rest cut
      {"100000:00:00", 44100, INT32_MAX},          // limited
  };
  for (const Case& c : cases) {
    TimeOption time;
    std::string error;
    ASSERT_TRUE(ParseTimeOption(c.text, &time, &error)) << c.text << ": " << error;
    EXPECT_EQ(time.ToBlocks(c.rate), c.blocks) << c.text;
  }
  // Only the first field may pass 59, so 1:60 fails where 90:00 is accepted. A sample count is a
  // plain whole number, so 1.5s and 1:00s fail, and the 22 digits do not fit in 64 bits.
  for (const char* bad : {"", "1:", ":5", "1:60", "1:2:3:4", "1.5.2", "-3", "1,5", "abc", "1:5x",
                          "1234567890123456789012", "s", "1.5s", "1:00s", "12 s"}) {
    TimeOption time;
    std::string error;
    EXPECT_FALSE(ParseTimeOption(bad, &time, &error)) << bad;
    EXPECT_NE(error.find("not a time"), std::string::npos) << bad;
  }
}

TEST(TimeTexts, RoundDownAndShowHoursWhenNeeded) {
  EXPECT_EQ(FormatTime(20061), "0:20.061");
  EXPECT_EQ(FormatTime(3723004), "1:02:03.004");
  EXPECT_EQ(FormatTime(625), "0:00.625");
  EXPECT_EQ(FormatBlocks(44099, 44100), "0:00.999");
  // Cue frames run 75 to the second: 3 minutes are 13500, which leaves 10.
  EXPECT_EQ(FormatCueFrames(13510), "03:00:10");
  EXPECT_EQ(BlockToMs(44099, 44100), 999);
  // The block count is beyond int32_t, and the step to milliseconds must not overflow either; 1000
  // / 8000 is the division by 8.
  EXPECT_EQ(BlockToMs(int64_t{INT32_MAX} * 2, 8000), int64_t{INT32_MAX} * 2 / 8);
}

TEST(InputNames, TakeTheTrackOfACueUrl) {
  InputName name;
  std::string error;
  ASSERT_TRUE(ParseInputName("dir/disc.cue|3", &name, &error));
  EXPECT_EQ(name.path, "dir/disc.cue");
  EXPECT_TRUE(name.hasTrack);
  EXPECT_EQ(name.track, 3u);
  ASSERT_TRUE(ParseInputName("a.ape", &name, &error));
  // name still holds track 3 from the parse before, so this shows that hasTrack is cleared for a
  // plain path.
  EXPECT_FALSE(name.hasTrack);
  EXPECT_EQ(name.path, "a.ape");
  for (const char* bad : {"disc.cue|", "disc.cue|x", "disc.cue|-1", "disc.cue|99999999999"}) {
    EXPECT_FALSE(ParseInputName(bad, &name, &error)) << bad;
  }
  EXPECT_STREQ(FallbackFormat("X/Y.APE"), "APE");
  EXPECT_STREQ(FallbackFormat("disc.cue"), "CUE");
  // The dot belongs to the folder, so the name has no extension.
  EXPECT_EQ(FallbackFormat("dir.ape/file"), nullptr);
}

TEST(PacketDamageList, GrowsSetsTheFlagAndIsReleasedWithThePacket) {
  hostfw::AVPacket packet;
  ASSERT_EQ(hostfw::av_new_packet(&packet, 64), 0);
  EXPECT_EQ(packet.nb_corrupt_frames, 0);
  const int32_t first[] = {4, 7};
  const int32_t second[] = {9};
  EXPECT_EQ(hostfw::av_packet_add_corrupt_frames(&packet, first, 2), 0);
  EXPECT_EQ(hostfw::av_packet_add_corrupt_frames(&packet, second, 1), 0);
  EXPECT_EQ(hostfw::av_packet_add_corrupt_frames(&packet, nullptr, 0), 0);
  // A null list is accepted only with a count of 0. This refused call must leave the list alone,
  // so three entries remain below.
  EXPECT_LT(hostfw::av_packet_add_corrupt_frames(&packet, nullptr, 1), 0);
  ASSERT_EQ(packet.nb_corrupt_frames, 3);
  EXPECT_EQ(std::vector<int32_t>(packet.corrupt_frames, packet.corrupt_frames + 3),
            (std::vector<int32_t>{4, 7, 9}));
  EXPECT_NE(packet.flags & hostfw::kPacketFlagCorrupt, 0);
  hostfw::av_free_packet(&packet);  // the sanitizers see a leak or a double release
  EXPECT_EQ(packet.corrupt_frames, nullptr);
  EXPECT_EQ(packet.nb_corrupt_frames, 0);
  // The second release must find nothing to free, because the first one cleared the pointer and
  // the count.
  hostfw::av_free_packet(&packet);
}

}  // namespace
}  // namespace apehost
