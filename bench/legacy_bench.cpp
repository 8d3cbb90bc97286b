// Decoding speed of old streams (versions below 3930), as multiples of real
// time: one row per entropy code (the array code, the running code with and
// without its escape, the range-coded arrays of 3900..3929) at level 2000,
// and level 4000 with its long window at 3800 (128 taps) and 3830 (256
// taps). The streams are five seconds of synthetic 16-bit stereo music
// written by the test-side legacy writer. Counter "realtime" = seconds of
// audio decoded per second.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "decoder/container/ApeSource.h"
#include "decoder/container/DecoderFactory.h"
#include "tests/legacy/LegacyWriter.h"
#include "tests/legacy/Signals.h"
#include "tests/support/MemoryStreamIo.h"

namespace {

constexpr int32_t kRate = 44100;
constexpr size_t kBlocks = 5 * kRate;

const std::vector<uint8_t>& Stream(int32_t version, int32_t level) {
  static std::map<std::pair<int32_t, int32_t>, std::vector<uint8_t>> made;
  auto& bytes = made[{version, level}];
  if (bytes.empty()) {
    ape::test::LegacyStreamLayout spec;
    spec.version = version;
    spec.level = level;
    const auto left = ape::test::MusicLike(kBlocks, 20000, 1);
    const auto other = ape::test::MusicLike(kBlocks, 20000, 2);
    std::vector<int32_t> right(kBlocks);
    for (size_t i = 0; i < kBlocks; ++i) right[i] = (3 * left[i] + other[i]) / 4;
    bytes = ape::test::WriteLegacyStream(spec, left, right).bytes;
  }
  return bytes;
}

void DecodeLegacy(benchmark::State& state, int32_t version, int32_t level) {
  const std::vector<uint8_t>& bytes = Stream(version, level);
  std::vector<uint8_t> buffer(4096 * 4);
  for (auto _ : state) {
    ape::test::MemoryStreamIo io(bytes);
    ape::ErrorCode rc = ape::ErrorCode::Failed;
    auto* source = new ape::ApeSource(&rc, &io);
    auto decoder = ape::CreateBlockDecoder(source, -1, -1, &rc);
    if (!decoder) {
      state.SkipWithError("stream refused");
      return;
    }
    int32_t got = 1;
    while (got > 0) (void)decoder->GetData(buffer.data(), 4096, &got);
  }
  state.counters["realtime"] = benchmark::Counter(
      static_cast<double>(kBlocks) / kRate * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(DecodeLegacy, array_code_3850_level2000, 3850, 2000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DecodeLegacy, running_code_3870_level2000, 3870, 2000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DecodeLegacy, running_escape_3885_level2000, 3885, 2000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DecodeLegacy, range_coded_3910_level2000, 3910, 2000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DecodeLegacy, level4000_3800, 3800, 4000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DecodeLegacy, level4000_3830, 3830, 4000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
