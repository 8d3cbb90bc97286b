// Loudness through libebur128 (see Loudness.h).
#include "host/apehost/Loudness.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace apehost {

namespace {

constexpr double kSilence = -70.0;

double OrSilence(double loudness) {
  return std::isfinite(loudness) && loudness > kSilence ? loudness : kSilence;
}

}  // namespace

struct LoudnessMeter::State {
  ebur128_state* meter = nullptr;  // null: the library had no memory
  ~State() {
    if (meter != nullptr) ebur128_destroy(&meter);
  }
};

LoudnessMeter::LoudnessMeter(const PcmSpec& spec) : spec_(spec), state_(std::make_unique<State>()) {
  const auto channels = static_cast<unsigned>(std::max(spec.channels, 1));
  const auto rate = static_cast<unsigned long>(spec.sampleRate > 0 ? spec.sampleRate : 48000);
  state_->meter = ebur128_init(channels, rate, EBUR128_MODE_I | EBUR128_MODE_SAMPLE_PEAK);
}

LoudnessMeter::~LoudnessMeter() = default;

void LoudnessMeter::Add(const uint8_t* pcm, size_t bytes) {
  if (state_->meter == nullptr) return;
  const int width = spec_.bitsPerSample / 8;
  const auto channels = static_cast<size_t>(std::max(spec_.channels, 1));
  const size_t align = channels * static_cast<size_t>(width);
  if (width < 1 || width > 3) return;
  const double scale = 1.0 / static_cast<double>(int64_t{1} << (spec_.bitsPerSample - 1));
  // In pieces, so that a long read needs no long buffer.
  constexpr size_t kFrames = 4096;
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
        v = static_cast<int32_t>(static_cast<uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16)) << 8) >>
            8;
      }
      frames_[i] = v * scale;
    }
    ebur128_add_frames_double(state_->meter, frames_.data(), frames);
  }
}

double LoudnessMeter::Loudness() const {
  double loudness = kSilence;
  if (state_->meter == nullptr ||
      ebur128_loudness_global(state_->meter, &loudness) != EBUR128_SUCCESS)
    return kSilence;
  return OrSilence(loudness);
}

double LoudnessMeter::Peak() const {
  double peak = 0;
  for (unsigned c = 0; state_->meter != nullptr && c < state_->meter->channels; ++c) {
    double p = 0;
    if (ebur128_sample_peak(state_->meter, c, &p) == EBUR128_SUCCESS) peak = std::max(peak, p);
  }
  return peak;
}

double LoudnessMeter::Together(const std::vector<const LoudnessMeter*>& meters) {
  std::vector<ebur128_state*> states;
  for (const LoudnessMeter* m : meters)
    if (m != nullptr && m->state_->meter != nullptr) states.push_back(m->state_->meter);
  double loudness = kSilence;
  if (states.empty() ||
      ebur128_loudness_global_multiple(states.data(), states.size(), &loudness) != EBUR128_SUCCESS)
    return kSilence;
  return OrSilence(loudness);
}

std::string GainText(double loudness) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f dB", -18.0 - loudness);
  return text;
}

std::string PeakText(double peak) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", peak);
  return text;
}

}  // namespace apehost
