// Encoding speed (as a multiple of real time) and compression ratio of our
// encoder at every level, on the audio corpus when APE_CORPUS_DIR names it
// (the WAV files that ../shared/corpus/make-corpus.sh, beside the checkout,
// writes), otherwise on synthetic audio. Counters: "realtime" = seconds of
// audio encoded per second, "ratio" = stream bytes / PCM bytes. Each case
// runs on one thread and with frames encoded side by side.
//
// Kernels/...: the encoder's per-sample chains alone, per instruction set
// (the filters of each length and the short predictor, two channels side by
// side) and the residual coder, in nanoseconds per block.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "compressor/core/ApeEncoder.h"
#include "compressor/core/EncoderKernels.h"
#include "compressor/core/RangeEncoder.h"
#include "decoder/container/CpuFeatures.h"

namespace {

struct Audio {
  std::string name;
  ape::enc::PcmFormat format;
  std::vector<uint8_t> pcm;
};

uint32_t Le(const std::vector<uint8_t>& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | b[at + static_cast<size_t>(i)];
  return v;
}

// Plain PCM WAV files: the "fmt " and "data" chunks.
bool ReadWav(const std::filesystem::path& path, Audio* audio) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 ||
      std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
    return false;
  }
  bool haveFormat = false;
  for (size_t at = 12; at + 8 <= b.size();) {
    const uint32_t size = Le(b, at + 4, 4);
    const size_t body = at + 8;
    if (std::memcmp(b.data() + at, "fmt ", 4) == 0 && size >= 16 && body + 16 <= b.size()) {
      audio->format.channels = static_cast<int32_t>(Le(b, body + 2, 2));
      audio->format.sampleRate = static_cast<int32_t>(Le(b, body + 4, 4));
      audio->format.bitsPerSample = static_cast<int32_t>(Le(b, body + 14, 2));
      haveFormat = true;
    } else if (std::memcmp(b.data() + at, "data", 4) == 0 && haveFormat) {
      const size_t end = std::min(b.size(), body + size);
      const size_t align =
          static_cast<size_t>(audio->format.channels * audio->format.bitsPerSample / 8);
      audio->pcm.assign(b.begin() + static_cast<long>(body), b.begin() + static_cast<long>(end));
      audio->pcm.resize(audio->pcm.size() / align * align);
      audio->name = path.stem().string();
      return true;
    }
    at = body + size + (size & 1);
  }
  return false;
}

// Ten seconds of 16-bit stereo: two detuned tones with a faint noise floor.
Audio Synthetic() {
  Audio a;
  a.name = "synthetic";
  a.format = {44100, 16, 2};
  uint32_t s = 1;
  for (int i = 0; i < 441000; ++i) {
    for (int c = 0; c < 2; ++c) {
      s = s * 1664525u + 1013904223u;
      const double t = i / 44100.0;
      const int v = static_cast<int>(9000 * std::sin(2 * M_PI * (330 + 2 * c) * t) +
                                     4000 * std::sin(2 * M_PI * 1234 * t) + (s >> 28) - 8);
      a.pcm.push_back(static_cast<uint8_t>(v));
      a.pcm.push_back(static_cast<uint8_t>(v >> 8));
    }
  }
  return a;
}

std::vector<Audio>& Corpus() {
  static std::vector<Audio> audio = [] {
    std::vector<Audio> out;
    if (const char* dir = std::getenv("APE_CORPUS_DIR")) {
      for (const char* name :
           {"music-cd", "music-hires", "speech-mono", "lofi-8bit", "noise", "mono-as-stereo"}) {
        Audio a;
        if (ReadWav(std::filesystem::path(dir) / (std::string(name) + ".wav"), &a))
          out.push_back(std::move(a));
      }
    }
    if (out.empty()) out.push_back(Synthetic());
    return out;
  }();
  return audio;
}

void Encode(benchmark::State& state, const Audio* audio, int level, int threads) {
  ape::enc::EncodeOptions options;
  options.level = level;
  options.threads = threads;
  std::vector<uint8_t> stream;
  for (auto _ : state) {
    if (ape::enc::EncodeToMemory(audio->format, audio->pcm.data(), audio->pcm.size(), options,
                                 &stream) != ape::ErrorCode::Ok) {
      state.SkipWithError("encoding failed");
      return;
    }
    benchmark::DoNotOptimize(stream.data());
  }
  const double blockBytes = audio->format.channels * audio->format.bitsPerSample / 8.0;
  const double seconds =
      static_cast<double>(audio->pcm.size()) / blockBytes / audio->format.sampleRate;
  state.counters["realtime"] =
      benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["ratio"] =
      static_cast<double>(stream.size()) / static_cast<double>(audio->pcm.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * audio->pcm.size()));
}

constexpr int32_t kKernelBlocks = 2048;

// Values like a stage's residuals of music: mostly small, now and then large.
std::vector<int32_t> KernelValues(uint32_t seed) {
  std::vector<int32_t> v(kKernelBlocks);
  for (int32_t& x : v) {
    seed = seed * 1664525u + 1013904223u;
    x = static_cast<int32_t>(seed >> 16) % ((seed & 0x30) != 0 ? 300 : 20000);
  }
  return v;
}

