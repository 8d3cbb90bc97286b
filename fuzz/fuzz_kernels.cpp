// Hostile frame data decoded twice and held to itself, since there is no
// outside oracle: the scalar kernels against a vector level, a frame spread
// over helper threads against the same frame on one, and the thread pool
// against the plain decoder. Every pair must give identical PCM, damaged
// frames and return codes; a difference aborts naming the pair.
//
// Input layout:
//   0      bit 0: legacy stream (else current); bits 1-2: the vector level
//          (0-1 the best the processor has, 2-3 SSE2); bits 3-4:
//          thread-pool workers - 1; bits 5-6: window (whole stream, its
//          middle third, from a quarter on, up to block total - 1); bit 7
//          and the two low spare bits of the CPU byte: the thread-pool run
//          (1 in 8 inputs: it costs more than all the rest)
//   1...   the frame target's input (FrameStreams.h); its CPU byte only
//          sets the block budget and the spare bits
//
// The thread pool seeks to the first frame of each run and reads on from
// there, while the plain decoder reads every frame on: with the input's own
// (hostile) seek table the two must still agree.
//
// Run with the argument "-seeds DIR" it writes its seeds into DIR and exits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decoder/container/CpuFeatures.h"
#include "decoder/parallel/ParallelDecoder.h"
#include "fuzz/FrameSeeds.h"
#include "fuzz/FrameStreams.h"
#include "fuzz/OwnedDecoder.h"

