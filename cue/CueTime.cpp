// Cue time arithmetic and track windows (see CueTime.h).
#include "cue/CueTime.h"

#include <algorithm>
#include <cstdlib>

namespace ape {

int32_t CueTimeToBlocks(int32_t minutes, int32_t seconds, int32_t frames, int32_t sampleRate) {
  if (sampleRate <= 0) return 0;
  const int64_t rate = sampleRate;
  const int64_t wholeSeconds = int64_t{std::max(minutes, 0)} * 60 + std::max(seconds, 0);
  // Tested before the multiplication, since huge minutes times the rate could overflow even 64
  // bits. At 44100 Hz the limit is 48695 whole seconds.
  if (wholeSeconds > INT32_MAX / rate) return INT32_MAX;
  // Multiplying before dividing keeps the fraction: 37 frames at 8000 Hz give 3946 blocks, while
  // 8000 / 75 taken first would give 3922.
  const int64_t blocks =
      wholeSeconds * rate + int64_t{std::max(frames, 0)} * rate / kCueFramesPerSecond;
  return static_cast<int32_t>(std::min<int64_t>(blocks, INT32_MAX));
}

int64_t CueTimeToFrames(int32_t minutes, int32_t seconds, int32_t frames) {
  return int64_t{minutes} * 60 * kCueFramesPerSecond + int64_t{seconds} * kCueFramesPerSecond +
         frames;
}

CueTrackWindow GetCueTrackWindow(const CueSheet& sheet, uint32_t track, int32_t sampleRate) {
  CueTrackWindow window;
  if (track == 0 || track > sheet.trackCount) return window;
  int64_t startFrames = 0;
  window.start = 0;
  if (track >= 2) {
    const CueTrack& previous = sheet.tracks[track - 2];
    window.start =
        CueTimeToBlocks(previous.endMinutes, previous.endSeconds, previous.endFrames, sampleRate);
    startFrames = CueTimeToFrames(previous.endMinutes, previous.endSeconds, previous.endFrames);
  }
  const CueTrack& current = sheet.tracks[track - 1];
  window.end =
      CueTimeToBlocks(current.endMinutes, current.endSeconds, current.endFrames, sampleRate);
  if (window.end == 0) window.end = -1;  // the last track runs to the end of the file
  // With no end time the difference is minus the start, so the absolute value leaves the start
  // itself. A last track starting at 3:00:00 gives |0 - 13500| = 13500.
  window.trackFrames = std::llabs(
      CueTimeToFrames(current.endMinutes, current.endSeconds, current.endFrames) - startFrames);
  return window;
}

int64_t CueTrackDurationUs(const CueTrackWindow& window, int64_t fileLengthMs) {
  int64_t frames = window.trackFrames;
  // For that track in a 200000 ms file, 15000 - 13500 leaves 1500 frames, or 19999500
  // microseconds. A start beyond the file's length is clamped to 0 below.
  if (window.end == -1) frames = fileLengthMs * kCueFramesPerSecond / 1000 - window.trackFrames;
  return std::max<int64_t>(frames, 0) * kCueFrameMicroseconds;
}

}  // namespace ape
