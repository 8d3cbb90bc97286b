// apeencode-wav: encodes a PCM WAV file to APE with our compressor core and
// prints how long it took, for scripts/bench-compare when no apehost is built
// (apehost encode is what users run; this is the same core without the
// framework's input layer). Reads the file in pieces, so memory does not grow
// with its length. --skip and --seconds cut a clip (for profiling runs),
// --repeat N encodes the audio N times over as one stream (long inputs
// without a long file), -v writes an older stream version.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "compressor/core/ApeEncoder.h"
#include "compressor/core/FileSink.h"

namespace {

using namespace ape;

int Usage() {
  std::fprintf(stderr,
               "usage: apeencode-wav [-l 1000..5000] [-v VERSION] [-j N] [--skip S] [--seconds S]\n"
               "                     [--repeat N] IN.wav OUT.ape\n"
               "  -v V   stream version to write, 3930..3990 (default 3990)\n"
               "  -j N   frames compressed at once (0: one per core, at most 8; default 1)\n");
  return 2;
}

uint32_t Le(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Reads chunk headers up to "data"; leaves the file there. False when the file
// is not plain PCM WAV.
bool ReadHeader(std::FILE* in, enc::PcmFormat* format, uint64_t* dataBytes) {
  uint8_t riff[12];
  if (std::fread(riff, 1, 12, in) != 12 || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WAVE", 4) != 0) {
    return false;
  }
  bool haveFormat = false;
  for (;;) {
    uint8_t chunk[8];
    if (std::fread(chunk, 1, 8, in) != 8) return false;
    const uint32_t size = Le(chunk + 4, 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      std::vector<uint8_t> body(size + (size & 1));
      if (size < 16 || std::fread(body.data(), 1, body.size(), in) != body.size()) return false;
      const uint32_t tag = Le(body.data(), 2);
      if (tag != 1 && tag != 0xFFFE) return false;
      format->channels = static_cast<int32_t>(Le(body.data() + 2, 2));
      format->sampleRate = static_cast<int32_t>(Le(body.data() + 4, 4));
      format->bitsPerSample = static_cast<int32_t>(Le(body.data() + 14, 2));
      haveFormat = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      *dataBytes = size;
      return haveFormat;
    } else if (std::fseek(in, static_cast<long>(size + (size & 1)), SEEK_CUR) != 0) {
      return false;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  enc::EncodeOptions options;
  options.level = 2000;
  options.threads = 1;
  std::vector<std::string> files;
  double skipSeconds = 0;
  double seconds = -1;
  int repeat = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-l" && i + 1 < argc) {
      options.level = std::atoi(argv[++i]);
    } else if (a == "-v" && i + 1 < argc) {
      options.version = std::atoi(argv[++i]);
    } else if (a == "-j" && i + 1 < argc) {
      options.threads = std::atoi(argv[++i]);
    } else if (a == "--skip" && i + 1 < argc) {
      skipSeconds = std::atof(argv[++i]);
    } else if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (a == "--repeat" && i + 1 < argc) {
      repeat = std::atoi(argv[++i]);
    } else if (!a.empty() && a[0] != '-') {
      files.push_back(a);
    } else {
      return Usage();
    }
  }
  if (files.size() != 2 || options.threads < 0 || repeat < 1 || skipSeconds < 0) return Usage();

  std::FILE* in = std::fopen(files[0].c_str(), "rb");
  enc::PcmFormat format;
  uint64_t dataBytes = 0;
  if (in == nullptr || !ReadHeader(in, &format, &dataBytes)) {
    std::fprintf(stderr, "apeencode-wav: %s: not a PCM WAV file\n", files[0].c_str());
    if (in != nullptr) std::fclose(in);
    return 1;
  }
  const auto begin = std::chrono::steady_clock::now();
  ErrorCode rc = ErrorCode::Ok;
  auto sink = enc::FileSink::Create(files[1].c_str(), 0, &rc);
  std::unique_ptr<enc::StreamEncoder> encoder;
  if (sink) encoder = enc::StreamEncoder::Create(format, options, sink.get(), &rc);
  if (!encoder) {
    std::fprintf(stderr, "apeencode-wav: %s: cannot encode (error %d)\n", files[1].c_str(),
                 static_cast<int>(rc));
    std::fclose(in);
    return 1;
  }
  // The stretch to encode, in whole blocks.
  const auto align = static_cast<uint64_t>(format.channels * format.bitsPerSample / 8);
  const auto perSecond = static_cast<double>(format.sampleRate) * static_cast<double>(align);
  const long dataStart = std::ftell(in);
  const uint64_t skip =
      std::min<uint64_t>(dataBytes, static_cast<uint64_t>(skipSeconds * perSecond) / align * align);
  uint64_t length = dataBytes - skip;
  if (seconds >= 0) {
    length = std::min<uint64_t>(length, static_cast<uint64_t>(seconds * perSecond) / align * align);
  }
  std::vector<uint8_t> piece(1 << 20);
  uint64_t encoded = 0;
  for (int round = 0; round < repeat && rc == ErrorCode::Ok; ++round) {
    if (std::fseek(in, dataStart + static_cast<long>(skip), SEEK_SET) != 0) break;
    uint64_t left = length;
    while (left > 0 && rc == ErrorCode::Ok) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
      const size_t got = std::fread(piece.data(), 1, want, in);
      if (got == 0) break;
      rc = encoder->AddData(piece.data(), got);
      left -= got;
      encoded += got;
    }
  }
  std::fclose(in);
  if (rc == ErrorCode::Ok) rc = encoder->Finish(nullptr, 0, 0);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  if (rc != ErrorCode::Ok) {
    std::fprintf(stderr, "apeencode-wav: %s: encoding failed (error %d)\n", files[1].c_str(),
                 static_cast<int>(rc));
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double audio = static_cast<double>(encoded) / perSecond;
  std::printf("audio_s=%.3f wall_s=%.4f xrt=%.1f maxrss_kib=%ld\n", audio, wall,
              wall > 0 ? audio / wall : 0.0, usage.ru_maxrss);
  return 0;
}
