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
//
// Stages/LEVEL/...: where a level's encoding time goes, in nanoseconds per
// block of 10 s of stereo music (the corpus's music-cd when it is there),
// each stage alone on the values it meets in the encoder: crc (the frame
// checksum), split (PCM to channel values), emphasise, stage3950 (the short
// predictor), filterN (one filter, its passes before the chain included) and
// filterN/prepare (those passes alone), per instruction set; residuals (the
// range coder); predict (the channel encoders end to end), frame (one
// frame's encoder, all of it) and stream (the whole encoder on one thread).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "compressor/core/ApeEncoder.h"
#include "compressor/core/ChannelEncoder.h"
#include "compressor/core/EncoderKernels.h"
#include "compressor/core/EncoderTraits.h"
#include "compressor/core/FrameCrc.h"
#include "compressor/core/FrameEncoder.h"
#include "compressor/core/RangeEncoder.h"
#include "decoder/base/FormatRules.h"
#include "decoder/container/CpuFeatures.h"

namespace {

// Cases are registered by name first and run later from main. Corpus loads the recordings once,
// and every case reads from that one copy: the Encode cases through a pointer to an Audio, the
// stage cases through StagePcm and the values StageValuesFor derives from it. Those values are
// made with the scalar kernels, so a stage timed on another instruction set can also be checked
// against them. The kernel cases use made-up values instead and need no audio.
struct Audio {
  std::string name;
  ape::enc::PcmFormat format;
  // Holds whole blocks only, since ReadWav cuts off a partial last block. The block and time sums
  // in Encode rely on that.
  std::vector<uint8_t> pcm;
};

// Little-endian, the highest byte first into v: the bytes 0x10 0x27 give 0x2710, which is 10000.
// Nothing here checks the range, so the caller must know that at + bytes stays inside b.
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
  // A data chunk counts only once the format is known, because its length is cut by the block
  // size. One that comes earlier is stepped over like an unknown chunk.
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
      // The length in the header may run past the end of the file. Only the bytes present are
      // taken, so a truncated recording still loads.
      const size_t end = std::min(b.size(), body + size);
      const size_t align =
          static_cast<size_t>(audio->format.channels * audio->format.bitsPerSample / 8);
      audio->pcm.assign(b.begin() + static_cast<long>(body), b.begin() + static_cast<long>(end));
      // Integer division drops a partial block: with 4-byte blocks, 4003 bytes become 1000 * 4 =
      // 4000.
      audio->pcm.resize(audio->pcm.size() / align * align);
      audio->name = path.stem().string();
      return true;
    }
    // RIFF chunks start at even offsets, so an odd size is followed by a pad byte that the size
    // leaves out: a chunk of 5 bytes moves on by 6. Without this, the next header would be read
    // one byte early.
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
      // The channels differ in their first tone, 330 Hz against 332 Hz, and share the one at 1234
      // Hz. The sum is a double before s >> 28 joins it, so taking 8 away gives noise of -8 to 7
      // without unsigned wraparound. The peak stays near 13000, well inside 16 bits.
      const int v = static_cast<int>(9000 * std::sin(2 * M_PI * (330 + 2 * c) * t) +
                                     4000 * std::sin(2 * M_PI * 1234 * t) + (s >> 28) - 8);
      a.pcm.push_back(static_cast<uint8_t>(v));
      a.pcm.push_back(static_cast<uint8_t>(v >> 8));
    }
  }
  return a;
}