void FilterKernel(benchmark::State& state, ape::CpuLevel level, int32_t order) {
  const ape::enc::EncoderKernels& k = ape::enc::EncoderKernelsFor(level);
  const auto size = static_cast<size_t>(order + 1 + kKernelBlocks);
  struct Buffers {
    std::vector<int16_t> inputs, steps, aged, coefficients;
    std::vector<int32_t> values;
  } f[2];
  for (int c = 0; c < 2; ++c) {
    const std::vector<int32_t> values = KernelValues(7u + static_cast<uint32_t>(c));
    f[c].inputs.assign(size, 0);
    f[c].steps.assign(size, 0);
    f[c].aged.assign(size, 0);
    f[c].coefficients.assign(static_cast<size_t>(order), 0);
    std::vector<int32_t> averages(values.size());
    int32_t average = 0;
    for (size_t i = 0; i < values.size(); ++i) {
      averages[i] = average;
      average = ape::enc::NextAverage(values[i], average);
    }
    const size_t at = static_cast<size_t>(order + 1);
    k.filterInputs(values.data(), averages.data(), true, f[c].inputs.data() + at,
                   f[c].steps.data() + at, f[c].aged.data() + at, kKernelBlocks);
    f[c].values = values;
  }
  std::vector<int32_t> a, b;
  // The coefficients on a cache line, as the encoder keeps them.
  alignas(64) static int16_t ca[1280], cb[1280];
  for (auto _ : state) {
    std::copy(f[0].coefficients.begin(), f[0].coefficients.end(), ca);
    std::copy(f[1].coefficients.begin(), f[1].coefficients.end(), cb);
    a = f[0].values;
    b = f[1].values;
    const size_t at = static_cast<size_t>(order + 1);
    ape::enc::FilterRun ra{f[0].coefficients.data(),
                           f[0].inputs.data() + at,
                           f[0].steps.data() + at,
                           f[0].aged.data() + at,
                           order,
                           11,
                           true,
                           0};
    ape::enc::FilterRun rb = ra;
    rb.coefficients = cb;
    rb.inputs = f[1].inputs.data() + at;
    rb.steps = f[1].steps.data() + at;
    rb.aged = f[1].aged.data() + at;
    k.invertFilterPair(ra, a.data(), rb, b.data(), kKernelBlocks);
    benchmark::DoNotOptimize(a.data());
  }
  state.counters["ns_per_block"] = benchmark::Counter(
      kKernelBlocks, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void StageKernel(benchmark::State& state, ape::CpuLevel level) {
  const ape::enc::EncoderKernels& k = ape::enc::EncoderKernelsFor(level);
  constexpr int32_t kHistory = 8;
  std::vector<int32_t> e[2], d[2], r[2];
  for (int c = 0; c < 2; ++c) {
    const std::vector<int32_t> values = KernelValues(11u + static_cast<uint32_t>(c));
    e[c].assign(kHistory + kKernelBlocks, 0);
    d[c].assign(kHistory + kKernelBlocks, 0);
    r[c].assign(kKernelBlocks, 0);
    k.emphasise(values.data(), 0, e[c].data() + kHistory, d[c].data() + kHistory, kKernelBlocks);
  }
  for (auto _ : state) {
    int32_t a[2][4] = {{360, 317, -109, 98}, {360, 317, -109, 98}};
    int32_t bc[2][5] = {};
    ape::enc::StageRun y{a[0],
                         bc[0],
                         e[0].data() + kHistory,
                         d[0].data() + kHistory,
                         e[1].data() + kHistory - 1,
                         d[1].data() + kHistory - 1,
                         r[0].data()};
    ape::enc::StageRun x{a[1],
                         bc[1],
                         e[1].data() + kHistory,
                         d[1].data() + kHistory,
                         e[0].data() + kHistory,
                         d[0].data() + kHistory,
                         r[1].data()};
    k.stage3950Pair(y, x, kKernelBlocks);
    benchmark::DoNotOptimize(r[0].data());
  }
  state.counters["ns_per_block"] = benchmark::Counter(
      kKernelBlocks, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void ResidualCoderKernel(benchmark::State& state) {
  const std::vector<int32_t> first = KernelValues(1), second = KernelValues(2);
  const ape::enc::ResidualCoder model(true, true);
  std::vector<uint8_t> out;
  for (auto _ : state) {
    out.clear();
    ape::enc::RangeEncoder coder;
    coder.Begin(&out);
    ape::enc::ResidualState sa, sb;
    if (!model.EncodeRun(coder, sa, first.data(), sb, second.data(), kKernelBlocks)) {
      state.SkipWithError("out of reach");
      return;
    }
    coder.End(false);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["ns_per_block"] = benchmark::Counter(
      kKernelBlocks, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void RegisterKernels() {
  for (ape::CpuLevel level :
       {ape::CpuLevel::Scalar, ape::CpuLevel::Sse2, ape::CpuLevel::Avx2, ape::CpuLevel::Avx512}) {
    const ape::enc::EncoderKernels& k = ape::enc::EncoderKernelsFor(level);
    if (k.level != level) continue;  // not on this processor
    const std::string isa = ape::CpuLevelName(level);
    for (int32_t order : {16, 32, 64, 256, 1280}) {
      benchmark::RegisterBenchmark(
          ("Kernels/filter" + std::to_string(order) + "/pair/" + isa).c_str(), FilterKernel, level,
          order);
    }
    benchmark::RegisterBenchmark(("Kernels/stage3950/pair/" + isa).c_str(), StageKernel, level);
  }
  benchmark::RegisterBenchmark("Kernels/residuals/3990/pair", ResidualCoderKernel);
}

}  // namespace

int main(int argc, char** argv) {
  RegisterKernels();
  for (const Audio& a : Corpus()) {
    for (int level = 1000; level <= 5000; level += 1000) {
      // One thread, then frames side by side on as many as the encoder picks.
      for (int threads : {1, 0}) {
        const std::string name = "Encode/" + a.name + "/" + std::to_string(level) +
                                 (threads == 1 ? "/1thread" : "/parallel");
        benchmark::RegisterBenchmark(name.c_str(), Encode, &a, level, threads)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
