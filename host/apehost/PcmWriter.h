// Writing decoded audio: WAV and bare PCM at their exact width by our own
// code (WavWriter), FLAC, AIFF, W64 and the coded formats (opus, mp3, ...)
// through FFmpeg's muxers and encoders in the media module (MediaModule),
// each with its tags and cover by its own convention.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/apehost/PcmFormat.h"

namespace apehost {

class PcmWriter {
 public:
  virtual ~PcmWriter() = default;
  // path "-" is standard output. A file is written under a temporary name
  // beside it (SafeOutput) and takes its place at a successful Close; a
  // writer destroyed before that leaves path as it was. warning receives a
  // note when the container cannot hold the width exactly (8-bit FLAC is
  // stored as 16-bit). expectedBlocks: the length when known, else -1; on
  // standard output, where nothing can be patched afterwards, WAV, AIFF, W64
  // and FLAC headers then carry the real sizes (RIFF, FORM and data,
  // STREAMINFO's total).
  static std::unique_ptr<PcmWriter> Open(const std::string& path, Container kind,
                                         const PcmSpec& spec, const Metadata& metadata,
                                         std::string* error, std::string* warning = nullptr,
                                         int64_t expectedBlocks = -1,
                                         const CoverArt* cover = nullptr,
                                         const EncodeSettings* settings = nullptr);
  // The same with the container by name; an unknown name is an error.
  static std::unique_ptr<PcmWriter> Open(const std::string& path, const std::string& format,
                                         const PcmSpec& spec, const Metadata& metadata,
                                         std::string* error, std::string* warning = nullptr,
                                         int64_t expectedBlocks = -1,
                                         const CoverArt* cover = nullptr,
                                         const EncodeSettings* settings = nullptr);
  // Interleaved little-endian PCM in the width given at Open; whole blocks.
  virtual bool Write(const uint8_t* pcm, size_t bytes, std::string* error) = 0;
  virtual bool Close(std::string* error) = 0;

 protected:
  PcmWriter() = default;
};

// True when standard output of this kind is spooled through a temporary file
// first: MP4 is finished by seeking back.
inline bool SpoolsStandardOutput(Container kind) {
  return kind == Container::M4a || kind == Container::Alac;
}

}  // namespace apehost