std::vector<Audio>& Corpus() {
  // Built on the first call and then kept for the whole process. main hands out pointers to the
  // elements, so nothing may add to or reorder the vector afterwards.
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
    // Stands in when the directory is not set and also when none of its files could be read, so
    // there is at least one clip to register. A single readable file is enough to leave the
    // synthetic clip out.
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
  // Bytes to blocks to seconds: the synthetic clip has 1764000 bytes, so 1764000 / 4 / 44100 = 10
  // s.
  const double seconds =
      static_cast<double>(audio->pcm.size()) / blockBytes / audio->format.sampleRate;
  // The counter is multiplied by the iterations and divided by the elapsed time. A clip of 10 s
  // that takes 0.05 s per iteration shows as 200.
  state.counters["realtime"] =
      benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
  // Taken from the stream of the last iteration; below 1 means the stream is smaller than the PCM.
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
    // The shift leaves 16 bits, so the cast cannot turn negative and the remainder lies in 0..299
    // or 0..19999. The larger range applies when bits 4 and 5 of the seed are both zero, one value
    // in four.
    x = static_cast<int32_t>(seed >> 16) % ((seed & 0x30) != 0 ? 300 : 20000);
  }
  return v;
}

void FilterKernel(benchmark::State& state, ape::CpuLevel level, int32_t order) {
  const ape::enc::EncoderKernels& k = ape::enc::EncoderKernelsFor(level);
  // The lead the kernels may read, the history, the run.
  const auto lead = static_cast<size_t>(ape::enc::kFilterWindowLead);
  // Behind the lead, an order of 16 needs 16 + 1 + 2048 entries. The first order + 1 stay zero and
  // serve as the history before the first block.
  const auto size = lead + static_cast<size_t>(order + 1 + kKernelBlocks);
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
      // Each entry is the average before its own value is counted, so entry 0 is 0.
      // FilterWindows::Prepare keeps the same order, and swapping the two lines would feed the
      // kernel averages that are one value ahead.
      averages[i] = average;
      average = ape::enc::NextAverage(values[i], average);
    }
    const size_t at = lead + static_cast<size_t>(order + 1);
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
    // The kernel replaces the values by its output in place, so each iteration needs fresh copies.
    // The copying is part of the time measured.
    a = f[0].values;
    b = f[1].values;
    const size_t at = lead + static_cast<size_t>(order + 1);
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
    // The starting values are set again inside the loop, so every iteration does the same work
    // whatever the kernel leaves in the arrays. StageValuesFor and StageShort start from the same
    // numbers.
    int32_t a[2][4] = {{360, 317, -109, 98}, {360, 317, -109, 98}};
    int32_t bc[2][5] = {};
    // The two runs are not symmetric: y sees the other channel one block back, while x sees y at
    // the same block. The history in front of the arrays makes the - 1 valid at block 0, where it
    // lands on entry 7, a zero.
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
    // Clearing keeps the capacity, so once the buffer has grown, later iterations time the coding
    // and not the allocation. The coder and both states are new each time, which makes every
    // iteration write the same bytes.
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

// The filters and the short predictor are registered once per instruction set the processor
// offers. The residual coder takes no kernel table, so it is registered once, outside the loop.
void RegisterKernels() {
  for (ape::CpuLevel level :
       {ape::CpuLevel::Scalar, ape::CpuLevel::Sse2, ape::CpuLevel::Avx2, ape::CpuLevel::Avx512}) {
    const ape::enc::EncoderKernels& k = ape::enc::EncoderKernelsFor(level);
    if (k.level != level) continue;  // not on this processor
    const std::string isa = ape::CpuLevelName(level);
    // No order may exceed 1280, because FilterKernel copies that many coefficients into arrays of
    // fixed size.
    for (int32_t order : {16, 32, 64, 256, 1280}) {
      benchmark::RegisterBenchmark(
          ("Kernels/filter" + std::to_string(order) + "/pair/" + isa).c_str(), FilterKernel, level,
          order);
    }
    benchmark::RegisterBenchmark(("Kernels/stage3950/pair/" + isa).c_str(), StageKernel, level);
  }
  benchmark::RegisterBenchmark("Kernels/residuals/3990/pair", ResidualCoderKernel);
}

// ---------------------------------------------------------------- stages

constexpr int32_t kStageBlocks = 10 * 44100;
// The encoder's run lengths: a frame encoder's chunk, a channel encoder's
// run (each a pass of every stage) and a filter's window.
constexpr int32_t kChunk = 4096;
// The 441000 blocks make 430 full runs and a last one of 680, so the loops below take the smaller
// of kRun and what is left.
constexpr int32_t kRun = 1024;

