// Reading PCM sources (WAV, AIFF, FLAC, W64, raw) through FFmpeg, in the
// media module (MediaModule.h), for encoding. FFmpeg's probing is limited to
// those formats by a whitelist, so APE data never reaches its demuxers or
// decoders.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/apehost/PcmFormat.h"

namespace apehost {

class PcmReader {
 public:
  virtual ~PcmReader() = default;
  // kind: the container when known (else probed; Raw by a .raw/.pcm
  // extension). rawSpec: used for raw input, where the file has no header.
  // Float and 32-bit sources are refused.
  static std::unique_ptr<PcmReader> Open(const std::string& path, std::optional<Container> kind,
                                         const PcmSpec* rawSpec, std::string* error);
  // The same with the container by name ("" probes).
  static std::unique_ptr<PcmReader> Open(const std::string& path, const std::string& formatName,
                                         const PcmSpec* rawSpec, std::string* error);
  virtual const PcmSpec& Spec() const = 0;
  // Total blocks when the container knows it, else -1.
  virtual int64_t TotalBlocks() const = 0;
  // The blocks the file's header says it holds, else -1: more than Read
  // delivers in a file cut short (FFmpeg measures a WAV by what is there).
  virtual int64_t ClaimedBlocks() const = 0;
  virtual const Metadata& Tags() const = 0;
  // The front cover the file holds (a FLAC PICTURE block); empty when none.
  virtual const CoverArt& Cover() const = 0;
  // Appends up to maxBlocks blocks of interleaved little-endian PCM (8-bit
  // unsigned) to out; returns false with error set on failure; sets
  // *finished at the end.
  virtual bool Read(std::vector<uint8_t>& out, int32_t maxBlocks, bool* finished,
                    std::string* error) = 0;
  // Before the first Read: makes the next Read start at the given block.
  // True only when the decoded timestamps prove the position exact; false
  // leaves the reader unfit for reading (open the file again and read from
  // its start).
  virtual bool SeekToBlock(int64_t block) = 0;

 protected:
  PcmReader() = default;
};

// True when the first bytes look like an APE stream (optionally behind an
// ID3v2 tag): such input must not be handed to FFmpeg.
bool LooksLikeApe(const std::string& path);

}  // namespace apehost
