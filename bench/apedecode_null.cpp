// apedecode-null: decodes an APE file to nowhere and prints how long it took,
// for scripts/bench-compare and profiling runs. One thread decodes through
// the block decoder as a host does; -j N through the thread-pool decoder,
// each worker on a file handle of its own (--no-split keeps every frame on
// one thread). The timing starts after the file
// is opened and ends with the last block; the peak resident size comes from
// getrusage. --compare checks the PCM against a WAV file's data, untimed;
// --crc adds a CRC-32 of the PCM to the output (taken on the way, so timed).
//
// Output (one line): audio seconds, wall seconds, multiple of real time,
// peak resident KiB (and the CRC).
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "decoder/container/ApeSource.h"
#include "decoder/container/CpuFeatures.h"
#include "decoder/container/DecoderFactory.h"
#include "decoder/container/TextConversion.h"
#include "decoder/current/SampleAssembler.h"
#include "decoder/parallel/ParallelDecoder.h"

namespace {

using namespace ape;

int Usage() {
  std::fprintf(stderr,
               "usage: apedecode-null [-j N] [--cpu scalar|sse2|avx2|avx512] [--compare WAV] "
               "[--crc] [--no-split] [--helpers N] FILE.ape\n"
               "  -j N        decoding threads (0: one per core; default 1)\n"
               "  --helpers N one decoder spreading each frame over N more threads\n"
               "  --no-split  threads only ever share out whole frames\n");
  return 2;
}

std::unique_ptr<BlockDecoder> Open(const std::string& path, int32_t start, int32_t finish,
                                   ErrorCode* error) {
  WideText name(AnsiToWide(path.c_str()));
  if (!name) {
    *error = ErrorCode::OutOfMemory;
    return nullptr;
  }
  auto* source = new ApeSource(error, name.get());
  if (*error != ErrorCode::Ok) {
    delete source;
    return nullptr;
  }
  return CreateBlockDecoder(source, start, finish, error);
}

// The data chunk of a RIFF WAVE file; empty when there is none.
std::vector<uint8_t> WavData(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0) return {};
  for (size_t at = 12; at + 8 <= b.size();) {
    const uint32_t size = b[at + 4] | b[at + 5] << 8 | b[at + 6] << 16 | uint32_t{b[at + 7]} << 24;
    if (std::memcmp(b.data() + at, "data", 4) == 0) {
      const size_t end = std::min(b.size(), at + 8 + size);
      return {b.begin() + static_cast<std::ptrdiff_t>(at + 8),
              b.begin() + static_cast<std::ptrdiff_t>(end)};
    }
    at += 8 + size + (size & 1);
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 1;
  int helpers = 0;
  bool withCrc = false;
  std::string path, compare;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-j" && i + 1 < argc) {
      threads = std::atoi(argv[++i]);
    } else if (a == "--cpu" && i + 1 < argc) {
      const std::string l = argv[++i];
      CpuLevel level = CpuLevel::Avx512;
      if (l == "scalar") {
        level = CpuLevel::Scalar;
      } else if (l == "sse2") {
        level = CpuLevel::Sse2;
      } else if (l == "avx2") {
        level = CpuLevel::Avx2;
      } else if (l != "avx512") {
        return Usage();
      }
      SetCpuLevelLimit(level);
    } else if (a == "--compare" && i + 1 < argc) {
      compare = argv[++i];
    } else if (a == "--helpers" && i + 1 < argc) {
      helpers = std::atoi(argv[++i]);
    } else if (a == "--no-split") {
      ParallelDecoder::EnableFrameSplitting(false);
    } else if (a == "--crc") {
      withCrc = true;
    } else if (!a.empty() && a[0] != '-' && path.empty()) {
      path = a;
    } else {
      return Usage();
    }
  }
  if (path.empty() || threads < 0 || helpers < 0) return Usage();
  if (threads == 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

  ErrorCode rc = ErrorCode::Ok;
  std::unique_ptr<BlockDecoder> decoder = Open(path, -1, -1, &rc);
  if (!decoder) {
    std::fprintf(stderr, "apedecode-null: %s: cannot open (error %d)\n", path.c_str(),
                 static_cast<int>(rc));
    return 1;
  }
  const auto align = static_cast<int32_t>(decoder->GetInfo(InfoKey::BlockAlign));
  const auto rate = static_cast<int32_t>(decoder->GetInfo(InfoKey::SampleRate));
  const auto total = static_cast<int32_t>(decoder->GetInfo(InfoKey::TotalBlocks));
  decoder->SetHelperThreads(helpers);
  std::unique_ptr<ParallelDecoder> pool;
  if (threads > 1) {
    ParallelDecoder::Stream stream;
    stream.totalBlocks = total;
    stream.blocksPerFrame = static_cast<int32_t>(decoder->GetInfo(InfoKey::BlocksPerFrame));
    stream.blockAlign = align;
    stream.bitsPerSample = static_cast<int32_t>(decoder->GetInfo(InfoKey::BitsPerSample));
    decoder.reset();
    pool = std::make_unique<ParallelDecoder>(
        [&path](int32_t s, int32_t f, ErrorCode* e) { return Open(path, s, f, e); }, stream,
        threads, -1, -1);
  }

  // A host reads in packets; 4096 blocks is what the APE input format asks.
  constexpr int32_t kPacketBlocks = 4096;
  std::vector<uint8_t> packet(static_cast<size_t>(kPacketBlocks) * static_cast<size_t>(align));
  std::vector<uint8_t> all;
  const bool keep = !compare.empty();
  if (keep) all.reserve(static_cast<size_t>(total) * static_cast<size_t>(align));
  uint32_t crc = 0xFFFFFFFFu;
  int64_t blocks = 0;
  bool damaged = false;
  const auto begin = std::chrono::steady_clock::now();
  for (;;) {
    int32_t got = 0;
    const ErrorCode r = pool ? pool->GetData(packet.data(), kPacketBlocks, &got)
                             : decoder->GetData(packet.data(), kPacketBlocks, &got);
    if (r == ErrorCode::FrameCorrupt) {
      damaged = true;
    } else if (r != ErrorCode::Ok) {
      std::fprintf(stderr, "apedecode-null: %s: decoding failed (error %d)\n", path.c_str(),
                   static_cast<int>(r));
      return 1;
    }
    if (got <= 0) break;
    const size_t bytes = static_cast<size_t>(got) * static_cast<size_t>(align);
    if (withCrc) crc = Crc32Update(crc, packet.data(), bytes);
    if (keep) all.insert(all.end(), packet.begin(), packet.begin() + static_cast<ptrdiff_t>(bytes));
    blocks += got;
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  pool.reset();
  decoder.reset();

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double seconds = rate > 0 ? static_cast<double>(blocks) / rate : 0.0;
  std::printf("audio_s=%.3f wall_s=%.4f xrt=%.1f maxrss_kib=%ld threads=%d", seconds, wall,
              wall > 0 ? seconds / wall : 0.0, usage.ru_maxrss, threads);
  if (withCrc) std::printf(" crc=%08x", crc ^ 0xFFFFFFFFu);
  std::printf("\n");
  if (damaged) {
    std::fprintf(stderr, "apedecode-null: %s: damaged frames decoded as silence\n", path.c_str());
    return 3;
  }
  if (keep && all != WavData(compare)) {
    std::fprintf(stderr, "apedecode-null: %s: PCM differs from %s\n", path.c_str(),
                 compare.c_str());
    return 1;
  }
  return 0;
}