// 10 s of stereo 16-bit music, 3 s in when from the corpus.
const std::vector<uint8_t>& StagePcm() {
  static const std::vector<uint8_t> pcm = [] {
    for (const Audio& a : Corpus()) {
      // Three seconds at 4 bytes a block are 529200 bytes, so a recording needs 13 s, or 2293200
      // bytes, to qualify. The first match in the order of Corpus wins. The synthetic clip is only
      // 10 s long and fails this test, which leads to the fallback below, where it is used from
      // its start.
      const size_t from = 3 * 44100 * 4;
      if (a.format.channels == 2 && a.format.bitsPerSample == 16 &&
          a.pcm.size() >= from + kStageBlocks * 4) {
        return std::vector<uint8_t>(a.pcm.begin() + static_cast<long>(from),
                                    a.pcm.begin() + static_cast<long>(from + kStageBlocks * 4));
      }
    }
    std::vector<uint8_t> out = Synthetic().pcm;
    out.resize(kStageBlocks * 4);
    return out;
  }();
  return pcm;
}

// The decoder forms c0 = X - trunc(Y / 2), c1 = c0 + Y.
void SplitStereo(const uint8_t* pcm, int32_t blocks, int32_t* x, int32_t* y) {
  for (int32_t i = 0; i < blocks; ++i) {
    // The cast to 16 bits restores the sign: the bytes 0xFF 0xFF give 65535, which becomes -1.
    const int32_t c0 = static_cast<int16_t>(pcm[4 * i] | pcm[4 * i + 1] << 8);
    const int32_t c1 = static_cast<int16_t>(pcm[4 * i + 2] | pcm[4 * i + 3] << 8);
    y[i] = c1 - c0;
    // The division must truncate toward zero as the decoder's does, so a shift would not do for
    // negative differences. With c0 = 5 and c1 = 2, y is -3 and x is 5 - 1 = 4; the decoder gets 4
    // + 1 = 5 and then 5 - 3 = 2.
    x[i] = c0 + (c1 - c0) / 2;
  }
}

// One filter's windows as the channel encoder keeps them: the lead the
// kernels may read, the history, then a run; rolled to the front when full.
struct FilterWindows {
  ape::FilterShape shape;
  bool magnitude;
  std::vector<int16_t> inputs, steps, aged;
  std::vector<int16_t> store;
  // Points into store, so a copied object would still refer to the buffer of the one it was copied
  // from. The arrays of windows below construct their elements in place.
  int16_t* coefficients = nullptr;
  std::vector<int32_t> averages;
  // average and direction carry the filter's state from one run to the next. cursor is where the
  // next run starts, counted from the end of the lead.
  int32_t average = 0, cursor = 0, direction = 0;

