// Cue times (minutes, seconds and frames of 1/75 second) as blocks of the
// audio file and as stream durations, and the block window of one track of a
// loaded sheet. Everything is exact integer arithmetic in 64 bits, so images
// of many hours neither wrap nor lose a block to rounding.
#pragma once

#include <cstdint>

#include "cue/CueSheet.h"

namespace ape {

constexpr int32_t kCueFramesPerSecond = 75;
// One frame in microseconds, as stream durations have always counted it.
constexpr int64_t kCueFrameMicroseconds = 13333;

// (minutes x 60 + seconds) x rate + frames x rate / 75, rounded down and
// limited to 0..INT32_MAX (the decoders' block numbers).
int32_t CueTimeToBlocks(int32_t minutes, int32_t seconds, int32_t frames, int32_t sampleRate);
int64_t CueTimeToFrames(int32_t minutes, int32_t seconds, int32_t frames);

struct CueTrackWindow {
  int32_t start = -1;  // first block; -1: the whole file
  int32_t end = -1;    // block after the last; -1: to the end of the file
  // Length in cue frames when end is set; the start in frames when it is not
  // (the duration is then the file's length less this).
  int64_t trackFrames = 0;
};

// Window of track 0 (the whole file) or of track 1..trackCount; the caller
// checks the range. Records hold end times: track n starts where record n-2
// ends and ends where record n-1 ends.
CueTrackWindow GetCueTrackWindow(const CueSheet& sheet, uint32_t track, int32_t sampleRate);

// Stream duration in microseconds of a window on a file of fileLengthMs.
int64_t CueTrackDurationUs(const CueTrackWindow& window, int64_t fileLengthMs);

}  // namespace ape
