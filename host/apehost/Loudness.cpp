// Loudness through libebur128 (see Loudness.h), which the media module
// carries; the samples are scaled here.
#include "host/apehost/Loudness.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "host/apehost/MediaModule.h"

namespace apehost {

namespace {

// Scales raw PCM to doubles from -1.0 up to 1.0 and feeds them to a meter that the media module
// supplies, then reads loudness and peak back as numbers or text. The constructor obtains that
// meter, Add converts and passes on the samples, and Loudness, Peak or Together query what has
// been added so far. A meter the library had no memory for ignores its input and reads as silence.
// Every loudness returned is finite and never below kSilence.
constexpr double kSilence = -70.0;

double OrSilence(double loudness) {
  // Minus infinity, the library's answer when no block passes the gate, fails the finite test and
  // becomes -70.
  return std::isfinite(loudness) && loudness > kSilence ? loudness : kSilence;
}

}  // namespace

struct LoudnessMeter::State {
  std::unique_ptr<LoudnessLibraryMeter> meter;  // null: the library had no memory
};

LoudnessMeter::LoudnessMeter(const PcmSpec& spec) : spec_(spec), state_(std::make_unique<State>()) {
  state_->meter = RequireMedia().NewLoudnessMeter(std::max(spec.channels, 1),
                                                  spec.sampleRate > 0 ? spec.sampleRate : 48000);
}

LoudnessMeter::~LoudnessMeter() = default;

void LoudnessMeter::Add(const uint8_t* pcm, size_t bytes) {
  if (state_->meter == nullptr) return;
  const int width = spec_.bitsPerSample / 8;
  const auto channels = static_cast<size_t>(std::max(spec_.channels, 1));
  const size_t align = channels * static_cast<size_t>(width);
  if (width < 1 || width > 3) return;
  // The width check above keeps the shift from going negative. For 16 bits the scale is 1/32768,
  // so -32768 becomes -1.0.
  const double scale = 1.0 / static_cast<double>(int64_t{1} << (spec_.bitsPerSample - 1));
  // In pieces, so that a long read needs no long buffer.
  constexpr size_t kFrames = 4096;
  // An incomplete last block is dropped: with align 4, 10 bytes give two blocks and leave 2 bytes
  // unread.
  for (size_t at = 0; at + align <= bytes;) {
    const size_t frames = std::min(kFrames, (bytes - at) / align);
    frames_.resize(frames * channels);
    for (size_t i = 0; i < frames * channels; ++i, at += static_cast<size_t>(width)) {
      const uint8_t* p = pcm + at;
      int32_t v;
      if (width == 1) {
        v = static_cast<int32_t>(p[0]) - 128;
      } else if (width == 2) {
        v = static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
      } else {
        // Shifting up by 8 puts the sample's sign bit on top, and shifting back spreads it: bytes
        // 00 00 80 give -8388608.
        v = static_cast<int32_t>(static_cast<uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16)) << 8) >>
            8;
      }
      frames_[i] = v * scale;
    }
    state_->meter->Add(frames_.data(), frames);
  }
}

double LoudnessMeter::Loudness() const {
  double loudness = kSilence;
  if (state_->meter == nullptr || !state_->meter->Loudness(&loudness)) return kSilence;
  return OrSilence(loudness);
}

double LoudnessMeter::Peak() const { return state_->meter != nullptr ? state_->meter->Peak() : 0; }

double LoudnessMeter::Together(const std::vector<const LoudnessMeter*>& meters) {
  std::vector<const LoudnessLibraryMeter*> states;
  // Null entries and meters without a library meter are skipped, so the remaining ones still
  // count.
  for (const LoudnessMeter* m : meters)
    if (m != nullptr && m->state_->meter != nullptr) states.push_back(m->state_->meter.get());
  double loudness = kSilence;
  if (states.empty() || !RequireMedia().LoudnessTogether(states, &loudness)) return kSilence;
  return OrSilence(loudness);
}

std::string GainText(double loudness) {
  char text[32];
  // Silence at -70 gives "52.00 dB".
  std::snprintf(text, sizeof text, "%.2f dB", -18.0 - loudness);
  return text;
}

std::string PeakText(double peak) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", peak);
  return text;
}

}  // namespace apehost
