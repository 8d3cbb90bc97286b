// Many short files decoded one after another on the thread pool, as a
// player's library scan or a batch converter does: a pool per file, so what
// counts beside the decoding is what a pool costs to start and end. And the
// same files encoded on several threads, an encoder per file.
// Reported per file (and as files per second).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "compressor/core/ApeEncoder.h"
#include "decoder/container/ApeSource.h"
#include "decoder/container/DecoderFactory.h"
#include "decoder/parallel/ParallelDecoder.h"
#include "tests/support/MemoryStreamIo.h"

namespace {

using namespace ape;

struct Short {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> pcm;
  int32_t blocks = 0;
  int32_t level = 0;
  int32_t blocksPerFrame = 0;
};

// A tone over noise, 16-bit stereo, in frames of blocksPerFrame.
Short MakeShort(int32_t blocks, int32_t level, int32_t blocksPerFrame) {
  Short s;
  s.blocks = blocks;
  s.level = level;
  s.blocksPerFrame = blocksPerFrame;
  std::mt19937 rng(static_cast<uint32_t>(blocks + level));
  std::normal_distribution<double> noise(0.0, 300.0);
  for (int32_t b = 0; b < blocks; ++b) {
    for (int c = 0; c < 2; ++c) {
      const double v = 9000 * std::sin(2 * M_PI * (330.0 + 110 * c) * b / 44100.0) + noise(rng);
      const auto x = static_cast<int16_t>(std::lround(v));
      s.pcm.push_back(static_cast<uint8_t>(x));
      s.pcm.push_back(static_cast<uint8_t>(static_cast<uint16_t>(x) >> 8));
    }
  }
  enc::EncodeOptions options;
  options.level = level;
  options.blocksPerFrame = blocksPerFrame;
  options.threads = 1;
  if (enc::EncodeToMemory({44100, 16, 2}, s.pcm.data(), s.pcm.size(), options, &s.bytes) !=
      ErrorCode::Ok)
    s.bytes.clear();
  return s;
}

std::unique_ptr<BlockDecoder> Open(const std::vector<uint8_t>& bytes, int32_t start, int32_t finish,
                                   ErrorCode* rc) {
  // The decoder owns its source, the source not its stream: keep the stream
  // beside the decoder.
  struct Owning : BlockDecoder {
    std::unique_ptr<test::MemoryStreamIo> io;
    std::unique_ptr<BlockDecoder> inner;
    ErrorCode GetData(void* b, int32_t n, int32_t* got) override {
      return inner->GetData(b, n, got);
    }
    ErrorCode Seek(int32_t block) override { return inner->Seek(block); }
    intptr_t GetInfo(InfoKey k, intptr_t a, intptr_t b) override { return inner->GetInfo(k, a, b); }
    std::vector<int32_t> TakeCorruptFrames() override { return inner->TakeCorruptFrames(); }
    void SetHelperThreads(int count) override { inner->SetHelperThreads(count); }
  };
  auto self = std::make_unique<Owning>();
  self->io = std::make_unique<test::MemoryStreamIo>(bytes);
  auto* source = new ApeSource(rc, self->io.get());
  if (*rc != ErrorCode::Ok) {
    delete source;
    return nullptr;
  }
  self->inner = CreateBlockDecoder(source, start, finish, rc);
  if (!self->inner) return nullptr;
  return self;
}

// The whole file through a pool of its own; empty on failure.
std::vector<uint8_t> DecodePooled(const Short& s, int threads, std::vector<uint8_t>& buffer) {
  ParallelDecoder::Stream stream;
  ErrorCode rc = ErrorCode::Ok;
  {
    auto probe = Open(s.bytes, -1, -1, &rc);
    if (!probe) return {};
    stream.totalBlocks = static_cast<int32_t>(probe->GetInfo(InfoKey::TotalBlocks));
    stream.blocksPerFrame = static_cast<int32_t>(probe->GetInfo(InfoKey::BlocksPerFrame));
    stream.blockAlign = static_cast<int32_t>(probe->GetInfo(InfoKey::BlockAlign));
    stream.bitsPerSample = static_cast<int32_t>(probe->GetInfo(InfoKey::BitsPerSample));
  }
  const std::vector<uint8_t>& bytes = s.bytes;
  ParallelDecoder pool([&bytes](int32_t start, int32_t finish,
                                ErrorCode* e) { return Open(bytes, start, finish, e); },
                       stream, threads, -1, -1);
  buffer.resize(static_cast<size_t>(s.blocks) * static_cast<size_t>(stream.blockAlign));
  int32_t got = 0;
  if (pool.GetData(buffer.data(), s.blocks, &got) != ErrorCode::Ok || got != s.blocks) return {};
  return buffer;
}

void ShortFiles(benchmark::State& state, const Short* s, int threads) {
  std::vector<uint8_t> buffer;
  if (s->bytes.empty() || DecodePooled(*s, threads, buffer) != s->pcm) {
    state.SkipWithError("decoded PCM differs from the source");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(DecodePooled(*s, threads, buffer).data());
  }
  state.counters["files_per_s"] =
      benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

void EncodeShortFiles(benchmark::State& state, const Short* s, int threads) {
  enc::EncodeOptions options;
  options.level = s->level;
  options.blocksPerFrame = s->blocksPerFrame;
  options.threads = threads;
  std::vector<uint8_t> out;
  if (s->bytes.empty() ||
      enc::EncodeToMemory({44100, 16, 2}, s->pcm.data(), s->pcm.size(), options, &out) !=
          ErrorCode::Ok ||
      out != s->bytes) {
    state.SkipWithError("the threaded stream differs from the one-thread stream");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        enc::EncodeToMemory({44100, 16, 2}, s->pcm.data(), s->pcm.size(), options, &out));
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["files_per_s"] =
      benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

std::vector<std::unique_ptr<Short>> gShorts;

}  // namespace

int main(int argc, char** argv) {
  // A tenth of a second in one frame, half a second in five, two seconds in
  // eleven; level 4000 has filters, so its last frames are split as well.
  struct Kind {
    const char* name;
    int32_t blocks, level, blocksPerFrame;
  };
  const Kind kinds[] = {
      {"0.1s/level2000", 4410, 2000, 8192},
      {"0.5s/level2000", 22050, 2000, 4608},
      {"0.5s/level4000", 22050, 4000, 4608},
      {"2s/level4000", 88200, 4000, 8192},
  };
  for (const Kind& k : kinds) {
    gShorts.push_back(std::make_unique<Short>(MakeShort(k.blocks, k.level, k.blocksPerFrame)));
    const Short* s = gShorts.back().get();
    for (int threads : {4, 8}) {
      const std::string name = std::string("ShortFiles/") + k.name + "/j" + std::to_string(threads);
      benchmark::RegisterBenchmark(
          name.c_str(), [s, threads](benchmark::State& st) { ShortFiles(st, s, threads); })
          ->Unit(benchmark::kMicrosecond)
          ->UseRealTime();
    }
    const std::string name = std::string("EncodeShortFiles/") + k.name + "/j4";
    benchmark::RegisterBenchmark(name.c_str(),
                                 [s](benchmark::State& st) { EncodeShortFiles(st, s, 4); })
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
