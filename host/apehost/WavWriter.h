// WAV and bare PCM written by our own code, so that decoding to them needs
// no FFmpeg. The bytes are those FFmpeg's WAV muxer wrote for apehost before:
// the canonical 44-byte header when nothing more is needed, the extensible
// format record for more than two channels, more than 16 bits or more than
// 48 kHz, a LIST INFO chunk for tags, RF64 past 4 GiB.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/apehost/PcmFormat.h"
#include "host/apehost/PcmWriter.h"

namespace apehost {

class SafeOutput;

// Everything before the data chunk's payload. riffBytes and dataBytes are
// stored as given (0xFFFFFFFF: unknown, as streams carry them); reserveRf64
// puts the JUNK chunk in that a file turned RF64 at its end takes for its
// ds64 chunk.
std::string WavHeader(const PcmSpec& spec, const Metadata& tags, uint32_t riffBytes,
                      uint32_t dataBytes, bool reserveRf64 = false);

// A WAV or raw writer for path ("-": standard output). output was begun on
// path unless path is "-"; it must outlive the writer, and the caller commits
// it after a successful Close. Arguments otherwise as PcmWriter::Open.
std::unique_ptr<PcmWriter> OpenWavWriter(SafeOutput* output, const std::string& path,
                                         Container kind, const PcmSpec& spec,
                                         const Metadata& metadata, std::string* error,
                                         std::string* warning, int64_t expectedBlocks);

}  // namespace apehost