  FilterWindows(ape::FilterShape s, bool m) : shape(s), magnitude(m) {
    const auto size = static_cast<size_t>(ape::enc::kFilterWindowLead + History() + kRun);
    inputs.assign(size, 0);
    steps.assign(size, 0);
    aged.assign(size, 0);
    store.assign(static_cast<size_t>(shape.order) + 32, 0);
    const auto address = reinterpret_cast<uintptr_t>(store.data());
    // Moves up to the next 64-byte boundary, counted in 2-byte entries. An address 16 bytes past a
    // boundary gives 8, so the start moves by 24 entries, or 48 bytes; an aligned one gives 32 %
    // 32 = 0. The move is 31 entries at most, which the 32 spare ones in store cover.
    coefficients = store.data() + (32 - address / 2 % 32) % 32;
    averages.assign(kRun, 0);
    Reset();
  }
  int32_t History() const { return shape.order + 1; }
  // Past the lead the kernels may read.
  static int16_t* Window(std::vector<int16_t>& w) { return w.data() + ape::enc::kFilterWindowLead; }
  void Reset() {
    std::fill(inputs.begin(), inputs.end(), 0);
    std::fill(steps.begin(), steps.end(), 0);
    std::fill(aged.begin(), aged.end(), 0);
    std::fill(coefficients, coefficients + shape.order, 0);
    average = 0;
    cursor = History();
    direction = 0;
  }
  void Roll() {
    // True only after a full run, so every run except the last must have kRun values. A shorter
    // one in between would leave the cursor off this mark, and later runs would write past the
    // windows.
    if (cursor != History() + kRun) return;
    for (auto* w : {&inputs, &steps, &aged}) {
      // The last order + 1 entries become the history of the next run. For order 16 that is 17
      // entries moved from index 1024 to 0. For order 1280 it is 1281 entries, more than the
      // distance of 1024, so source and target overlap and memcpy would not be allowed.
      std::memmove(Window(*w), Window(*w) + kRun, sizeof(int16_t) * static_cast<size_t>(History()));
    }
    cursor = History();
  }
  // Fills the windows from the cursor on but does not move it, because Run must point at the same
  // entries. It has to see the values before the filter overwrites them, and n may not exceed
  // kRun, the length of averages.
  void Prepare(const ape::enc::EncoderKernels& k, const int32_t* values, int32_t n) {
    if (magnitude) {
      for (int32_t i = 0; i < n; ++i) {
        averages[static_cast<size_t>(i)] = average;
        average = ape::enc::NextAverage(values[i], average);
      }
    }
    k.filterInputs(values, averages.data(), magnitude, Window(inputs) + cursor,
                   Window(steps) + cursor, Window(aged) + cursor, n);
  }
  // The result is a separate object, so a direction the kernel changes in it is lost unless the
  // caller stores it back here. The caller also adds n to the cursor afterwards.
  ape::enc::FilterRun Run() {
    return ape::enc::FilterRun{coefficients,
                               Window(inputs) + cursor,
                               Window(steps) + cursor,
                               Window(aged) + cursor,
                               shape.order,
                               shape.shift,
                               magnitude,
                               direction};
  }
};

// A level's values at every stage boundary, made once: the channel values,
// the short predictor's residuals, each filter's inputs (the last: the
// residuals coded) and the e and d arrays, with their history, per run.
struct StageValues {
  ape::FilterSet filters;
  bool magnitude = false;
  std::vector<int32_t> x, y;
  // The second index is the channel, 0 for y and 1 for x, as in e and d. Four stages leave room
  // for three filters at most.
  std::vector<int32_t> flow[4][2];  // [0]: the short predictor's; [k]: after filter k
  std::vector<int32_t> e[2], d[2];  // kRun + 8 per run, run after run
};

