// Decoding speed: whole streams per compression level and CPU level, as
// multiples of real time (x_realtime: seconds of audio decoded per second),
// and the fused filter kernel of each form (time per tap). Streams come from
// our encoder: synthetic music by default, and every WAV file of the folder
// named by APE_CORPUS_DIR when it is set.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "compressor/core/ApeEncoder.h"
#include "decoder/container/ApeSource.h"
#include "decoder/container/CpuFeatures.h"
#include "decoder/container/DecoderFactory.h"
#include "decoder/current/AdaptiveFilter.h"
#include "decoder/current/FilterKernels.h"

namespace {

using namespace ape;

// A read-only StreamIo over bytes the caller keeps.
class MemoryStream : public StreamIo {
 public:
  // Holds a reference, so the vector must outlive the stream.
  explicit MemoryStream(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  ErrorCode Open(const char16_t*) override { return ErrorCode::Ok; }
  ErrorCode Close() override { return ErrorCode::Ok; }
  ErrorCode Read(void* buffer, int32_t count, int32_t* bytesRead) override {
    // Seek allows positions past the end, where the remaining count is negative; the lower bound
    // turns that into an empty read. Reading at the end is Ok with 0 bytes.
    const int64_t n = std::max<int64_t>(
        0, std::min<int64_t>(count, static_cast<int64_t>(bytes_.size()) - position_));
    if (n > 0) std::memcpy(buffer, bytes_.data() + position_, static_cast<size_t>(n));
    position_ += n;
    *bytesRead = static_cast<int32_t>(n);
    return ErrorCode::Ok;
  }
  ErrorCode Write(const void*, int32_t, int32_t*) override { return ErrorCode::Failed; }
  ErrorCode Seek(int64_t distance, SeekOrigin origin) override {
    const int64_t base = origin == SeekOrigin::Begin     ? 0
                         : origin == SeekOrigin::Current ? position_
                                                         : static_cast<int64_t>(bytes_.size());
    if (base + distance < 0) return ErrorCode::Failed;
    position_ = base + distance;
    return ErrorCode::Ok;
  }
  ErrorCode Create(const char16_t*) override { return ErrorCode::Failed; }
  ErrorCode Delete() override { return ErrorCode::Failed; }
  ErrorCode Truncate() override { return ErrorCode::Failed; }
  int64_t Tell() override { return position_; }
  int64_t Size() override { return static_cast<int64_t>(bytes_.size()); }
  ErrorCode GetName(char16_t* buffer, size_t capacity) override {
    if (capacity == 0) return ErrorCode::Failed;
    buffer[0] = 0;
    return ErrorCode::Ok;
  }

 private:
  const std::vector<uint8_t>& bytes_;
  int64_t position_ = 0;
};

struct Audio {
  std::string name;
  enc::PcmFormat format;
  std::vector<uint8_t> pcm;
  double Seconds() const {
    // Only whole blocks count. For 16-bit stereo align is 4, so 1764000 bytes are 441000 blocks,
    // or 10 seconds at 44100 Hz.
    const size_t align = static_cast<size_t>(format.channels * format.bitsPerSample / 8);
    return static_cast<double>(pcm.size() / align) / format.sampleRate;
  }
};

// Ten seconds of 16-bit stereo with a melody, chords, a bass line, noise and
// swells: compresses like music, not like silence or pure tones.
Audio SyntheticMusic() {
  Audio a{"synthetic", {44100, 16, 2}, {}};
  // The fixed seed gives the same noise on each run, so the streams and their compression ratios
  // stay comparable with one build of the library.
  std::mt19937 rng(1);
  std::normal_distribution<double> noise(0.0, 1.0);
  const int32_t blocks = 10 * 44100;
  a.pcm.reserve(static_cast<size_t>(blocks) * 4);
  double hiss = 0;
  for (int32_t b = 0; b < blocks; ++b) {
    const double t = b / 44100.0;
    // The melody climbs a semitone every quarter second and starts over after twelve, every 3
    // seconds. At t = 0.5 the step is 2, and 220 * 2^(2/12) is about 246.9 Hz.
    const double note = 220.0 * std::pow(2.0, static_cast<int>(t * 4) % 12 / 12.0);
    const double swell = 0.6 + 0.4 * std::sin(2 * M_PI * 0.25 * t);
    // Averaging each noise value into the last smooths the left channel's noise, while the right
    // channel gets it raw, so the two channels differ in character.
    hiss = 0.9 * hiss + 0.1 * noise(rng);
    const double left =
        swell * (0.35 * std::sin(2 * M_PI * note * t) + 0.2 * std::sin(2 * M_PI * 1.5 * note * t) +
                 0.25 * std::sin(2 * M_PI * 55 * t)) +
        0.03 * hiss;
    const double right =
        swell * (0.3 * std::sin(2 * M_PI * note * t + 0.7) +
                 0.2 * std::sin(2 * M_PI * 1.25 * note * t) + 0.25 * std::sin(2 * M_PI * 55 * t)) +
        0.03 * noise(rng);
    for (double v : {left, right}) {
      // Clamping comes before the conversion, as a value outside the 16-bit range would wrap
      // around into a loud click.
      const auto s = static_cast<int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32767));
      // Low byte first, as PCM in WAV files has it: -2 is 0xFFFE and is stored as FE FF.
      a.pcm.push_back(static_cast<uint8_t>(s));
      a.pcm.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
    }
  }
  return a;
}

