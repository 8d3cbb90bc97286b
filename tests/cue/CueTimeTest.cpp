// Cue times as blocks at the audio file's own rate, track windows and
// stream durations.
#include <gtest/gtest.h>

#include <string>

#include "cue/CueTime.h"

namespace ape {
namespace {

// A second has 75 frames, so one frame is rate / 75 blocks. Where that is not whole, the division
// comes last: 74 frames at 44,100 are 74 x 588 = 43,512. A rate of 0 gives 0 blocks.
TEST(CueTime, TimesBecomeBlocksAtTheFilesRate) {
  struct Case {
    int32_t minutes, seconds, frames, rate;
    int32_t blocks;
  };
  const Case cases[] = {
      {3, 0, 10, 44100, 7943880},  // 180 x 44,100 + 10 x 588
      {3, 0, 10, 48000, 8646400},  // 10 frames of 640 blocks
      {3, 0, 10, 88200, 15887760},
      {3, 0, 10, 96000, 17292800},
      {0, 0, 1, 32000, 426},  // 426.67 rounds down
      {0, 0, 74, 44100, 43512},
      {0, 0, 0, 44100, 0},
      {99, 59, 74, 96000, 575998720},
      {600, 0, 0, 44100, 1587600000},        // ten hours
      {2147483647, 0, 0, 44100, INT32_MAX},  // limited, never wrapped
      {0, 2147483647, 2147483647, 192000, INT32_MAX},
      {0, 0, 2147483647, 44100, INT32_MAX},
      {1, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.minutes) + ":" + std::to_string(c.seconds) + ":" +
                 std::to_string(c.frames) + " at " + std::to_string(c.rate));
    EXPECT_EQ(CueTimeToBlocks(c.minutes, c.seconds, c.frames, c.rate), c.blocks);
  }
}

TEST(CueTime, TrackWindowsAndDurations) {
  CueSheet sheet;
  // The table is filled by hand, without a parser. Track 1 ends at 3:00:10, and track 2 keeps the
  // zero end that means the end of the file.
  sheet.trackCapacity = 20;
  sheet.tracks.reset(new CueTrack[20]);
  sheet.trackCount = 2;
  sheet.tracks[0].endMinutes = 3;
  sheet.tracks[0].endFrames = 10;

  // Tracks count from 1; 0 asks for the whole file, with -1 on both sides for no limit. 300,000 ms
  // are 300 x 75 = 22,500 frames.
  CueTrackWindow whole = GetCueTrackWindow(sheet, 0, 44100);
  EXPECT_EQ(whole.start, -1);
  EXPECT_EQ(whole.end, -1);
  EXPECT_EQ(CueTrackDurationUs(whole, 300000), 22500 * kCueFrameMicroseconds);

  CueTrackWindow first = GetCueTrackWindow(sheet, 1, 44100);
  EXPECT_EQ(first.start, 0);
  EXPECT_EQ(first.end, 7943880);
  // 3:00:10 is 180 x 75 + 10 = 13,510 frames. Track 2 gets the rest of the 22,500.
  EXPECT_EQ(CueTrackDurationUs(first, 300000), 13510 * kCueFrameMicroseconds);

  CueTrackWindow second = GetCueTrackWindow(sheet, 2, 44100);
  EXPECT_EQ(second.start, 7943880);
  EXPECT_EQ(second.end, -1);
  EXPECT_EQ(CueTrackDurationUs(second, 300000), (22500 - 13510) * kCueFrameMicroseconds);

  CueTrackWindow at96k = GetCueTrackWindow(sheet, 2, 96000);
  EXPECT_EQ(at96k.start, 17292800);

  // An image of 40 minutes: the duration passes 2^31 microseconds.
  sheet.tracks[0] = CueTrack{};
  sheet.tracks[0].endMinutes = 40;
  sheet.tracks[1] = CueTrack{};
  // 40 minutes are 180,000 frames, about 2.4 billion microseconds. Track 1 has its own end, so a
  // file length of 0 does no harm.
  EXPECT_EQ(CueTrackDurationUs(GetCueTrackWindow(sheet, 1, 44100), 0), int64_t{180000} * 13333);
  EXPECT_EQ(CueTrackDurationUs(GetCueTrackWindow(sheet, 0, 44100), 80 * 60 * 1000),
            int64_t{360000} * 13333);
}

}  // namespace
}  // namespace ape
