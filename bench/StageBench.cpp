// Where decoding time goes: each stage of the current decoder on its own, in
// nanoseconds per sample (one channel's value of one block), per compression
// level. Entropy: the range decoder over a frame's residuals; Predict: the
// filters and predictors of the level over those residuals, per instruction
// set; Fused: both in the one loop the decoder runs (the two chains overlap,
// so it takes less than their sum); Assemble: PCM bytes and the frame CRC;
// Checksum: the frame CRC alone, in bytes per second;
// Whole: the block decoder end to end, ring buffer and framing included. The stream is our
// encoder's, on the first 10 s of $APE_CORPUS_DIR/music-cd.wav when set, else on synthetic music.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "compressor/core/ApeEncoder.h"
#include "decoder/container/ApeSource.h"
#include "decoder/container/CpuFeatures.h"
#include "decoder/container/DecoderFactory.h"
#include "decoder/current/Crc32Kernels.h"
#include "decoder/current/PredictionPipeline.h"
#include "decoder/current/Predictor.h"
#include "decoder/current/RangeReader.h"
#include "decoder/current/SampleAssembler.h"
#include "tests/support/MemoryStreamIo.h"

namespace {

using namespace ape;

// Encoder settings, buffer sizes and the benchmarks below all build on 16-bit stereo, so a block
// is 4 bytes and the 441000 blocks here make 1764000 bytes of PCM.
constexpr int32_t kRate = 44100;
constexpr int32_t kBlocks = 10 * kRate;

// Returns exactly kBlocks blocks whichever way it goes. An unset variable, a file that cannot be
// read and a file that is too short all end in the synthetic signal, which is the same on every
// run because its generator starts from a fixed seed.
std::vector<uint8_t> Music() {
  std::vector<uint8_t> pcm;
  if (const char* dir = std::getenv("APE_CORPUS_DIR")) {
    std::ifstream in(std::string(dir) + "/music-cd.wav", std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), {});
    // Past the header and the leading silence: 3 s in.
    const size_t from = 44 + 3 * kRate * 4;
    // The skip comes to 44 + 529200 = 529244 bytes, so the file needs at least 2293244 bytes,
    // about 13 s of audio, to be used.
    if (b.size() >= from + kBlocks * 4) {
      pcm.assign(b.begin() + from, b.begin() + from + kBlocks * 4);
      return pcm;
    }
  }
  uint32_t noise = 1;
  for (int32_t i = 0; i < kBlocks; ++i) {
    const double t = static_cast<double>(i) / kRate;
    for (int c = 0; c < 2; ++c) {
      noise = noise * 1664525u + 1013904223u;
      // The top six bits of the generator give 0 to 63, shifted to -32 to 31. With the two tones
      // the peak stays below 14100, so the cast to 16 bits cannot overflow.
      const double v = 9000 * std::sin(2 * M_PI * (220 + 3 * c) * t) +
                       5000 * std::sin(2 * M_PI * 1375 * t + c) + static_cast<int>(noise >> 26) -
                       32;
      const auto s = static_cast<int16_t>(std::lround(v));
      // Low byte first, as WAV data has it: -2 is 0xFFFE and goes out as FE, FF.
      pcm.push_back(static_cast<uint8_t>(s));
      pcm.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
    }
  }
  return pcm;
}

// One stream per level, with its residuals and channel values decoded once.
struct Stream {
  std::vector<uint8_t> bytes;
  int32_t blocksPerFrame = 0;
  // rx and ry are the residuals that Predict reads, x and y the predictor output that Assemble
  // reads. All four have one entry per block and the same length, so an index means the same block
  // in each.
  std::vector<int32_t> rx, ry, x, y;  // all frames, one after the other
};