// A canonical 44-byte-header PCM WAV file; false for anything else.
bool ReadWav(const std::filesystem::path& path, Audio* out) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  // The size test comes first and covers all the fixed header offsets read below. A file with
  // extra chunks before its data has no "data" at offset 36 and is turned away.
  if (bytes.size() < 44 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 36, "data", 4) != 0) {
    return false;
  }
  auto u16 = [&](size_t at) { return bytes[at] | (bytes[at + 1] << 8); };
  auto u32 = [&](size_t at) { return u16(at) | (u16(at + 2) << 16); };
  out->name = path.stem().string();
  out->format = {static_cast<int32_t>(u32(24)), u16(34), u16(22)};
  // The size in the header may exceed what the file holds, so it is limited to the bytes after the
  // header.
  const size_t data = std::min<size_t>(u32(40), bytes.size() - 44);
  const size_t align = static_cast<size_t>(out->format.channels * out->format.bitsPerSample / 8);
  // Without this check, a header with zero channels or zero bits would lead to a division by zero
  // in the next line and in Audio::Seconds.
  if (align == 0) return false;
  // Drops an incomplete last block: 1003 data bytes with an align of 4 leave 1000.
  out->pcm.assign(bytes.begin() + 44, bytes.begin() + 44 + data / align * align);
  return true;
}

std::vector<uint8_t> EncodeStream(const Audio& audio, int32_t level) {
  enc::EncodeOptions options;
  options.version = 3990;
  options.level = level;
  std::vector<uint8_t> out;
  // An empty result stands for failure. DecodeStream looks for it and skips the benchmark with an
  // error.
  if (enc::EncodeToMemory(audio.format, audio.pcm.data(), audio.pcm.size(), options, &out) !=
      ErrorCode::Ok) {
    out.clear();
  }
  return out;
}

