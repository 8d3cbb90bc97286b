// A short stereo music-like clip made in memory for `apehost demo`: chords,
// a melody and a drum pattern, deterministic to the sample.
#pragma once

#include <cstdint>
#include <vector>

namespace apehost {

// Interleaved 16-bit little-endian stereo PCM at 44100 Hz.
std::vector<uint8_t> MakeDemoClip(double seconds = 6.0);

}  // namespace apehost