// Made on the first request for a level and kept in slot level / 1000, so 1000 uses slot 1 and
// 5000 slot 5. The stage functions call this before their timing loop, which keeps the work out of
// the measured time. Only the filter outputs depend on the level: the channel values and the short
// predictor's part come from the same PCM and starting values each time.
const StageValues& StageValuesFor(int32_t level) {
  static std::unique_ptr<StageValues> made[6];
  auto& slot = made[level / 1000];
  if (slot) return *slot;
  slot = std::make_unique<StageValues>();
  StageValues& v = *slot;
  (void)ape::FiltersForLevel(level, 3990, &v.filters);
  v.magnitude = ape::FilterAdaptationVersion(level, 3990) >= 3980;
  v.x.resize(kStageBlocks);
  v.y.resize(kStageBlocks);
  SplitStereo(StagePcm().data(), kStageBlocks, v.x.data(), v.y.data());
  // Scalar kernels make the reference, so comparing with these values shows whether a faster
  // kernel gives exactly the same numbers.
  const ape::enc::EncoderKernels& k = ape::enc::EncoderKernelsFor(ape::CpuLevel::Scalar);
  constexpr int32_t kHistory = 8;
  for (int c = 0; c < 2; ++c) {
    v.flow[0][c].resize(kStageBlocks);
    v.e[c].assign(kHistory, 0);
    v.d[c].assign(kHistory, 0);
  }
  int32_t a[2][4] = {{360, 317, -109, 98}, {360, 317, -109, 98}};
  int32_t b[2][5] = {};
  int32_t last[2] = {0, 0};
  for (int32_t done = 0; done < kStageBlocks; done += kRun) {
    const int32_t n = std::min(kRun, kStageBlocks - done);
    int32_t* es[2];
    int32_t* ds[2];
    for (int c = 0; c < 2; ++c) {
      const int32_t* values = (c == 0 ? v.y : v.x).data() + done;
      const size_t at = v.e[c].size();
      // This run's history: the last entries of the one before.
      v.e[c].insert(v.e[c].end(), v.e[c].end() - kHistory, v.e[c].end());
      v.d[c].insert(v.d[c].end(), v.d[c].end() - kHistory, v.d[c].end());
      // Resized to a full run even when the last one is shorter, so that runs lie 1032 entries
      // apart throughout. StageShort steps by that distance.
      v.e[c].resize(at + kHistory + static_cast<size_t>(kRun));
      v.d[c].resize(at + kHistory + static_cast<size_t>(kRun));
      // Taken only after the resize, which may move the storage, and taken again for each run for
      // the same reason.
      es[c] = v.e[c].data() + at + kHistory;
      ds[c] = v.d[c].data() + at + kHistory;
      k.emphasise(values, last[c], es[c], ds[c], n);
      // The next run's first value is emphasised against this one, so cutting the signal into runs
      // does not change the result.
      last[c] = values[n - 1];
    }
    ape::enc::StageRun ry{
        a[0], b[0], es[0], ds[0], es[1] - 1, ds[1] - 1, v.flow[0][0].data() + done};
    ape::enc::StageRun rx{a[1], b[1], es[1], ds[1], es[0], ds[0], v.flow[0][1].data() + done};
    k.stage3950Pair(ry, rx, n);
  }
  for (int32_t f = 0; f < v.filters.count; ++f) {
    FilterWindows w[2] = {{v.filters.filters[f], v.magnitude}, {v.filters.filters[f], v.magnitude}};
    for (int c = 0; c < 2; ++c) {
      // The filter works in place, so it gets a copy and the previous stage stays intact as the
      // input StageFilter will start from.
      v.flow[f + 1][c] = v.flow[f][c];
      for (int32_t done = 0; done < kStageBlocks; done += kRun) {
        const int32_t n = std::min(kRun, kStageBlocks - done);
        w[c].Roll();
        int32_t* values = v.flow[f + 1][c].data() + done;
        // The order within a run is fixed: roll, prepare, filter, then store the direction and
        // advance. Preparing after the filter would put residuals into the windows instead of the
        // filter's input.
        w[c].Prepare(k, values, n);
        ape::enc::FilterRun run = w[c].Run();
        k.invertFilter(run, values, n);
        w[c].direction = run.direction;
        w[c].cursor += n;
      }
    }
  }
  return v;
}

// Nanoseconds per block: an inverted rate in units of 10^-9 blocks.
void SetPerBlock(benchmark::State& state) {
  // An iteration of 4.41 ms over 441000 blocks gives 0.00441 / 0.000441 = 10, that is 10 ns per
  // block.
  state.counters["ns_per_block"] =
      benchmark::Counter(kStageBlocks * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                                  benchmark::Counter::kInvert);
}

void StageCrc(benchmark::State& state) {
  const std::vector<uint8_t>& pcm = StagePcm();
  for (auto _ : state) benchmark::DoNotOptimize(ape::enc::Crc32(pcm.data(), pcm.size()));
  SetPerBlock(state);
}

// Times SplitStereo from above, not a function of the encoder core.
void StageSplit(benchmark::State& state) {
  const std::vector<uint8_t>& pcm = StagePcm();
  std::vector<int32_t> x(kStageBlocks), y(kStageBlocks);
  for (auto _ : state) {
    SplitStereo(pcm.data(), kStageBlocks, x.data(), y.data());
    benchmark::DoNotOptimize(x.data());
  }
  SetPerBlock(state);
}

