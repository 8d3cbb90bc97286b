// Hostile frame data decoded twice and held to itself, since there is no
// outside oracle: the scalar kernels against a vector level. The pair must
// give identical PCM, damaged frames and return codes; a difference aborts
// naming it. Threads are the parallel target's: here every decode is on one
// thread, which keeps the features an input touches few.
//
// Input layout:
//   0      bit 0: legacy stream (else current); bits 1-2: the vector level
//          (0-1 the best there is, 2 AVX2, 3 SSE2; never above what the
//          processor has); bits 3-4 and 7: unused; bits 5-6: window (whole
//          stream, its middle third, from a quarter on, up to block total - 1)
//   1...   the frame target's input (FrameStreams.h); its CPU byte only
//          sets the block budget, and the long shape's frames are decoded
//          on one thread
//
// Run with the argument "-seeds DIR" it writes its seeds into DIR and exits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decoder/container/CpuFeatures.h"
#include "fuzz/DecodeCompare.h"
#include "fuzz/FrameSeeds.h"
#include "fuzz/FrameStreams.h"

namespace {

constexpr char kTarget[] = "fuzz_kernels";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // Vector levels and windows vary over the seeds.
  fuzz::WriteControlledSeedsIfAsked(*argc, *argv, {0x00, 0x24, 0x46, 0x62, 0x20, 0x04, 0x40, 0x06});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  fuzz::FrameInput stream;
  if (!fuzz::BuildFrameInput(control & 1, data + 1, size - 1, &stream)) return 0;
  static constexpr ape::CpuLevel kVector[] = {ape::kTopCpuLevel, ape::kTopCpuLevel,
                                              ape::CpuLevel::Avx2, ape::CpuLevel::Sse2};
  const ape::CpuLevel vector = ape::UsableCpuLevel(kVector[(control >> 1) & 3]);
  int32_t start = -1, finish = -1;
  if (!fuzz::ChooseWindow(stream.bytes, (control >> 5) & 3, &start, &finish)) return 0;

  ape::SetCpuLevelLimit(ape::CpuLevel::Scalar);
  const fuzz::Decoded scalar = fuzz::Decode(stream.bytes, start, finish, 0);
  ape::SetCpuLevelLimit(vector);
  const fuzz::Decoded vectored = fuzz::Decode(stream.bytes, start, finish, 0);
  const std::string pair = std::string("scalar and ") + ape::CpuLevelName(vector) + " kernels";
  fuzz::Compare(kTarget, scalar, vectored, pair.c_str());
  return 0;
}