// Encodes the music and decodes it once per level, then keeps the result. The library may call a
// benchmark function several times while it settles the iteration count, and only the first call
// for a level pays for this, ahead of the timed loop. The reference stays good because the slots
// are never cleared or resized.
const Stream& StreamFor(int32_t level) {
  static std::vector<std::unique_ptr<Stream>> made(6);
  // Levels 1000 to 5000 land in slots 1 to 5, which is why there are six. Another level needs a
  // larger vector.
  auto& slot = made[static_cast<size_t>(level / 1000)];
  if (slot) return *slot;
  slot = std::make_unique<Stream>();
  Stream& s = *slot;
  const std::vector<uint8_t> pcm = Music();
  enc::EncodeOptions options;
  options.level = level;
  (void)enc::EncodeToMemory({kRate, 16, 2}, pcm.data(), pcm.size(), options, &s.bytes);

  // The source and the range reader share this one stream. The source is built first and answers
  // where the frames lie; the reader is then placed at the first of them.
  test::MemoryStreamIo io(s.bytes);
  ErrorCode rc = ErrorCode::Ok;
  ApeSource source(&rc, &io);
  s.blocksPerFrame = static_cast<int32_t>(source.GetInfo(InfoKey::BlocksPerFrame));
  const auto frames = static_cast<int32_t>(source.GetInfo(InfoKey::TotalFrames));
  RangeReader reader;
  (void)reader.Attach(&io, RangeReader::kBufferBytes, 3990);
  const auto first = static_cast<int32_t>(source.GetInfo(InfoKey::SeekByte, 0));
  (void)reader.Reposition(first, 0);
  ErrorCode made1, made2;
  auto px = Predictor3950::Create(level, 3990, &made1);
  auto py = Predictor3950::Create(level, 3990, &made2);
  const PredictionRuns runs = PredictionRunsFor(ActiveCpuLevel(), 3990, level);
  for (int32_t f = 0; f < frames; ++f) {
    const auto n = static_cast<int32_t>(source.GetInfo(InfoKey::FrameBlocks, f));
    // A set top bit in the first value means that a second one follows. Both have to be consumed
    // before BeginFrame, or the residuals would be read from the wrong place. The values
    // themselves are not checked here.
    if (reader.DecodeRaw(0, 0) & 0x80000000u) (void)reader.DecodeRaw(0, 0);
    // Residual states, predictors and lastX all start afresh with each frame. Carrying any of them
    // over would give wrong values from the second frame on.
    ResidualState sx, sy;
    reader.BeginFrame();
    // Taken before the vectors grow, so it is the index of this frame's first block. The pointers
    // below are formed after the resizing, which may move the data.
    const size_t at = s.rx.size();
    s.rx.resize(at + static_cast<size_t>(n));
    s.ry.resize(at + static_cast<size_t>(n));
    s.x.resize(at + static_cast<size_t>(n));
    s.y.resize(at + static_cast<size_t>(n));
    // Y comes before X here, in the states and in the outputs alike, while runs.stereo takes X
    // first. Swapping one pair only would mix up the channels.
    reader.DecodeRun<RangeModel::V3990>(sy, sx, s.ry.data() + at, s.rx.data() + at, n);
    reader.EndFrame();
    px->Reset();
    py->Reset();
    int32_t lastX = 0;
    runs.stereo(*px, *py, s.rx.data() + at, s.ry.data() + at, s.x.data() + at, s.y.data() + at, n,
                lastX);
  }
  return s;
}