void StageEmphasise(benchmark::State& state, int32_t level, ape::CpuLevel isa) {
  const StageValues& v = StageValuesFor(level);
  const ape::enc::EncoderKernels& k = ape::enc::EncoderKernelsFor(isa);
  std::vector<int32_t> e(kRun + 8), d(kRun + 8);
  for (auto _ : state) {
    for (int32_t done = 0; done < kStageBlocks; done += kRun) {
      const int32_t n = std::min(kRun, kStageBlocks - done);
      for (const std::vector<int32_t>* values : {&v.y, &v.x}) {
        // Starts each run from 0 instead of the value before it, and both channels share the
        // output arrays. Only the time matters here; the result is not compared with anything.
        k.emphasise(values->data() + done, 0, e.data() + 8, d.data() + 8, n);
      }
    }
    benchmark::DoNotOptimize(d.data());
  }
  SetPerBlock(state);
}

void StageShort(benchmark::State& state, int32_t level, ape::CpuLevel isa) {
  const StageValues& v = StageValuesFor(level);
  const ape::enc::EncoderKernels& k = ape::enc::EncoderKernelsFor(isa);
  std::vector<int32_t> r[2] = {std::vector<int32_t>(kStageBlocks),
                               std::vector<int32_t>(kStageBlocks)};
  for (auto _ : state) {
    int32_t a[2][4] = {{360, 317, -109, 98}, {360, 317, -109, 98}};
    int32_t b[2][5] = {};
    // Past the leading history and the first run's own.
    size_t at = 16;
    // The first run's values start at 8 + 8 = 16 and the next at 16 + 1032 = 1048, past that run's
    // own history of 8.
    for (int32_t done = 0; done < kStageBlocks; done += kRun, at += kRun + 8) {
      const int32_t n = std::min(kRun, kStageBlocks - done);
      const int32_t* ey = v.e[0].data() + at;
      const int32_t* dy = v.d[0].data() + at;
      const int32_t* ex = v.e[1].data() + at;
      const int32_t* dx = v.d[1].data() + at;
      ape::enc::StageRun ry{a[0], b[0], ey, dy, ex - 1, dx - 1, r[0].data() + done};
      ape::enc::StageRun rx{a[1], b[1], ex, dx, ey, dy, r[1].data() + done};
      k.stage3950Pair(ry, rx, n);
    }
    benchmark::DoNotOptimize(r[0].data());
  }
  // Checked after the loop, so it costs no measured time. A kernel that differs from the scalar
  // one in a single residual is reported as an error.
  if (r[0] != v.flow[0][0] || r[1] != v.flow[0][1]) state.SkipWithError("residuals differ");
  SetPerBlock(state);
}

// Filter f of the level, both channels side by side, in runs as the channel
// encoder makes them; prepareOnly: the passes before the chain alone.
void StageFilter(benchmark::State& state, int32_t level, int32_t f, ape::CpuLevel isa,
                 bool prepareOnly) {
  const StageValues& v = StageValuesFor(level);
  const ape::enc::EncoderKernels& k = ape::enc::EncoderKernelsFor(isa);
  const ape::FilterShape shape = v.filters.filters[f];
  FilterWindows w[2] = {{shape, v.magnitude}, {shape, v.magnitude}};
  std::vector<int32_t> values[2];
  for (auto _ : state) {
    // Copying the input and clearing the windows is kept out of the time. Both are needed for each
    // iteration, since the filter overwrites the values and leaves its state in the windows;
    // otherwise the comparison at the end would fail.
    state.PauseTiming();
    values[0] = v.flow[f][0];
    values[1] = v.flow[f][1];
    w[0].Reset();
    w[1].Reset();
    state.ResumeTiming();
    for (int32_t done = 0; done < kStageBlocks; done += kRun) {
      const int32_t n = std::min(kRun, kStageBlocks - done);
      int32_t* va = values[0].data() + done;
      int32_t* vb = values[1].data() + done;
      for (int c = 0; c < 2; ++c) {
        w[c].Roll();
        w[c].Prepare(k, c == 0 ? va : vb, n);
      }
      if (!prepareOnly) {
        ape::enc::FilterRun ra = w[0].Run();
        ape::enc::FilterRun rb = w[1].Run();
        k.invertFilterPair(ra, va, rb, vb, n);
        w[0].direction = ra.direction;
        w[1].direction = rb.direction;
      }
      w[0].cursor += n;
      w[1].cursor += n;
    }
    benchmark::DoNotOptimize(values[0].data());
  }
  // With prepareOnly the values are never filtered, so there is no output to compare.
  if (!prepareOnly && (values[0] != v.flow[f + 1][0] || values[1] != v.flow[f + 1][1])) {
    state.SkipWithError("filter outputs differ");
  }
  SetPerBlock(state);
}