// Decodes the whole stream (appending it to out when out is given); false on
// any failure.
bool DecodeOnce(const std::vector<uint8_t>& stream, std::vector<uint8_t>& buffer,
                std::vector<uint8_t>* out) {
  // Declared before the decoder so that it is destroyed after it, since the decoder's source reads
  // through it.
  MemoryStream io(stream);
  ErrorCode rc = ErrorCode::Ok;
  auto* source = new ApeSource(&rc, &io);
  if (rc != ErrorCode::Ok) {
    // source still belongs to this function here. Once it has been passed to CreateBlockDecoder it
    // is no longer deleted here.
    delete source;
    return false;
  }
  std::unique_ptr<BlockDecoder> decoder = CreateBlockDecoder(source, -1, -1, &rc);
  if (!decoder) return false;
  const auto align = static_cast<size_t>(decoder->GetInfo(InfoKey::BlockAlign));
  // The caller passes the same buffer each time, so only the first decode allocates it and later
  // timings are free of that cost.
  buffer.resize(4096 * align);
  int32_t got = 0;
  do {
    // Anything but Ok counts as failure, a damaged frame included, since these streams come
    // straight from the encoder.
    if (decoder->GetData(buffer.data(), 4096, &got) != ErrorCode::Ok) return false;
    if (out != nullptr) out->insert(out->end(), buffer.begin(), buffer.begin() + got * align);
    benchmark::DoNotOptimize(buffer.data());
  } while (got > 0);
  return true;
}

void DecodeStream(benchmark::State& state, const std::vector<uint8_t>* stream, const Audio* audio,
                  CpuLevel cpu) {
  if (stream->empty()) {
    state.SkipWithError("encoding failed");
    return;
  }
  // The limit applies to the whole process, so it must be set before a decoder is created and
  // lifted again at the end, or it would hold back the benchmarks that follow.
  SetCpuLevelLimit(cpu);
  std::vector<uint8_t> buffer;
  // A figure for a wrong decoder is worth nothing: check once, untimed.
  std::vector<uint8_t> decoded;
  if (!DecodeOnce(*stream, buffer, &decoded) || decoded != audio->pcm) {
    // There is no return here: after SkipWithError the loop below does not run its body, and the
    // function still reaches the line that lifts the CPU limit.
    state.SkipWithError("decoded PCM differs from the source");
  }
  for (auto _ : state) {
    if (!DecodeOnce(*stream, buffer, nullptr)) {
      state.SkipWithError("decoding failed");
      break;
    }
  }
  const double seconds = audio->Seconds();
  SetCpuLevelLimit(kTopCpuLevel);
  // The library multiplies the value by the iterations and divides by the time taken. Ten seconds
  // of audio decoded in 50 ms each time gives 200.
  state.counters["x_realtime"] =
      benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
}

