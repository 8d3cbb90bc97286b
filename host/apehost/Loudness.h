// Loudness by ITU-R BS.1770 / EBU R128 for ReplayGain 2.0: K-weighting,
// 400 ms blocks every 100 ms, gates at -70 LUFS and 10 LU below the
// ungated mean. A meter keeps each block's power, so that the blocks of
// several tracks measure the album as one programme.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/apehost/PcmIo.h"

namespace apehost {

class LoudnessMeter {
 public:
  explicit LoudnessMeter(const PcmSpec& spec);
  // Interleaved little-endian PCM at the stream's width (8-bit unsigned).
  void Add(const uint8_t* pcm, size_t bytes);
  // The block powers so far (the weighted sums of the channels' mean squares).
  const std::vector<double>& Blocks() const { return blocks_; }
  double Peak() const { return peak_; }  // sample peak, 1.0 = full scale

 private:
  struct Biquad {
    double b0, b1, b2, a1, a2;
  };
  PcmSpec spec_;
  Biquad shelf_{}, highpass_{};
  std::vector<double> state_;   // per channel: 2 x 2 filter states
  std::vector<double> energy_;  // per channel: the sum of squares of the current 100 ms step
  std::vector<double> steps_;   // the last four steps' channel-weighted energies
  int64_t stepLength_ = 0;
  int64_t inStep_ = 0;
  std::vector<double> blocks_;
  double peak_ = 0;
};

// Integrated loudness in LUFS of the gated blocks; -70 and below: silence.
double IntegratedLoudness(const std::vector<double>& blocks);

// "-6.54 dB" (reference -18 LUFS) and "0.988525".
std::string GainText(double loudness);
std::string PeakText(double peak);

}  // namespace apehost