// Time per iteration over the samples of one (an inverted rate in units of
// 10^-9 samples is nanoseconds per sample).
void SetPerSample(benchmark::State& state, size_t blocks) {
  // For 441000 blocks the value is 882000 samples * 1e-9 = 0.000882. If an iteration takes 8.82 ms
  // the rate is 0.1, and inverted that is 10 ns per sample.
  state.counters["ns_per_sample"] = benchmark::Counter(
      static_cast<double>(blocks) * 2 * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void Entropy(benchmark::State& state, int32_t level) {
  const Stream& s = StreamFor(level);
  test::MemoryStreamIo io(s.bytes);
  ErrorCode rc = ErrorCode::Ok;
  ApeSource source(&rc, &io);
  const auto frames = static_cast<int32_t>(source.GetInfo(InfoKey::TotalFrames));
  const auto first = static_cast<int32_t>(source.GetInfo(InfoKey::SeekByte, 0));
  RangeReader reader;
  (void)reader.Attach(&io, RangeReader::kBufferBytes, 3990);
  // One frame's room is enough, since each frame overwrites the one before; the last may fill only
  // part of it.
  std::vector<int32_t> rx(static_cast<size_t>(s.blocksPerFrame)), ry(rx.size());
  for (auto _ : state) {
    (void)reader.Reposition(first, 0);
    for (int32_t f = 0; f < frames; ++f) {
      const auto n = static_cast<int32_t>(source.GetInfo(InfoKey::FrameBlocks, f));
      if (reader.DecodeRaw(0, 0) & 0x80000000u) (void)reader.DecodeRaw(0, 0);
      ResidualState sx, sy;
      reader.BeginFrame();
      reader.DecodeRun<RangeModel::V3990>(sy, sx, ry.data(), rx.data(), n);
      reader.EndFrame();
      benchmark::DoNotOptimize(rx.data());
    }
  }
  SetPerSample(state, s.rx.size());
}

// Works from the stored residuals, so no range decoding is timed. The instruction set comes from
// the caller, where Fused takes the active one.
void Predict(benchmark::State& state, int32_t level, CpuLevel cpu) {
  const Stream& s = StreamFor(level);
  ErrorCode rc;
  auto px = Predictor3950::Create(level, 3990, &rc);
  auto py = Predictor3950::Create(level, 3990, &rc);
  const PredictionRuns runs = PredictionRunsFor(cpu, 3990, level);
  std::vector<int32_t> x(static_cast<size_t>(s.blocksPerFrame)), y(x.size());
  const auto total = static_cast<int32_t>(s.rx.size());
  for (auto _ : state) {
    for (int32_t at = 0; at < total; at += s.blocksPerFrame) {
      // The last frame may be short: 441000 blocks in frames of 200000 would run as 200000, 200000
      // and 41000.
      const int32_t n = std::min(s.blocksPerFrame, total - at);
      px->Reset();
      py->Reset();
      int32_t lastX = 0;
      runs.stereo(*px, *py, s.rx.data() + at, s.ry.data() + at, x.data(), y.data(), n, lastX);
      benchmark::DoNotOptimize(x.data());
    }
  }
  SetPerSample(state, s.rx.size());
}

// Follows the same frame steps as Entropy, but the residuals go to the predictors inside
// decodeStereo and no residual array is passed.
void Fused(benchmark::State& state, int32_t level) {
  const Stream& s = StreamFor(level);
  test::MemoryStreamIo io(s.bytes);
  ErrorCode rc = ErrorCode::Ok;
  ApeSource source(&rc, &io);
  const auto frames = static_cast<int32_t>(source.GetInfo(InfoKey::TotalFrames));
  const auto first = static_cast<int32_t>(source.GetInfo(InfoKey::SeekByte, 0));
  RangeReader reader;
  (void)reader.Attach(&io, RangeReader::kBufferBytes, 3990);
  auto px = Predictor3950::Create(level, 3990, &rc);
  auto py = Predictor3950::Create(level, 3990, &rc);
  const PredictionRuns runs = PredictionRunsFor(ActiveCpuLevel(), 3990, level);
  std::vector<int32_t> x(static_cast<size_t>(s.blocksPerFrame)), y(x.size());
  for (auto _ : state) {
    (void)reader.Reposition(first, 0);
    for (int32_t f = 0; f < frames; ++f) {
      const auto n = static_cast<int32_t>(source.GetInfo(InfoKey::FrameBlocks, f));
      if (reader.DecodeRaw(0, 0) & 0x80000000u) (void)reader.DecodeRaw(0, 0);
      ResidualState sx, sy;
      reader.BeginFrame();
      px->Reset();
      py->Reset();
      int32_t lastX = 0;
      // The states go in X first here, the reverse of DecodeRun.
      runs.decodeStereo(reader, sx, sy, *px, *py, x.data(), y.data(), n, lastX);
      reader.EndFrame();
      benchmark::DoNotOptimize(x.data());
    }
  }
  SetPerSample(state, s.rx.size());
}

void Assemble(benchmark::State& state) {
  const Stream& s = StreamFor(2000);
  WAVEFORMATEX format{};
  format.nChannels = 2;
  format.wBitsPerSample = 16;
  SampleAssembler assembler;
  // Two channels of two bytes for each block.
  std::vector<uint8_t> out(s.x.size() * 4);
  for (auto _ : state) {
    // The CRC starts again in each iteration, and one call covers all the blocks regardless of
    // frame borders.
    uint32_t crc = 0xFFFFFFFFu;
    (void)assembler.AssembleBlocks(s.x.data(), s.y.data(), static_cast<int32_t>(s.x.size()), format,
                                   out.data(), crc);
    benchmark::DoNotOptimize(crc);
  }
  SetPerSample(state, s.x.size());
}

// The frame checksum alone, in bytes per second: the table form, and the
// form Crc32Update picks on this processor under the CPU limit.
void Checksum(benchmark::State& state, bool table, size_t bytes) {
  std::vector<uint8_t> data(bytes);
  uint32_t noise = 1;
  // The fixed seed gives the table form and the chosen form the same bytes to work on.
  for (auto& b : data) b = static_cast<uint8_t>((noise = noise * 1664525u + 1013904223u) >> 24);
  for (auto _ : state) {
    const uint32_t crc = table ? Crc32UpdateTable(0xFFFFFFFFu, data.data(), bytes)
                               : Crc32Update(0xFFFFFFFFu, data.data(), bytes);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void Whole(benchmark::State& state, int32_t level) {
  const Stream& s = StreamFor(level);
  std::vector<uint8_t> buffer(4096 * 4);
  for (auto _ : state) {
    // Stream, source and decoder are made anew in each iteration, so opening is timed too. The
    // stream is declared before the decoder and so outlives it.
    test::MemoryStreamIo io(s.bytes);
    ErrorCode rc = ErrorCode::Ok;
    auto decoder = CreateBlockDecoder(new ApeSource(&rc, &io), -1, -1, &rc);
    int32_t got = 0;
    // The end shows only as a call that yields no blocks, so at least one call follows the last
    // data.
    do {
      (void)decoder->GetData(buffer.data(), 4096, &got);
    } while (got > 0);
  }
  SetPerSample(state, s.rx.size());
}

}  // namespace

int main(int argc, char** argv) {
  for (int32_t level = 1000; level <= 5000; level += 1000) {
    const std::string l = std::to_string(level);
    benchmark::RegisterBenchmark(("Entropy/" + l).c_str(), Entropy, level);
    for (CpuLevel cpu : {CpuLevel::Scalar, CpuLevel::Sse2, CpuLevel::Avx2, CpuLevel::Avx512}) {
      // Skips sets this processor lacks, whose instructions could not run. The comparison relies
      // on the CpuLevel values rising from Scalar to Avx512.
      if (static_cast<int>(cpu) > static_cast<int>(DetectedCpuLevel())) continue;
      benchmark::RegisterBenchmark(("Predict/" + l + "/" + CpuLevelName(cpu)).c_str(), Predict,
                                   level, cpu);
    }
    // Registering only stores the function and its arguments. A level's stream is made when one of
    // its benchmarks first runs, so those filtered out on the command line cost nothing.
    benchmark::RegisterBenchmark(("Fused/" + l).c_str(), Fused, level);
    benchmark::RegisterBenchmark(("Whole/" + l).c_str(), Whole, level);
  }
  benchmark::RegisterBenchmark("Assemble/16bit-stereo", Assemble);
  for (size_t bytes : {size_t{4096}, size_t{65536}}) {
    const std::string b = std::to_string(bytes);
    benchmark::RegisterBenchmark(("Checksum/table/" + b).c_str(), Checksum, true, bytes);
    benchmark::RegisterBenchmark(("Checksum/chosen/" + b).c_str(), Checksum, false, bytes);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