void StageResiduals(benchmark::State& state, int32_t level) {
  const StageValues& v = StageValuesFor(level);
  // The output of the last filter, or of the short predictor itself when the level has no filters,
  // as count is then 0.
  const std::vector<int32_t>* r = v.flow[v.filters.count];
  const ape::enc::ResidualCoder model(true, true);
  std::vector<uint8_t> out;
  for (auto _ : state) {
    out.clear();
    ape::enc::RangeEncoder coder;
    coder.Begin(&out);
    ape::enc::ResidualState sy, sx;
    if (!model.EncodeRun(coder, sy, r[0].data(), sx, r[1].data(), kStageBlocks)) {
      state.SkipWithError("out of reach");
      return;
    }
    coder.End(false);
    benchmark::DoNotOptimize(out.data());
  }
  SetPerBlock(state);
}

void StagePredict(benchmark::State& state, int32_t level, ape::CpuLevel isa) {
  const StageValues& v = StageValuesFor(level);
  // ChannelEncoder::Create takes no instruction set, so the limit selects it and has to be set
  // before the encoders are made. It is lifted at the end so that it does not carry over to the
  // benchmarks that follow.
  ape::SetCpuLevelLimit(isa);
  ape::ErrorCode rc;
  auto cy = ape::enc::ChannelEncoder::Create(level, 3990, &rc);
  auto cx = ape::enc::ChannelEncoder::Create(level, 3990, &rc);
  std::vector<int32_t> ry(kChunk), rx(kChunk);
  for (auto _ : state) {
    // Both channels start afresh, so each iteration encodes the ten seconds from the same state.
    cy->Restart();
    cx->Restart();
    for (int32_t done = 0; done < kStageBlocks; done += kChunk) {
      const int32_t n = std::min(kChunk, kStageBlocks - done);
      ape::enc::ChannelEncoder::EncodePair(*cy, v.y.data() + done, ry.data(), *cx,
                                           v.x.data() + done, rx.data(), n);
    }
    benchmark::DoNotOptimize(rx.data());
  }
  ape::SetCpuLevelLimit(ape::kTopCpuLevel);
  SetPerBlock(state);
}

