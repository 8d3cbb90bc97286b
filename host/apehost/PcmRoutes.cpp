// Which writer and reader each container takes: WAV and raw are written by
// our own code (WavWriter), everything else goes through FFmpeg in the media
// module (MediaModule.h), which is loaded only then.
#include <cstdio>
#include <cstring>
#include <optional>

#include "host/apehost/MediaModule.h"
#include "host/apehost/PcmReader.h"
#include "host/apehost/PcmWriter.h"
#include "host/apehost/SafeOutput.h"
#include "host/apehost/WavWriter.h"

namespace apehost {

namespace {

// Owns the destination: the inner writer goes first, then an uncommitted
// temporary file.
class SafeWriter final : public PcmWriter {
 public:
  SafeOutput output;
  std::unique_ptr<PcmWriter> inner;
  // True when Open called for output.Begin, so there is a result to commit. It stays false for
  // standard output written directly, where Close has nothing to commit.
  bool begun = false;

  // The FFmpeg writer keeps a reference to output and may still have the temporary file open, so
  // it must be destroyed while output is alive.
  ~SafeWriter() override { inner.reset(); }
  bool Write(const uint8_t* pcm, size_t bytes, std::string* error) override {
    return inner->Write(pcm, bytes, error);
  }
  bool Close(std::string* error) override {
    // Closing the inner writer comes first because it still changes the temporary file: it flushes
    // the last samples and rewrites FLAC tags or the W64 size. If that fails, nothing is
    // committed.
    if (!inner->Close(error)) return false;
    if (!begun) return true;
    // Cleared before the commit so that a second Close cannot commit again, even after a failed
    // one.
    begun = false;
    return output.Commit(error);
  }
};

}  // namespace

std::unique_ptr<PcmWriter> PcmWriter::Open(const std::string& path, const std::string& format,
                                           const PcmSpec& spec, const Metadata& metadata,
                                           std::string* error, std::string* warning,
                                           int64_t expectedBlocks, const CoverArt* cover,
                                           const EncodeSettings* settings) {
  const std::optional<Container> kind = ContainerNamed(format);
  if (!kind) {
    *error = "unknown output format '" + format + "'";
    return nullptr;
  }
  return Open(path, *kind, spec, metadata, error, warning, expectedBlocks, cover, settings);
}

std::unique_ptr<PcmWriter> PcmWriter::Open(const std::string& path, Container kind,
                                           const PcmSpec& spec, const Metadata& metadata,
                                           std::string* error, std::string* warning,
                                           int64_t expectedBlocks, const CoverArt* cover,
                                           const EncodeSettings* settings) {
  // The writers divide by the channel count and by bitsPerSample / 8, so zero must not get past
  // this point.
  if (spec.channels < 1 || spec.channels > 8 || spec.sampleRate <= 0 ||
      (spec.bitsPerSample != 8 && spec.bitsPerSample != 16 && spec.bitsPerSample != 24)) {
    *error = "unsupported PCM format";
    return nullptr;
  }
  const bool ours = kind == Container::Wav || kind == Container::Raw;
  // The module is loaded before anything is created, so that its absence
  // leaves no file behind.
  MediaApi* media = nullptr;
  if (!ours && (media = Media(error)) == nullptr) return nullptr;
  auto writer = std::make_unique<SafeWriter>();
  // A real path is always begun, and "-" only for a spooled format that goes through FFmpeg.
  // OpenFfmpegWriter makes the same choice when it decides whether to use output.WritePath(), so
  // the two must agree.
  writer->begun = path != "-" || (!ours && SpoolsStandardOutput(kind));
  if (writer->begun && !writer->output.Begin(path, error)) return nullptr;
  // The inner writer is given the output inside the heap-allocated SafeWriter, whose address stays
  // the same when the unique_ptr is returned. Cover and settings reach only the FFmpeg writer.
  writer->inner = ours ? OpenWavWriter(&writer->output, path, kind, spec, metadata, error, warning,
                                       expectedBlocks)
                       : media->OpenWriter(writer->output, path, kind, spec, metadata, error,
                                           warning, expectedBlocks, cover, settings);
  if (!writer->inner) return nullptr;
  return writer;
}

bool LooksLikeApe(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  uint8_t head[10] = {};
  const size_t got = std::fread(head, 1, sizeof head, f);
  long offset = 0;
  if (got == 10 && std::memcmp(head, "ID3", 3) == 0) {
    // An ID3v2 size has seven bits per byte and leaves out the 10-byte header. Bytes 00 00 02 01
    // give 2 * 128 + 1 = 257, so the audio is sought at 267, or at 277 when flag 0x10 announces a
    // 10-byte footer.
    const long size = ((head[6] & 0x7F) << 21) | ((head[7] & 0x7F) << 14) |
                      ((head[8] & 0x7F) << 7) | (head[9] & 0x7F);
    offset = size + ((head[5] & 0x10) ? 20 : 10);
    std::fseek(f, offset, SEEK_SET);
    // Steps over zero padding after the tag. The first non-zero byte is read but not counted, so
    // the seek below returns to it; EOF also ends the loop.
    int c;
    while ((c = std::fgetc(f)) == 0) ++offset;
  }
  uint8_t magic[4] = {};
  std::fseek(f, offset, SEEK_SET);
  const bool ape = std::fread(magic, 1, 4, f) == 4 && std::memcmp(magic, "MAC ", 4) == 0;
  std::fclose(f);
  return ape;
}

std::unique_ptr<PcmReader> PcmReader::Open(const std::string& path, const std::string& formatName,
                                           const PcmSpec* rawSpec, std::string* error) {
  if (formatName.empty()) return Open(path, std::nullopt, rawSpec, error);
  const std::optional<Container> kind = ContainerNamed(formatName);
  if (!kind || IsCoded(*kind)) {
    *error = "unsupported input format '" + formatName + "' (wav, aiff, flac, w64 or raw)";
    return nullptr;
  }
  return Open(path, kind, rawSpec, error);
}

std::unique_ptr<PcmReader> PcmReader::Open(const std::string& path, std::optional<Container> kind,
                                           const PcmSpec* rawSpec, std::string* error) {
  // Checked whatever kind the caller gave, raw included, and before the module is loaded.
  if (LooksLikeApe(path)) {
    *error = path + " is an APE file; decode it with 'apehost decode'";
    return nullptr;
  }
  MediaApi* media = Media(error);
  return media != nullptr ? media->OpenReader(path, kind, rawSpec, error) : nullptr;
}

}  // namespace apehost
