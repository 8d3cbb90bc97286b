// PCM files through FFmpeg: writing decoded audio as WAV, FLAC, AIFF, W64 or
// bare PCM at its exact width, and reading PCM sources (WAV, AIFF, FLAC, W64,
// raw) for encoding. FFmpeg's probing is limited to those formats by a
// whitelist, so APE data never reaches its demuxers or decoders.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace apehost {

struct PcmSpec {
  int32_t sampleRate = 0;
  int32_t channels = 0;
  int32_t bitsPerSample = 0;  // 8 (unsigned), 16 or 24; interleaved little-endian
  int32_t BlockAlign() const { return channels * (bitsPerSample / 8); }
};

// Output container names: "wav", "flac", "aiff", "w64", "raw".
// The format for a path: its extension, "wav" for "-" (standard output).
// Empty when the extension names no known format.
std::string OutputFormatForPath(const std::string& path);
bool IsKnownOutputFormat(const std::string& name);

struct Metadata {
  std::vector<std::pair<std::string, std::string>> tags;  // UTF-8 key/value
};

// A front cover: its bytes and MIME type (image/jpeg or image/png).
struct CoverArt {
  std::string mime;
  std::string data;
  bool Empty() const { return data.empty(); }
};

// "apehost VERSION": the writer named in the files we write.
extern const char* const kEncoderName;

// How the coded formats are encoded; 0 or -1: the encoder's default.
struct EncodeSettings {
  int flacLevel = -1;   // 0..8
  int bitrate = 0;      // kbit/s
  double quality = -1;  // the encoder's own scale (VBR)
};

// The formats written through FFmpeg's encoders beyond the PCM ones: opus,
// mp3, m4a, ogg (lossy), alac, wv (lossless).
bool IsCodedFormat(const std::string& name);
bool IsLossyFormat(const std::string& name);
// The file extension of a format ("m4a" for alac too).
std::string FormatExtension(const std::string& name);

class PcmWriter {
 public:
  ~PcmWriter();
  // path "-" is standard output. A file is written under a temporary name
  // beside it (SafeOutput) and takes its place at a successful Close; a
  // writer destroyed before that leaves path as it was. warning receives a
  // note when the container cannot hold the width exactly (8-bit FLAC is
  // stored as 16-bit). expectedBlocks: the length when known, else -1; on
  // standard output, where nothing can be patched afterwards, WAV and FLAC
  // headers then carry the real sizes (RIFF and data, STREAMINFO's total).
  static std::unique_ptr<PcmWriter> Open(const std::string& path, const std::string& format,
                                         const PcmSpec& spec, const Metadata& metadata,
                                         std::string* error, std::string* warning = nullptr,
                                         int64_t expectedBlocks = -1,
                                         const CoverArt* cover = nullptr,
                                         const EncodeSettings* settings = nullptr);
  // Interleaved little-endian PCM in the width given at Open; whole blocks.
  bool Write(const uint8_t* pcm, size_t bytes, std::string* error);
  bool Close(std::string* error);

 private:
  PcmWriter() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class PcmReader {
 public:
  ~PcmReader();
  // rawSpec: used for .raw/.pcm input (or formatName "raw"), where the file
  // has no header. Float and 32-bit sources are refused.
  static std::unique_ptr<PcmReader> Open(const std::string& path, const std::string& formatName,
                                         const PcmSpec* rawSpec, std::string* error);
  const PcmSpec& Spec() const;
  // Total blocks when the container knows it, else -1.
  int64_t TotalBlocks() const;
  const Metadata& Tags() const;
  // The front cover the file holds (a FLAC PICTURE block); empty when none.
  const CoverArt& Cover() const;
  // Appends up to maxBlocks blocks of interleaved little-endian PCM (8-bit
  // unsigned) to out; returns false with error set on failure; sets
  // *finished at the end.
  bool Read(std::vector<uint8_t>& out, int32_t maxBlocks, bool* finished, std::string* error);

 private:
  PcmReader() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True when the first bytes look like an APE stream (optionally behind an
// ID3v2 tag): such input must not be handed to FFmpeg.
bool LooksLikeApe(const std::string& path);

}  // namespace apehost
