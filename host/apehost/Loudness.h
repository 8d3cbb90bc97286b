// Loudness for ReplayGain 2.0: EBU R128 integrated loudness (ITU-R BS.1770,
// gated) and sample peak, measured by libebur128 (in the media module,
// MediaModule.h). Several meters together measure an album as one
// programme, each track's blocks kept its own. A meter needs the module: it
// throws MediaUnavailable when the module cannot be loaded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/apehost/PcmIo.h"

namespace apehost {

class LoudnessMeter {
 public:
  explicit LoudnessMeter(const PcmSpec& spec);
  ~LoudnessMeter();
  LoudnessMeter(const LoudnessMeter&) = delete;
  LoudnessMeter& operator=(const LoudnessMeter&) = delete;

  // Interleaved little-endian PCM at the stream's width (8-bit unsigned).
  void Add(const uint8_t* pcm, size_t bytes);
  double Loudness() const;  // LUFS; -70 and below: silence
  double Peak() const;      // sample peak, 1.0 = full scale

  // The loudness of several meters' audio taken as one programme.
  static double Together(const std::vector<const LoudnessMeter*>& meters);

 private:
  struct State;  // the library's meter
  PcmSpec spec_;
  std::unique_ptr<State> state_;
  std::vector<double> frames_;
};

// "-6.54 dB" (reference -18 LUFS) and "0.988525".
std::string GainText(double loudness);
std::string PeakText(double peak);

}  // namespace apehost
