/*
 * Synthesizes a short stereo tune sample by sample: the position in the clip picks the chord, the
 * melody note and the drum hit, whose waves are summed into two buffers of doubles. A fade is then
 * multiplied into both ends, and the result is scaled, clamped and packed as 16-bit PCM. No state
 * outlives a call and the noise generator starts from a fixed seed, so equal lengths give equal
 * bytes.
 */
#include "host/apehost/DemoClip.h"

#include <cmath>

namespace apehost {

namespace {

constexpr int kRate = 44100;
constexpr double kPi = 3.14159265358979323846;

// Xorshift noise: the state must not be zero, or it would stay zero and Next() would return -1
// forever.
struct Rng {
  uint32_t state = 0x12345678u;
  double Next() {  // uniform in [-1, 1)
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return static_cast<double>(state) / 2147483648.0 - 1.0;
  }
};

// Twelve notes up double the frequency: 69 gives 440 Hz, 57 gives 220 Hz.
double Midi(int note) { return 440.0 * std::pow(2.0, (note - 69) / 12.0); }

}  // namespace

std::vector<uint8_t> MakeDemoClip(double seconds) {
  const int total = static_cast<int>(seconds * kRate);
  std::vector<double> left(static_cast<size_t>(total)), right(static_cast<size_t>(total));
  const double beat = 60.0 / 112.0;  // 112 beats per minute
  const int beatSamples = static_cast<int>(beat * kRate);

  // Chords: I-vi-IV-V in C, one bar (four beats) each, soft pads.
  const int chords[4][3] = {{60, 64, 67}, {57, 60, 64}, {53, 57, 60}, {55, 59, 62}};
  // Melody: eighth notes over the progression.
  const int melody[32] = {72, 74, 76, 79, 76, 74, 72, 74, 69, 72, 76, 74, 72, 69, 67, 69,
                          65, 69, 72, 77, 76, 72, 69, 72, 67, 71, 74, 79, 77, 74, 71, 74};
  Rng rng;
  for (int i = 0; i < total; ++i) {
    const double t = static_cast<double>(i) / kRate;
    // A beat is 23625 samples, so sample 100000 lies in beat 4, which is bar 1 (the second chord)
    // and eighth 8 of the melody.
    const int beatIndex = i / beatSamples;
    const int bar = (beatIndex / 4) % 4;
    double pad = 0;
    for (int n : chords[bar]) {
      const double f = Midi(n - 12);
      pad += std::sin(2 * kPi * f * t) + 0.3 * std::sin(4 * kPi * f * t);
    }
    pad *= 0.06;

    const int eighth = (2 * i) / beatSamples;
    const double noteT = static_cast<double>(i - eighth * beatSamples / 2) / kRate;
    const double mf = Midi(melody[eighth % 32]);
    const double phase = std::fmod(mf * t, 1.0);
    const double tri = 4.0 * std::fabs(phase - 0.5) - 1.0;
    const double lead =
        0.18 * tri * std::exp(-3.0 * noteT) * (1.0 + 0.02 * std::sin(2 * kPi * 5 * t));

    // Drums: kick on beats 1 and 3, snare on 2 and 4, hi-hat on every eighth.
    const double beatT = static_cast<double>(i - beatIndex * beatSamples) / kRate;
    double drums = 0;
    if (beatIndex % 2 == 0) {
      const double f = 50.0 + 90.0 * std::exp(-30.0 * beatT);
      drums += 0.5 * std::sin(2 * kPi * f * beatT) * std::exp(-7.0 * beatT);
    } else {
      // Snare beats draw twice per sample, here and for the hat, so one more draw would shift all
      // the noise after it.
      drums += 0.22 * rng.Next() * std::exp(-18.0 * beatT);
    }
    const double hat = 0.05 * rng.Next() * std::exp(-60.0 * noteT);

    left[static_cast<size_t>(i)] = pad * 1.1 + lead * 0.7 + drums + hat * 0.6;
    right[static_cast<size_t>(i)] = pad * 0.9 + lead * 1.0 + drums + hat * 1.2;
  }
  // Fade in and out so the clip starts and ends in silence.
  const int fade = kRate / 20;
  // The second bound keeps total - 1 - i from going negative in a clip shorter than the 2205
  // samples of the fade.
  for (int i = 0; i < fade && i < total; ++i) {
    const double g = static_cast<double>(i) / fade;
    left[static_cast<size_t>(i)] *= g;
    right[static_cast<size_t>(i)] *= g;
    left[static_cast<size_t>(total - 1 - i)] *= g;
    right[static_cast<size_t>(total - 1 - i)] *= g;
  }
  std::vector<uint8_t> pcm(static_cast<size_t>(total) * 4);
  for (int i = 0; i < total; ++i) {
    for (int c = 0; c < 2; ++c) {
      double v = (c == 0 ? left : right)[static_cast<size_t>(i)] * 26000.0;
      // The gains above add up to less than 1, so the clamp matters only once they are raised.
      v = v > 32767 ? 32767 : (v < -32768 ? -32768 : v);
      const auto s = static_cast<int16_t>(std::lrint(v));
      pcm[static_cast<size_t>(i) * 4 + static_cast<size_t>(c) * 2] = static_cast<uint8_t>(s);
      pcm[static_cast<size_t>(i) * 4 + static_cast<size_t>(c) * 2 + 1] =
          static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8);
    }
  }
  return pcm;
}

}  // namespace apehost
