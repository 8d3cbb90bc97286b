// Hostile frame data decoded on one thread and on several, held to itself:
// the thread pool against the plain decoder over a window, and a frame
// spread over helper threads against the same frame on one. Every pair must
// give identical PCM, damaged frames and return codes; a difference aborts
// naming the pair. Kept apart from the kernel comparison so that each
// target touches fewer features per input.
//
// Input layout:
//   0      bit 0: legacy stream (else current); bits 1-2: 3 lets the pool
//          spread its last runs' frames over helper threads (each hand-over
//          wakes a thread: kept to one input in four); bits 3-4: thread-pool
//          workers - 1; bits 5-6: window (whole stream, its middle third,
//          from a quarter on, up to block total - 1); bit 7: unused
//   1...   the frame target's input (FrameStreams.h): its CPU byte sets the
//          level every decoder here uses; the long shape adds the helper
//          comparison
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
#include <optional>
#include <string>
#include <vector>

#include "decoder/container/CpuFeatures.h"
#include "decoder/parallel/ParallelDecoder.h"
#include "fuzz/DecodeCompare.h"
#include "fuzz/FrameSeeds.h"
#include "fuzz/FrameStreams.h"
#include "fuzz/OwnedDecoder.h"

namespace {

using ape::ErrorCode;

constexpr char kTarget[] = "fuzz_parallel";

using fuzz::List;

// The same window through the thread pool, held to the plain decode. The
// pool starts as soon as the stream's facts are known, so that its workers
// decode while this thread makes the plain (and helped) decodes.
class PoolRun {
 public:
  PoolRun(const std::vector<uint8_t>& bytes, const fuzz::Decoded& facts, int threads,
          bool spreadTail, int32_t start, int32_t finish)
      : threads_(threads),
        start_(start),
        finish_(finish),
        pool_(fuzz::PoolFactory(bytes), StreamOf(facts), threads, start, finish,
              LimitsOf(spreadTail)) {}

  void Check(const fuzz::Decoded& plain) {
    std::vector<uint8_t> pcm, buffer;
    const auto align = static_cast<size_t>(plain.blockAlign);
    bool sawCorrupt = false;
    for (size_t call = 0;; ++call) {
      const int32_t want = fuzz::kReads[call % std::size(fuzz::kReads)];
      buffer.assign(static_cast<size_t>(want) * align, 0xA5);
      int32_t got = -1;
      const ErrorCode rc = pool_.GetData(buffer.data(), want, &got);
      if (rc != ErrorCode::Ok && rc != ErrorCode::FrameCorrupt)
        fuzz::Differ(kTarget, "thread pool of %d against the plain decoder: read %zu returned %s",
                     threads_, call, ape::ErrorText(rc));
      sawCorrupt = sawCorrupt || rc == ErrorCode::FrameCorrupt;
      if (got > 0) pcm.insert(pcm.end(), buffer.begin(), buffer.begin() + got * align);
      if (got < want) break;
    }
    if (pcm != plain.pcm) {
      const size_t at = fuzz::FirstDifference(pcm, plain.pcm);
      fuzz::Differ(
          kTarget,
          "thread pool of %d against the plain decoder, window (%d, %d): PCM differs from byte "
          "%zu (%zu and %zu bytes; damaged frames [%s ] and [%s ])",
          threads_, start_, finish_, at, pcm.size(), plain.pcm.size(),
          List(pool_.TakeCorruptFrames()).c_str(), List(plain.corrupt).c_str());
    }
    const std::vector<int32_t> corrupt = pool_.TakeCorruptFrames();
    const bool plainCorrupt = std::find(plain.codes.begin(), plain.codes.end(),
                                        ErrorCode::FrameCorrupt) != plain.codes.end();
    if (corrupt != plain.corrupt || sawCorrupt != plainCorrupt)
      fuzz::Differ(
          kTarget,
          "thread pool of %d against the plain decoder, window (%d, %d): damaged frames [%s ]%s "
          "and [%s ]%s",
          threads_, start_, finish_, List(corrupt).c_str(), sawCorrupt ? " (FrameCorrupt)" : "",
          List(plain.corrupt).c_str(), plainCorrupt ? " (FrameCorrupt)" : "");
  }

 private:
  static ape::ParallelDecoder::Stream StreamOf(const fuzz::Decoded& facts) {
    ape::ParallelDecoder::Stream stream;
    stream.totalBlocks = facts.totalBlocks;
    stream.blocksPerFrame = facts.blocksPerFrame;
    stream.blockAlign = facts.blockAlign;
    stream.bitsPerSample = facts.bitsPerSample;
    return stream;
  }
  static ape::ParallelLimits LimitsOf(bool spreadTail) {
    ape::ParallelLimits limits;
    limits.spreadTail = spreadTail;
    return limits;
  }

  const int threads_;
  const int32_t start_, finish_;
  ape::ParallelDecoder pool_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // Thread counts and windows vary over the seeds.
  fuzz::WriteControlledSeedsIfAsked(*argc, *argv, {0x00, 0x1E, 0x28, 0x50, 0x7E, 0x08, 0x30, 0x60});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  fuzz::FrameInput stream;
  if (!fuzz::BuildFrameInput(control & 1, data + 1, size - 1, &stream)) return 0;
  ape::SetCpuLevelLimit(stream.cpu);
  const int threads = 1 + ((control >> 3) & 3);
  int32_t start = -1, finish = -1;
  if (!fuzz::ChooseWindow(stream.bytes, (control >> 5) & 3, &start, &finish)) return 0;

  const bool spreadTail = ((control >> 1) & 3) == 3;
  const fuzz::OwnedDecoder plainDecoder(stream.bytes, start, finish);
  std::optional<PoolRun> pool;
  if (plainDecoder.get()) {
    fuzz::Decoded facts;
    fuzz::ReadFacts(*plainDecoder.get(), &facts);
    pool.emplace(stream.bytes, facts, threads, spreadTail, start, finish);
  }
  const fuzz::Decoded plain = fuzz::Decode(plainDecoder, 0);
  if (stream.helpers > 0) {
    const fuzz::Decoded helped = fuzz::Decode(stream.bytes, start, finish, stream.helpers);
    const std::string which = std::to_string(stream.helpers) + " helper threads and none";
    fuzz::Compare(kTarget, helped, plain, which.c_str());
  }
  if (pool) pool->Check(plain);
  return 0;
}