namespace {

using ape::ErrorCode;

constexpr char kTarget[] = "fuzz_kernels";

struct Decoded {
  bool made = false;
  ErrorCode createError = ErrorCode::Ok;
  std::vector<uint8_t> pcm;
  std::vector<int32_t> got;      // per call
  std::vector<ErrorCode> codes;  // per call
  std::vector<int32_t> corrupt;
};

// Read sizes that cross frame and chunk edges in different places.
constexpr int32_t kReads[] = {1000, 333, 4096, 1, 2500, 77};

Decoded Decode(const std::vector<uint8_t>& bytes, ape::CpuLevel cpu, int32_t start, int32_t finish,
               int helpers) {
  // Kernel tables are chosen when a decoder is made.
  ape::SetCpuLevelLimit(cpu);
  fuzz::OwnedDecoder owned(bytes, start, finish);
  Decoded d;
  d.createError = owned.error();
  if (!owned.get()) return d;
  d.made = true;
  ape::BlockDecoder& decoder = *owned.get();
  if (helpers > 0) decoder.SetHelperThreads(helpers);
  const auto align = static_cast<size_t>(decoder.GetInfo(ape::InfoKey::BlockAlign));
  std::vector<uint8_t> buffer;
  for (size_t call = 0; call < 4096; ++call) {
    const int32_t want = kReads[call % std::size(kReads)];
    buffer.assign(static_cast<size_t>(want) * align, 0xA5);
    int32_t got = -1;
    const ErrorCode rc = decoder.GetData(buffer.data(), want, &got);
    d.got.push_back(got);
    d.codes.push_back(rc);
    if (got > 0) d.pcm.insert(d.pcm.end(), buffer.begin(), buffer.begin() + got * align);
    if (got < want) break;
  }
  d.corrupt = decoder.TakeCorruptFrames();
  return d;
}

std::string List(const std::vector<int32_t>& v) {
  std::string s;
  for (int32_t x : v) s += " " + std::to_string(x);
  return s.empty() ? " none" : s;
}

void Compare(const Decoded& a, const Decoded& b, const char* pair) {
  if (a.made != b.made || a.createError != b.createError)
    fuzz::Differ(kTarget, "%s: making the decoder gave %s and %s", pair,
                 ape::ErrorText(a.createError), ape::ErrorText(b.createError));
  for (size_t i = 0; i < std::min(a.got.size(), b.got.size()); ++i) {
    if (a.got[i] != b.got[i] || a.codes[i] != b.codes[i])
      fuzz::Differ(kTarget, "%s: read %zu gave %d blocks (%s) and %d blocks (%s)", pair, i,
                   a.got[i], ape::ErrorText(a.codes[i]), b.got[i], ape::ErrorText(b.codes[i]));
  }
  if (a.got.size() != b.got.size())
    fuzz::Differ(kTarget, "%s: %zu and %zu reads", pair, a.got.size(), b.got.size());
  if (a.pcm != b.pcm)
    fuzz::Differ(kTarget, "%s: PCM differs from byte %zu of %zu", pair,
                 fuzz::FirstDifference(a.pcm, b.pcm), a.pcm.size());
  if (a.corrupt != b.corrupt)
    fuzz::Differ(kTarget, "%s: damaged frames [%s ] and [%s ]", pair, List(a.corrupt).c_str(),
                 List(b.corrupt).c_str());
}

// The same window through the thread pool, held to the plain decode.
void ComparePool(const std::vector<uint8_t>& bytes, const Decoded& plain, int threads,
                 int32_t start, int32_t finish) {
  fuzz::OwnedDecoder probe(bytes, -1, -1);
  if (!probe.get()) return;
  ape::ParallelDecoder::Stream stream;
  stream.totalBlocks = static_cast<int32_t>(probe.get()->GetInfo(ape::InfoKey::TotalBlocks));
  stream.blocksPerFrame = static_cast<int32_t>(probe.get()->GetInfo(ape::InfoKey::BlocksPerFrame));
  stream.blockAlign = static_cast<int32_t>(probe.get()->GetInfo(ape::InfoKey::BlockAlign));
  stream.bitsPerSample = static_cast<int32_t>(probe.get()->GetInfo(ape::InfoKey::BitsPerSample));
  ape::ParallelDecoder pool(fuzz::PoolFactory(bytes), stream, threads, start, finish);
  std::vector<uint8_t> pcm, buffer;
  bool sawCorrupt = false;
  for (size_t call = 0;; ++call) {
    const int32_t want = kReads[call % std::size(kReads)];
    buffer.assign(static_cast<size_t>(want) * static_cast<size_t>(stream.blockAlign), 0xA5);
    int32_t got = -1;
    const ErrorCode rc = pool.GetData(buffer.data(), want, &got);
    if (rc != ErrorCode::Ok && rc != ErrorCode::FrameCorrupt)
      fuzz::Differ(kTarget, "thread pool of %d against the plain decoder: read %zu returned %s",
                   threads, call, ape::ErrorText(rc));
    sawCorrupt = sawCorrupt || rc == ErrorCode::FrameCorrupt;
    if (got > 0) pcm.insert(pcm.end(), buffer.begin(), buffer.begin() + got * stream.blockAlign);
    if (got < want) break;
  }
  if (pcm != plain.pcm) {
    const size_t at = fuzz::FirstDifference(pcm, plain.pcm);
    fuzz::Differ(
        kTarget,
        "thread pool of %d against the plain decoder, window (%d, %d): PCM differs from byte "
        "%zu (%zu and %zu bytes; damaged frames [%s ] and [%s ])",
        threads, start, finish, at, pcm.size(), plain.pcm.size(),
        List(pool.TakeCorruptFrames()).c_str(), List(plain.corrupt).c_str());
  }
  const std::vector<int32_t> corrupt = pool.TakeCorruptFrames();
  const bool plainCorrupt = std::find(plain.codes.begin(), plain.codes.end(),
                                      ErrorCode::FrameCorrupt) != plain.codes.end();
  if (corrupt != plain.corrupt || sawCorrupt != plainCorrupt)
    fuzz::Differ(
        kTarget,
        "thread pool of %d against the plain decoder, window (%d, %d): damaged frames [%s ]%s "
        "and [%s ]%s",
        threads, start, finish, List(corrupt).c_str(), sawCorrupt ? " (FrameCorrupt)" : "",
        List(plain.corrupt).c_str(), plainCorrupt ? " (FrameCorrupt)" : "");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i + 1 < *argc; ++i) {
    if (std::strcmp((*argv)[i], "-seeds") == 0) {
      // Every third seed of each kind runs the thread pool.
      for (const bool legacy : {false, true}) {
        std::vector<fuzz::NamedSeed> seeds = legacy ? fuzz::LegacySeeds() : fuzz::CurrentSeeds();
        for (size_t s = 0; s < seeds.size(); s += 3) seeds[s].bytes[legacy ? 3 : 0] |= 0x18;
        fuzz::WriteSeedFiles((*argv)[i + 1], seeds, {static_cast<uint8_t>(legacy ? 0x81 : 0x98)});
      }
      std::exit(0);
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  const bool legacy = control & 1;
  const std::vector<uint8_t> input(data + 1, data + size);
  std::vector<uint8_t> bytes;
  int helpers = 0;
  uint8_t spare = 0;
  if (legacy) {
    fuzz::LegacyStream stream;
    if (!fuzz::BuildLegacyStream(input.data(), input.size(), &stream)) return 0;
    bytes = std::move(stream.bytes);
    spare = stream.spare;
  } else {
    fuzz::CurrentStream stream;
    if (!fuzz::BuildCurrentStream(input.data(), input.size(), &stream)) return 0;
    bytes = std::move(stream.bytes);
    helpers = stream.helpers;
    spare = stream.spare;
  }
  static constexpr ape::CpuLevel kVector[] = {ape::CpuLevel::Avx2, ape::CpuLevel::Avx2,
                                              ape::CpuLevel::Sse2, ape::CpuLevel::Sse2};
  const ape::CpuLevel detected = ape::DetectedCpuLevel();
  const ape::CpuLevel vector = std::min(kVector[(control >> 1) & 3], detected);
  const int threads = 1 + ((control >> 3) & 3);

  int32_t start = -1, finish = -1;
  {
    fuzz::OwnedDecoder probe(bytes, -1, -1);
    if (!probe.get()) return 0;
    const auto total = static_cast<int32_t>(probe.get()->GetInfo(ape::InfoKey::TotalBlocks));
    switch ((control >> 5) & 3) {
      case 1:
        start = total / 3;
        finish = 2 * total / 3;
        break;
      case 2:
        start = total / 4;
        break;
      case 3:
        finish = std::max(0, total - 1);
        break;
      default:
        break;
    }
  }

  const Decoded scalar = Decode(bytes, ape::CpuLevel::Scalar, start, finish, 0);
  const Decoded vectored = Decode(bytes, vector, start, finish, 0);
  const std::string pair = std::string("scalar and ") + ape::CpuLevelName(vector) + " kernels";
  Compare(scalar, vectored, pair.c_str());
  if (helpers > 0) {
    const Decoded helped = Decode(bytes, vector, start, finish, helpers);
    const std::string which = std::to_string(helpers) + " helper threads and none";
    Compare(helped, vectored, which.c_str());
  }
  if ((control & 0x80) && (spare & 3) == 3 && vectored.made)
    ComparePool(bytes, vectored, threads, start, finish);
  return 0;
}
