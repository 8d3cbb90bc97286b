// BS.1770 loudness (see Loudness.h).
#include "host/apehost/Loudness.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace apehost {

namespace {

constexpr double kPi = 3.14159265358979323846;

}  // namespace

LoudnessMeter::LoudnessMeter(const PcmSpec& spec) : spec_(spec) {
  // The two K-weighting stages, from their analogue prototypes at any rate
  // (they give BS.1770's published coefficients at 48 kHz).
  const double rate = spec.sampleRate > 0 ? spec.sampleRate : 48000;
  {
    const double f0 = 1681.974450955533, gain = 3.999843853973347, q = 0.7071752369554196;
    const double k = std::tan(kPi * f0 / rate);
    const double vh = std::pow(10.0, gain / 20.0);
    const double vb = std::pow(vh, 0.4996667741545416);
    const double a0 = 1.0 + k / q + k * k;
    shelf_ = {(vh + vb * k / q + k * k) / a0, 2.0 * (k * k - vh) / a0,
              (vh - vb * k / q + k * k) / a0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
  }
  {
    const double f0 = 38.13547087602444, q = 0.5003270373238773;
    const double k = std::tan(kPi * f0 / rate);
    const double a0 = 1.0 + k / q + k * k;
    highpass_ = {1.0, -2.0, 1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
  }
  const auto channels = static_cast<size_t>(std::max(spec.channels, 1));
  state_.assign(channels * 4, 0.0);
  energy_.assign(channels, 0.0);
  stepLength_ = std::max<int64_t>(1, static_cast<int64_t>(rate) / 10);
}

void LoudnessMeter::Add(const uint8_t* pcm, size_t bytes) {
  const int width = spec_.bitsPerSample / 8;
  const auto channels = static_cast<size_t>(spec_.channels);
  const size_t align = channels * static_cast<size_t>(width);
  const double scale = 1.0 / static_cast<double>(int64_t{1} << (spec_.bitsPerSample - 1));
  for (size_t at = 0; at + align <= bytes; at += align) {
    for (size_t c = 0; c < channels; ++c) {
      const uint8_t* p = pcm + at + c * static_cast<size_t>(width);
      int32_t v;
      if (width == 1) {
        v = static_cast<int32_t>(p[0]) - 128;
      } else if (width == 2) {
        v = static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
      } else {
        v = static_cast<int32_t>(static_cast<uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16)) << 8) >>
            8;
      }
      const double x = v * scale;
      peak_ = std::max(peak_, std::fabs(x));
      double* s = &state_[c * 4];
      // Direct form II transposed, stage by stage.
      const double y1 = shelf_.b0 * x + s[0];
      s[0] = shelf_.b1 * x - shelf_.a1 * y1 + s[1];
      s[1] = shelf_.b2 * x - shelf_.a2 * y1;
      const double y2 = highpass_.b0 * y1 + s[2];
      s[2] = highpass_.b1 * y1 - highpass_.a1 * y2 + s[3];
      s[3] = highpass_.b2 * y1 - highpass_.a2 * y2;
      energy_[c] += y2 * y2;
    }
    if (++inStep_ < stepLength_) continue;
    // A step of 100 ms: the surround channels (the 4th and 5th of five or
    // more) weigh 1.41, the LFE (the 4th of six) nothing.
    double step = 0;
    for (size_t c = 0; c < channels; ++c) {
      double weight = 1.0;
      if (channels >= 5 && (c == 3 || c == 4)) weight = 1.41;
      if (channels == 6 && c == 3) weight = 0.0;
      if (channels == 6 && (c == 4 || c == 5)) weight = 1.41;
      step += weight * energy_[c];
      energy_[c] = 0;
    }
    inStep_ = 0;
    steps_.push_back(step);
    if (steps_.size() > 4) steps_.erase(steps_.begin());
    if (steps_.size() == 4) {
      double sum = 0;
      for (double e : steps_) sum += e;
      blocks_.push_back(sum / static_cast<double>(4 * stepLength_));
    }
  }
}

double IntegratedLoudness(const std::vector<double>& blocks) {
  auto loudness = [](double power) { return -0.691 + 10.0 * std::log10(power); };
  double sum = 0;
  size_t count = 0;
  for (double b : blocks) {
    if (b > 0 && loudness(b) > -70.0) {
      sum += b;
      ++count;
    }
  }
  if (count == 0) return -70.0;
  const double gate = loudness(sum / static_cast<double>(count)) - 10.0;
  double gated = 0;
  size_t kept = 0;
  for (double b : blocks) {
    if (b > 0 && loudness(b) > -70.0 && loudness(b) > gate) {
      gated += b;
      ++kept;
    }
  }
  return kept == 0 ? -70.0 : loudness(gated / static_cast<double>(kept));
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