void FilterKernel(benchmark::State& state, const FilterKernels* kernels, int32_t taps) {
  std::mt19937 rng(3);
  // at runs from 0 to 511, so the last window ends at taps + 511 and stays within the buffers.
  const int32_t span = taps + 512;
  std::vector<int16_t> input(static_cast<size_t>(span)), steps(static_cast<size_t>(span));
  for (auto& v : input) v = static_cast<int16_t>(rng() % 4001 - 2000);
  // Gives -16, 0 or 16. The sign passed to the kernel also changes from call to call, so additions
  // and subtractions to the coefficients are both measured.
  for (auto& v : steps) v = static_cast<int16_t>(static_cast<int>(rng() % 3) * 16 - 16);
  std::vector<int16_t> coefficients(static_cast<size_t>(taps), 0);
  int32_t at = 0;
  for (auto _ : state) {
    // Slide along the window as the filter does: unaligned, one step a call.
    const int32_t sum = kernels->dotAndAdapt(input.data() + at, coefficients.data(),
                                             steps.data() + at, taps, (at & 1) ? 1 : -1);
    benchmark::DoNotOptimize(sum);
    if (++at == 512) at = 0;
  }
  // kInvert turns the rate into time per tap: a call of 12.8 ns over 256 taps shows as 0.05 ns.
  state.counters["per_tap"] = benchmark::Counter(
      taps, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void WholeFilter(benchmark::State& state, CpuLevel cpu, int32_t order, int32_t shift) {
  ErrorCode rc;
  auto filter = AdaptiveFilter::Create(order, shift, 3990, &rc, &FilterKernelsFor(cpu));
  std::mt19937 rng(4);
  std::vector<int32_t> residuals(4096);
  for (auto& r : residuals) r = static_cast<int32_t>(rng() % 2001) - 1000;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(filter->Reconstruct(residuals[i]));
    // Wraps from 4095 to 0 without a branch, which works because the number of residuals is a
    // power of two.
    i = (i + 1) & 4095;
  }
  state.counters["per_tap"] = benchmark::Counter(
      order, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Kept alive for the benchmarks that refer to them.
std::vector<std::unique_ptr<std::vector<uint8_t>>> gStreams;

std::vector<CpuLevel> CpuLevels() {
  std::vector<CpuLevel> levels = {CpuLevel::Scalar};
  for (CpuLevel l : {CpuLevel::Sse2, CpuLevel::Avx2, CpuLevel::Avx512}) {
    // Levels above what this machine offers are left out, as their instructions would crash it.
    // The comparison relies on the enum values rising with the level.
    if (static_cast<int>(l) <= static_cast<int>(DetectedCpuLevel())) levels.push_back(l);
  }
  return levels;
}

// The benchmarks keep the address of audio, so it must stay in place until they have run.
void RegisterDecodes(const Audio& audio) {
  for (int32_t level : {1000, 2000, 3000, 4000, 5000}) {
    // Encoding takes place during registration, once per level, and the CPU levels share the
    // result. It is never part of the timings, but a run filtered down to a few benchmarks still
    // waits for it.
    gStreams.push_back(std::make_unique<std::vector<uint8_t>>(EncodeStream(audio, level)));
    const std::vector<uint8_t>* stream = gStreams.back().get();
    // Compressed size as a percentage of the PCM size: 1058400 bytes from 1764000 give 60.
    const double ratio = audio.pcm.empty() ? 0 : 100.0 * stream->size() / audio.pcm.size();
    for (CpuLevel cpu : CpuLevels()) {
      // The kernels matter only where the levels have long filters.
      if (cpu != DetectedCpuLevel() && level < 4000) continue;
      const std::string name =
          "Decode/" + audio.name + "/level" + std::to_string(level) + "/" + CpuLevelName(cpu);
      benchmark::RegisterBenchmark(name.c_str(), [stream, a = &audio, cpu,
                                                  ratio](benchmark::State& s) {
        DecodeStream(s, stream, a, cpu);
        s.counters["ratio_%"] = ratio;
      })->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Audio> audio = {SyntheticMusic()};
  if (const char* dir = std::getenv("APE_CORPUS_DIR")) {
    std::error_code ec;
    // With ec given, a folder that cannot be opened yields an empty range, so the run goes on with
    // the synthetic music alone.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      Audio a;
      if (entry.path().extension() == ".wav" && ReadWav(entry.path(), &a)) {
        audio.push_back(std::move(a));
      }
    }
  }
  // Registration waits until the vector is complete. Adding an element later could move the others
  // and leave the benchmarks with dangling addresses.
  for (const Audio& a : audio) RegisterDecodes(a);
  for (CpuLevel cpu : CpuLevels()) {
    const FilterKernels* kernels = &FilterKernelsFor(cpu);
    for (int32_t taps : {16, 32, 256, 1280}) {
      const std::string name =
          std::string("Kernel/") + CpuLevelName(cpu) + "/" + std::to_string(taps);
      benchmark::RegisterBenchmark(
          name.c_str(), [kernels, taps](benchmark::State& s) { FilterKernel(s, kernels, taps); });
    }
    for (const auto& [order, shift] : {std::pair{256, 13}, std::pair{1280, 15}}) {
      const std::string name =
          std::string("Filter/") + CpuLevelName(cpu) + "/" + std::to_string(order);
      // order and shift are structured bindings, which C++17 lambdas cannot capture directly, so
      // they are copied into captures of the same name.
      benchmark::RegisterBenchmark(name.c_str(),
                                   [cpu, order = order, shift = shift](benchmark::State& s) {
                                     WholeFilter(s, cpu, order, shift);
                                   });
    }
  }
  benchmark::Initialize(&argc, argv);
  // Nothing has been timed before this call. audio is still in scope, as the registered benchmarks
  // need.
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
