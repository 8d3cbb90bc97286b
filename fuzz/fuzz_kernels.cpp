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
//          middle third, from a quarter on, up to block total - 1); bit 7:
//          the thread-pool run (current streams)
//   1...   the frame target's input (FrameStreams.h); its CPU byte only
//          sets the block budget
//
// The thread pool positions each run from the seek table and reads on from
// there; with a hostile table a frame may come out otherwise when sought than
// when read on, so the pool is compared only where seeking every frame gives
// the plain decode. Legacy streams are left to fuzz_reads, which holds the
// pool to them on streams with a true table.
//
// Run with the argument "-seeds DIR" it writes its seeds into DIR and exits.
#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decoder/container/CpuFeatures.h"
#include "decoder/container/ParallelDecoder.h"
#include "fuzz/FrameSeeds.h"
#include "fuzz/FrameStreams.h"
#include "fuzz/OwnedDecoder.h"

namespace {

using ape::ErrorCode;

[[noreturn]] void Differ(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void Differ(const char* format, ...) {
  std::fputs("fuzz_kernels: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::abort();
}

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
    Differ("%s: making the decoder gave %s and %s", pair, ape::ErrorText(a.createError),
           ape::ErrorText(b.createError));
  for (size_t i = 0; i < std::min(a.got.size(), b.got.size()); ++i) {
    if (a.got[i] != b.got[i] || a.codes[i] != b.codes[i])
      Differ("%s: read %zu gave %d blocks (%s) and %d blocks (%s)", pair, i, a.got[i],
             ape::ErrorText(a.codes[i]), b.got[i], ape::ErrorText(b.codes[i]));
  }
  if (a.got.size() != b.got.size())
    Differ("%s: %zu and %zu reads", pair, a.got.size(), b.got.size());
  if (a.pcm != b.pcm) {
    size_t at = 0;
    while (at < a.pcm.size() && a.pcm[at] == b.pcm[at]) ++at;
    Differ("%s: PCM differs from byte %zu of %zu", pair, at, a.pcm.size());
  }
  if (a.corrupt != b.corrupt)
    Differ("%s: damaged frames [%s ] and [%s ]", pair, List(a.corrupt).c_str(),
           List(b.corrupt).c_str());
}

// Every frame of the window reached by a seek of its own, as the thread pool
// reaches the first frame of each run. Equal to the plain decode unless the
// seek table disagrees with where the frames end: a frame read on after a
// clean one may then come out otherwise than one that was sought.
bool SoughtEqualsReadOn(const std::vector<uint8_t>& bytes, const Decoded& plain, int32_t start,
                        int32_t finish) {
  fuzz::OwnedDecoder owned(bytes, start, finish);
  if (!owned.get()) return false;
  ape::BlockDecoder& d = *owned.get();
  const auto bpf = static_cast<int32_t>(d.GetInfo(ape::InfoKey::BlocksPerFrame));
  const auto align = static_cast<size_t>(d.GetInfo(ape::InfoKey::BlockAlign));
  const auto total = static_cast<int32_t>(d.GetInfo(ape::InfoKey::TotalBlocks));
  const int32_t from = start < 0 ? 0 : std::min(start, total);
  const int32_t to = std::max(from, finish < 0 ? total : std::min(finish, total));
  std::vector<uint8_t> pcm, buffer;
  for (int32_t at = from; at < to && bpf > 0;) {
    const int32_t next = std::min(to, (at / bpf + 1) * bpf);
    (void)d.Seek(at);
    buffer.assign(static_cast<size_t>(next - at) * align, 0);
    int32_t got = 0;
    (void)d.GetData(buffer.data(), next - at, &got);
    if (got != next - at) return false;
    pcm.insert(pcm.end(), buffer.begin(), buffer.end());
    at = next;
  }
  return pcm == plain.pcm && d.TakeCorruptFrames() == plain.corrupt;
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
      Differ("thread pool of %d against the plain decoder: read %zu returned %s", threads, call,
             ape::ErrorText(rc));
    sawCorrupt = sawCorrupt || rc == ErrorCode::FrameCorrupt;
    if (got > 0) pcm.insert(pcm.end(), buffer.begin(), buffer.begin() + got * stream.blockAlign);
    if (got < want) break;
  }
  if (pcm != plain.pcm) {
    size_t at = 0;
    while (at < pcm.size() && at < plain.pcm.size() && pcm[at] == plain.pcm[at]) ++at;
    Differ(
        "thread pool of %d against the plain decoder, window (%d, %d): PCM differs from byte "
        "%zu (%zu and %zu bytes; damaged frames [%s ] and [%s ])",
        threads, start, finish, at, pcm.size(), plain.pcm.size(),
        List(pool.TakeCorruptFrames()).c_str(), List(plain.corrupt).c_str());
  }
  const std::vector<int32_t> corrupt = pool.TakeCorruptFrames();
  const bool plainCorrupt = std::find(plain.codes.begin(), plain.codes.end(),
                                      ErrorCode::FrameCorrupt) != plain.codes.end();
  if (corrupt != plain.corrupt || sawCorrupt != plainCorrupt)
    Differ(
        "thread pool of %d against the plain decoder, window (%d, %d): damaged frames [%s ]%s "
        "and [%s ]%s",
        threads, start, finish, List(corrupt).c_str(), sawCorrupt ? " (FrameCorrupt)" : "",
        List(plain.corrupt).c_str(), plainCorrupt ? " (FrameCorrupt)" : "");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i + 1 < *argc; ++i) {
    if (std::strcmp((*argv)[i], "-seeds") == 0) {
      fuzz::WriteSeedFiles((*argv)[i + 1], fuzz::CurrentSeeds(), {0x98});
      fuzz::WriteSeedFiles((*argv)[i + 1], fuzz::LegacySeeds(), {0x01});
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
  if (legacy) {
    fuzz::LegacyStream stream;
    if (!fuzz::BuildLegacyStream(input.data(), input.size(), &stream)) return 0;
    bytes = std::move(stream.bytes);
  } else {
    fuzz::CurrentStream stream;
    if (!fuzz::BuildCurrentStream(input.data(), input.size(), &stream)) return 0;
    bytes = std::move(stream.bytes);
    helpers = stream.helpers;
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
  if (!legacy && (control & 0x80) && vectored.made &&
      SoughtEqualsReadOn(bytes, vectored, start, finish))
    ComparePool(bytes, vectored, threads, start, finish);
  return 0;
}
