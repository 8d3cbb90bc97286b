// What the PCM reader and writer share: the audio's shape, tags and cover,
// and the container kinds apehost writes (and reads: WAV, AIFF, FLAC, W64,
// raw) with their names and extensions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace apehost {

struct PcmSpec {
  int32_t sampleRate = 0;
  int32_t channels = 0;
  int32_t bitsPerSample = 0;  // 8 (unsigned), 16 or 24; interleaved little-endian
  int32_t BlockAlign() const { return channels * (bitsPerSample / 8); }
};

// The PCM containers first, then those written through FFmpeg's encoders:
// opus, mp3, m4a (AAC), ogg (Vorbis) are lossy; alac, wv lossless.
enum class Container { Wav, Flac, Aiff, W64, Raw, Opus, Mp3, M4a, Ogg, Alac, Wv };

// By the name --format takes ("wav", "flac", ..., without regard to case).
std::optional<Container> ContainerNamed(std::string_view name);
// By a path's extension (.m4a: M4a); Wav for "-" (standard output).
std::optional<Container> ContainerForPath(const std::string& path);
const char* ContainerName(Container kind);
// The file extension ("m4a" for alac too).
const char* ContainerExtension(Container kind);
// Written through one of FFmpeg's encoders other than FLAC.
bool IsCoded(Container kind);
bool IsLossy(Container kind);
// "wav, flac, aiff, w64, raw, opus, ..." for messages and --help.
std::string ContainerNames();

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

}  // namespace apehost
