// The media module's own pieces on FFmpeg, behind MediaApi (MediaModule.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host/apehost/PcmFormat.h"
#include "host/apehost/PcmReader.h"
#include "host/apehost/PcmWriter.h"

namespace apehost {

class SafeOutput;

// Any container through FFmpeg's muxers (WAV and raw too, which apehost
// writes with its own code). output: begun by the caller unless path is
// standard output written as it comes (SpoolsStandardOutput); the caller
// commits it after a successful Close.
std::unique_ptr<PcmWriter> OpenFfmpegWriter(SafeOutput& output, const std::string& path,
                                            Container kind, const PcmSpec& spec,
                                            const Metadata& metadata, std::string* error,
                                            std::string* warning, int64_t expectedBlocks,
                                            const CoverArt* cover, const EncodeSettings* settings);

// As PcmReader::Open, through FFmpeg's demuxers.
std::unique_ptr<PcmReader> OpenFfmpegReader(const std::string& path, std::optional<Container> kind,
                                            const PcmSpec* rawSpec, std::string* error);

}  // namespace apehost
