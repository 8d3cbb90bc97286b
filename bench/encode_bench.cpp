// Encoding speed (as a multiple of real time) and compression ratio of our
// encoder at every level, on the audio corpus when APE_CORPUS_DIR names it
// (the WAV files that /work/shared/corpus/make-corpus.sh writes), otherwise
// on synthetic audio. Counters: "realtime" = seconds of audio encoded per
// second, "ratio" = stream bytes / PCM bytes. Each case runs on one thread
// and with frames encoded side by side.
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

}  // namespace

int main(int argc, char** argv) {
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
