// What needs FFmpeg lives in the media module, apehost_media.so beside the
// plugin module: the PCM reader and the writer of the containers other than
// WAV and raw, the loudness meter's library, MD5, and the framework's input
// and output roads through the plugin's formats (whose streams load FFmpeg).
// apehost loads it on first need, so that the commands that need none of it
// (help, info, verify, decode to WAV or raw, formats) start without loading
// FFmpeg's libraries.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/apehost/ApeFileWriter.h"
#include "host/apehost/PcmFormat.h"
#include "host/apehost/PcmReader.h"
#include "host/apehost/PcmWriter.h"

namespace apehost {

class SafeOutput;

// One input driven through the framework the way a host drives it.
class FrameworkInput {
 public:
  virtual ~FrameworkInput() = default;
  // By probing; format: a registered input format used without probing;
  // fallback: used when no probe scores. 0 or a negative framework code.
  virtual int Open(const std::string& url, const char* format, const char* fallback) = 0;
  // The input format's name ("?" when it has none).
  virtual std::string FormatName() const = 0;
  // Stream 0's shape (a width of 0 taken as 16); false when there is none.
  virtual bool StreamSpec(PcmSpec* spec) const = 0;
  // As hostfw::InputRun::ReadDecoded and ReadAll.
  virtual int ReadDecoded(std::vector<uint8_t>* pcm, int* flags, std::vector<int32_t>* frames) = 0;
  virtual int ReadAll(std::vector<uint8_t>* pcm, int* corrupt) = 0;
  // True when the format moved to us microseconds exactly.
  virtual bool SeekExactly(int64_t us) = 0;
};

// The library's meter of one stream, fed frames of doubles (1.0: full scale).
class LoudnessLibraryMeter {
 public:
  virtual ~LoudnessLibraryMeter() = default;
  virtual void Add(const double* frames, size_t count) = 0;
  virtual bool Loudness(double* lufs) const = 0;
  virtual double Peak() const = 0;
};

// MD5 over bytes fed in pieces.
class Md5Digest {
 public:
  virtual ~Md5Digest() = default;
  virtual void Update(const uint8_t* data, size_t size) = 0;
  virtual void Final(uint8_t digest[16]) = 0;
};

enum class MediaLog { Errors, Quiet };

class MediaApi {
 public:
  virtual ~MediaApi() = default;
  virtual void SetLog(MediaLog level) = 0;
  // output as for OpenWavWriter; the rest as PcmWriter::Open.
  virtual std::unique_ptr<PcmWriter> OpenWriter(SafeOutput& output, const std::string& path,
                                                Container kind, const PcmSpec& spec,
                                                const Metadata& metadata, std::string* error,
                                                std::string* warning, int64_t expectedBlocks,
                                                const CoverArt* cover,
                                                const EncodeSettings* settings) = 0;
  virtual std::unique_ptr<PcmReader> OpenReader(const std::string& path,
                                                std::optional<Container> kind,
                                                const PcmSpec* rawSpec, std::string* error) = 0;
  // Null when the library has no memory.
  virtual std::unique_ptr<LoudnessLibraryMeter> NewLoudnessMeter(int channels, int rate) = 0;
  virtual bool LoudnessTogether(const std::vector<const LoudnessLibraryMeter*>& meters,
                                double* lufs) = 0;
  // Null when there is no memory.
  virtual std::unique_ptr<Md5Digest> NewMd5() = 0;
  virtual std::unique_ptr<FrameworkInput> NewFrameworkInput() = 0;
  virtual std::string FrameworkErrorText(int code) = 0;
  // The plugin's "ape" output format writing target (see ApeFileWriter).
  virtual std::unique_ptr<ApeFileWriter::Backend> OpenPluginApeBackend(const SafeOutput& output,
                                                                       const std::string& target,
                                                                       const PcmSpec& spec,
                                                                       std::string* error) = 0;
};

// Bumped whenever MediaApi changes, so that a module of another build is refused.
constexpr int kMediaApiVersion = 1;

// The module, loaded once; null after *error says why.
MediaApi* Media(std::string* error);

// Thrown where no error can be returned; main reports it.
class MediaUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Media(), or throws MediaUnavailable.
MediaApi& RequireMedia();

// What FFmpeg prints on standard error, now or once the module is loaded.
void SetMediaLog(MediaLog level);

// Where the module is looked for.
std::string MediaModulePath();

}  // namespace apehost

// The module's one export.
extern "C" apehost::MediaApi* apehost_media_open(int version);