void StageFrame(benchmark::State& state, int32_t level, ape::CpuLevel isa) {
  const std::vector<uint8_t>& pcm = StagePcm();
  ape::SetCpuLevelLimit(isa);
  ape::enc::EncoderTraits traits;
  ape::ErrorCode rc = ape::enc::MakeTraits(3990, level, kStageBlocks, &traits);
  // The frame length is all 441000 blocks, so the whole clip is encoded as one frame.
  auto frame = ape::enc::FrameEncoder::Create({44100, 16, 2}, traits, kStageBlocks, &rc);
  std::vector<uint8_t> out;
  for (auto _ : state) {
    out.clear();
    if (frame->Encode(pcm.data(), kStageBlocks, &out) != ape::ErrorCode::Ok) {
      state.SkipWithError("encoding failed");
      // Leaves the loop but not the function, so the limit on the instruction set is still lifted
      // below.
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  ape::SetCpuLevelLimit(ape::kTopCpuLevel);
  SetPerBlock(state);
}

// Sets no limit on the instruction set and uses one thread, so its time can be held against the
// stages of the same level.
void StageStream(benchmark::State& state, int32_t level) {
  const std::vector<uint8_t>& pcm = StagePcm();
  ape::enc::EncodeOptions options;
  options.level = level;
  options.threads = 1;
  std::vector<uint8_t> stream;
  for (auto _ : state) {
    (void)ape::enc::EncodeToMemory({44100, 16, 2}, pcm.data(), pcm.size(), options, &stream);
    benchmark::DoNotOptimize(stream.data());
  }
  SetPerBlock(state);
}

void RegisterStages() {
  benchmark::RegisterBenchmark("Stages/crc", StageCrc);
  benchmark::RegisterBenchmark("Stages/split", StageSplit);
  for (int32_t level = 1000; level <= 5000; level += 1000) {
    const std::string l = "Stages/" + std::to_string(level) + "/";
    // Looked up here only for the number of filters and their orders, which make up the benchmark
    // names. StageFilter gets the index and reads the shape again from StageValuesFor.
    ape::FilterSet filters;
    (void)ape::FiltersForLevel(level, 3990, &filters);
    for (ape::CpuLevel isa : {ape::CpuLevel::Scalar, ape::CpuLevel::Avx2, ape::CpuLevel::Avx512}) {
      if (ape::enc::EncoderKernelsFor(isa).level != isa) continue;
      const std::string name = ape::CpuLevelName(isa);
      if (level == 1000) {
        // The same at every level.
        benchmark::RegisterBenchmark(("Stages/emphasise/" + name).c_str(), StageEmphasise, level,
                                     isa);
        benchmark::RegisterBenchmark(("Stages/stage3950/" + name).c_str(), StageShort, level, isa);
      }
      for (int32_t f = 0; f < filters.count; ++f) {
        const std::string filter = l + "filter" + std::to_string(filters.filters[f].order);
        benchmark::RegisterBenchmark((filter + "/" + name).c_str(), StageFilter, level, f, isa,
                                     false);
        benchmark::RegisterBenchmark((filter + "/prepare/" + name).c_str(), StageFilter, level, f,
                                     isa, true);
      }
      benchmark::RegisterBenchmark((l + "predict/" + name).c_str(), StagePredict, level, isa);
      benchmark::RegisterBenchmark((l + "frame/" + name).c_str(), StageFrame, level, isa);
    }
    // Registered outside the loop over instruction sets, since neither of these two takes one.
    benchmark::RegisterBenchmark((l + "residuals").c_str(), StageResiduals, level);
    benchmark::RegisterBenchmark((l + "stream").c_str(), StageStream, level);
  }
}

}  // namespace

int main(int argc, char** argv) {
  RegisterKernels();
  RegisterStages();
  // The loop variable must stay a reference: its address goes into the registered case and is used
  // when the benchmarks run, after this loop has ended. The elements live in the static vector of
  // Corpus, so the pointers still hold then.
  for (const Audio& a : Corpus()) {
    for (int level = 1000; level <= 5000; level += 1000) {
      // One thread, then frames side by side on as many as the encoder picks.
      for (int threads : {1, 0}) {
        const std::string name = "Encode/" + a.name + "/" + std::to_string(level) +
                                 (threads == 1 ? "/1thread" : "/parallel");
        // Real time matters for the parallel cases: the default would be the CPU time of the main
        // thread, which leaves out the work of other threads and would make the realtime counter
        // too high.
        benchmark::RegisterBenchmark(name.c_str(), Encode, &a, level, threads)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
    }
  }
  // Takes the benchmark library's own flags, such as the name filter, out of the arguments. The
  // cases are already registered by then, so the filter picks among all of them.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
