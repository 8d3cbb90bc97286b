// The decoders' read contract under the request patterns callers use. The
// input chooses a small valid stream (made by our own encoder, or by the test
// writer for legacy versions), optionally damaged, a decoder window and a
// script of reads and seeks. The whole stream decoded once without a window is
// the oracle (itself checked against the PCM that was encoded, damaged frames
// silenced); every later delivery must be the oracle's slice at the position
// the decoders' clamping rules give, in the count the window allows. The
// thread-pool decoder (its workers on whole frames, without helper threads)
// then reads the same window and is held to the same.
//
// Input layout (missing bytes read as zero):
//   0      CPU level limit (CpuChoice in FrameStreams.h)
//   1      version: bit 7 clear, kCurrentVersions[(b & 0x7F) mod 8]; set,
//          kLegacyVersions[(b & 0x7F) mod 21]
//   2      level: b mod 8 picks 1000 1000 2000 2000 3000 3000 4000 and, for 7,
//          5000 when bits 3-5 are all set (else 4000); legacy streams stop at
//          4000. Legacy: bit 6 magnitude sums instead of CRCs (below 3900),
//          bit 7 the optional header fields and junk before the magic
//   3      bits 0-1 width (8, 16, 24); bit 2 stereo; bits 3-5 the length
//          budget (128 256 512 1024 2048 4096 12000 50000 blocks; less for
//          levels 4000 and 5000 and the scalar kernels); bits 6-7 signal seed
//   4      frame contents, two bits per frame, repeating every four frames:
//          music, silence, equal channels, noise (music for legacy streams)
//   5-6    blocks per frame (current layout only), a 14-bit value whose top
//          two bits of byte 6 pick the range: 1..16, 1..1024, 4064..4127,
//          1..16384
//   7      whole frames: mod 6, mod 64 for frames of 1024 blocks or fewer;
//          fewer when the length budget runs out
//   8-9    blocks after the whole frames (mod blocks per frame)
//   10     bits 0-1 bytes flipped inside frames; bits 2-3 threads - 1 of the
//          thread-pool decoder; bits 4-6 0, 1, 0: the thread-pool run (1 in
//          8; the parallel target holds the pool to the plain decoder on
//          every input); bits 6 and 7 both set: the length budgets of 12000
//          and 50000 blocks (else those two values read as 1024 and 2048),
//          never with the pool. Both cost as much as many plain inputs.
//   11-13  window start: mode, 16-bit value (WindowEdge)
//   14-16  window finish: mode, 16-bit value
//   17-22  the thread-pool decoder's two read sizes: kind, 16-bit value
//          (ReadSize)
//   then   per flipped byte: frame, 16-bit offset in it, xor mask (0: 0xFF)
//   then   up to kMaxOps operations of 3 bytes: kind, 16-bit value (Step);
//          without the long budgets the script ends early once its reads
//          and seeks have taken the decoder over kScriptWork blocks (a seek
//          decodes from its frame's start)
//
// Run with the argument "-seeds DIR" it writes a seed for each shape family
// into DIR and exits. APE_READS_TRACE=1 prints each input in plain words.
#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "compressor/core/ApeEncoder.h"
#include "decoder/container/ApeSource.h"
#include "decoder/container/CpuFeatures.h"
#include "decoder/container/DecoderFactory.h"
#include "decoder/parallel/ParallelDecoder.h"
#include "fuzz/FrameStreams.h"
#include "fuzz/OwnedDecoder.h"
#include "fuzz/Uncovered.h"
#include "tests/legacy/LegacyWriter.h"
#include "tests/legacy/Signals.h"
#include "tests/support/MemoryStreamIo.h"

namespace {

using ape::BlockDecoder;
using ape::ErrorCode;
using ape::InfoKey;

constexpr int32_t kCurrentVersions[] = {3930, 3940, 3950, 3960, 3970, 3980, 3985, 3990};
constexpr int32_t kLegacyVersions[] = {3300, 3320, 3500, 3600, 3650, 3700, 3750,
                                       3800, 3810, 3820, 3830, 3840, 3850, 3860,
                                       3870, 3880, 3885, 3890, 3900, 3910, 3920};
constexpr size_t kMaxOps = 16;
constexpr int64_t kScriptWork = 4096;
constexpr int32_t kOracleChunk = 4096;

bool trace = false;

void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Trace(const char* format, ...) {
  if (!trace) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

// What the input asked for, kept for the failure message.
std::string context;

[[noreturn]] void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void Fail(const char* format, ...) {
  std::fprintf(stderr, "fuzz_reads: %s\nfuzz_reads: ", context.c_str());
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::abort();
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  return text;
}

const char* CodeName(ErrorCode code) { return ape::ErrorText(code); }

// The input, front to back; zeros once it runs out.
struct Input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint32_t U8() { return at < size ? data[at++] : 0; }
  uint32_t U16() {
    const uint32_t low = U8();
    return low | (U8() << 8);
  }
  bool Done() const { return at >= size; }
};

struct Shape {
  bool legacy = false;
  int32_t version = 3990;
  int32_t level = 2000;
  int32_t bits = 16;
  int32_t channels = 2;
  bool crc = true;            // legacy: CRC rather than magnitude sums
  bool headerExtras = false;  // legacy: optional fields and a junk prefix
  int32_t blocksPerFrame = 0;
  int32_t totalBlocks = 0;
  bool longBudget = false;  // 12000 or 50000 blocks
  uint32_t kinds = 0;       // two bits per frame
  uint32_t seed = 0;
};

enum Kind : uint32_t { kMusic = 0, kSilence = 1, kEqual = 2, kNoise = 3 };

// Blocks per frame the version fixes (0: the stream chooses).
int32_t FixedBlocksPerFrame(const Shape& s) {
  if (s.legacy) return ape::test::LegacyBlocksPerFrame(s.version, s.level);
  if (s.version < 3980) return s.version >= 3950 ? 294912 : 73728;
  return 0;
}

Shape ReadShape(Input& in, bool scalar, bool longer) {
  Shape s;
  const uint32_t family = in.U8();
  s.legacy = (family & 0x80) != 0;
  s.version = s.legacy ? kLegacyVersions[(family & 0x7F) % std::size(kLegacyVersions)]
                       : kCurrentVersions[(family & 0x7F) % std::size(kCurrentVersions)];
  const uint32_t level = in.U8();
  static constexpr int32_t kLevels[] = {1000, 1000, 2000, 2000, 3000, 3000, 4000, 4000};
  s.level = kLevels[level % 8];
  if (level % 8 == 7 && (level & 0x38) == 0x38 && !s.legacy && s.version >= 3950) s.level = 5000;
  s.crc = !s.legacy || s.version >= 3900 || (level & 0x40) == 0;
  s.headerExtras = s.legacy && (level & 0x80) != 0;
  const uint32_t format = in.U8();
  s.bits = fuzz::WidthChoice(format);
  s.channels = fuzz::ChannelChoice(format);
  static constexpr int32_t kBudgets[] = {128, 256, 512, 1024, 2048, 4096, 12000, 50000};
  // Without the long budgets their two values fold back onto 1024 and 2048.
  const uint32_t pick = (format >> 3) & 7;
  s.longBudget = longer && pick >= 6;
  int32_t budget = kBudgets[longer || pick < 6 ? pick : pick - 3];
  // The long filters cost the most per block, without vector kernels most of all.
  if (s.level == 5000) budget = std::min(budget, scalar ? 256 : 2048);
  if (s.level == 4000) budget = std::min(budget, scalar ? 2048 : 12000);
  if (scalar) budget = std::min(budget, 4096);
  s.seed = format >> 6;
  s.kinds = in.U8();
  const uint32_t frameChoice = in.U16();
  const int32_t fixed = FixedBlocksPerFrame(s);
  if (fixed > 0) {
    s.blocksPerFrame = fixed;
  } else {
    const auto value = static_cast<int32_t>(frameChoice & 0x3FFF);
    switch (frameChoice >> 14) {
      case 0:
        s.blocksPerFrame = 1 + value % 16;
        break;
      case 1:
        s.blocksPerFrame = 1 + value % 1024;
        break;
      case 2:
        s.blocksPerFrame = 4064 + value % 64;  // about the ring's extra room
        break;
      default:
        s.blocksPerFrame = 1 + value % 16384;
        break;
    }
  }
  const int32_t bpf = s.blocksPerFrame;
  const uint32_t wholeChoice = in.U8();
  int32_t whole = static_cast<int32_t>(wholeChoice % (bpf <= 1024 ? 64 : 6));
  whole = std::min(whole, budget / bpf);
  const int32_t room = std::min(bpf, budget - whole * bpf + 1);
  const int32_t rest = static_cast<int32_t>(in.U16()) % std::max(1, room);
  s.totalBlocks = whole * bpf + rest;
  // The older header cannot describe a stream without frames.
  if (fixed > 0) s.totalBlocks = std::max(s.totalBlocks, 1);
  return s;
}

std::string Describe(const Shape& s) {
  return Format("%s v%d level %d %d-bit %s%s, %d blocks per frame, %d blocks",
                s.legacy ? "legacy" : "", s.version, s.level, s.bits,
                s.channels == 2 ? "stereo" : "mono", s.crc ? "" : " (magnitude sums)",
                s.blocksPerFrame, s.totalBlocks);
}

// The stream and the PCM it was made from.
struct Made {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> pcm;
};

int32_t Amplitude(int32_t bits) { return bits == 8 ? 120 : (bits == 16 ? 30000 : 6000000); }

// Channel values per the frame kinds.
FUZZ_UNCOVERED void MakeSignal(const Shape& s, ape::test::Values* c0, ape::test::Values* c1) {
  const auto n = static_cast<size_t>(s.totalBlocks);
  const int32_t amplitude = Amplitude(s.bits);
  *c0 = ape::test::MusicLike(n, amplitude, s.seed);
  const ape::test::Values other = ape::test::MusicLike(n, amplitude, s.seed + 100);
  c1->resize(n);
  uint32_t noise = s.seed * 2654435761u + 7u;
  const int32_t top = (1 << (s.bits - 1)) - 1;
  for (size_t i = 0; i < n; ++i) {
    const auto frame = static_cast<uint32_t>(i / static_cast<size_t>(s.blocksPerFrame));
    Kind kind = static_cast<Kind>((s.kinds >> (2 * (frame % 4))) & 3);
    // The legacy writer's models are only sure to hold music-like values.
    if (kind == kNoise && s.legacy) kind = kMusic;
    int32_t& a = (*c0)[i];
    int32_t& b = (*c1)[i];
    switch (kind) {
      case kMusic:
        b = (a * 3 + other[i]) / 4;
        break;
      case kSilence:
        a = b = 0;
        break;
      case kEqual:
        b = a;
        break;
      case kNoise:
        noise = noise * 1664525u + 1013904223u;
        a = static_cast<int32_t>(noise >> 8) % (top + 1);
        noise = noise * 1664525u + 1013904223u;
        b = -static_cast<int32_t>(noise >> 8) % (top + 1);
        break;
    }
  }
}

FUZZ_UNCOVERED void PutSample(std::vector<uint8_t>& out, int32_t bits, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  if (bits == 8) {
    out.push_back(static_cast<uint8_t>(u + 128u));
    return;
  }
  for (int32_t i = 0; i < bits / 8; ++i) out.push_back(static_cast<uint8_t>(u >> (8 * i)));
}

FUZZ_UNCOVERED Made MakeStream(const Shape& s) {
  ape::test::Values c0, c1;
  MakeSignal(s, &c0, &c1);
  Made made;
  if (s.legacy) {
    ape::test::LegacyStreamLayout spec;
    spec.version = s.version;
    spec.level = s.level;
    spec.channels = s.channels;
    spec.bits = s.bits;
    spec.crc = s.crc;
    spec.peakLevel = spec.seekElements = spec.storeWavHeader = s.headerExtras;
    spec.prefixBytes = s.headerExtras ? 13 : 0;
    spec.seed = s.seed;
    ape::test::LegacyStream stream = ape::test::WriteLegacyStream(spec, c0, c1);
    made.bytes = std::move(stream.bytes);
    made.pcm = std::move(stream.pcm);
    return made;
  }
  made.pcm.reserve(c0.size() * static_cast<size_t>(s.channels * s.bits / 8));
  for (size_t i = 0; i < c0.size(); ++i) {
    PutSample(made.pcm, s.bits, c0[i]);
    if (s.channels == 2) PutSample(made.pcm, s.bits, c1[i]);
  }
  ape::enc::PcmFormat format;
  format.bitsPerSample = s.bits;
  format.channels = s.channels;
  ape::enc::EncodeOptions options;
  options.version = s.version;
  options.level = s.level;
  options.blocksPerFrame = FixedBlocksPerFrame(s) > 0 ? 0 : s.blocksPerFrame;
  options.threads = 1;
  const ErrorCode rc =
      ape::enc::EncodeToMemory(format, made.pcm.data(), made.pcm.size(), options, &made.bytes);
  if (rc != ErrorCode::Ok) Fail("our encoder refused the shape: %s", CodeName(rc));
  return made;
}

using fuzz::OwnedDecoder;

// Facts of the stream as its source reads them.
struct Layout {
  int32_t totalBlocks = 0;
  int32_t blocksPerFrame = 0;
  int32_t totalFrames = 0;
  int32_t blockAlign = 0;
  uint8_t silence = 0;
  std::vector<int64_t> frameByte;  // first byte of each frame
  std::vector<int64_t> frameBytes;
};

Layout ReadLayout(const std::vector<uint8_t>& bytes) {
  ape::test::MemoryStreamIo io(bytes);
  ErrorCode error = ErrorCode::Ok;
  ape::ApeSource source(&error, &io);
  if (error != ErrorCode::Ok) Fail("the source refused our stream: %s", CodeName(error));
  Layout l;
  l.totalBlocks = static_cast<int32_t>(source.GetInfo(InfoKey::TotalBlocks));
  l.blocksPerFrame = static_cast<int32_t>(source.GetInfo(InfoKey::BlocksPerFrame));
  l.totalFrames = static_cast<int32_t>(source.GetInfo(InfoKey::TotalFrames));
  l.blockAlign = static_cast<int32_t>(source.GetInfo(InfoKey::BlockAlign));
  l.silence = source.GetInfo(InfoKey::BitsPerSample) == 8 ? 127 : 0;
  for (int32_t f = 0; f < l.totalFrames; ++f) {
    l.frameByte.push_back(source.GetInfo(InfoKey::SeekByte, f));
    l.frameBytes.push_back(source.GetInfo(InfoKey::FrameBytes, f));
  }
  return l;
}

struct Flip {
  uint32_t frame, offset, mask;
};

// Flips bytes inside frames.
void Damage(const std::vector<Flip>& flips, const Layout& l, std::vector<uint8_t>* bytes) {
  for (const Flip& flip : flips) {
    if (l.totalFrames == 0) continue;
    const auto frame = static_cast<int32_t>(flip.frame % static_cast<uint32_t>(l.totalFrames));
    const int64_t length = l.frameBytes[static_cast<size_t>(frame)];
    if (length <= 0) continue;
    const int64_t at = l.frameByte[static_cast<size_t>(frame)] + flip.offset % length;
    if (at < 0 || at >= static_cast<int64_t>(bytes->size())) continue;
    const auto mask = static_cast<uint8_t>(flip.mask == 0 ? 0xFF : flip.mask);
    (*bytes)[static_cast<size_t>(at)] ^= mask;
    Trace("  flip byte %lld (frame %d) with 0x%02x\n", static_cast<long long>(at), frame, mask);
  }
}

struct Oracle {
  std::vector<uint8_t> pcm;
  std::vector<bool> damaged;  // per frame
  bool anyDamaged = false;
  bool Damaged(int64_t f) const { return damaged[static_cast<size_t>(f)]; }
};

Oracle Decode(const std::vector<uint8_t>& bytes, const Layout& l) {
  OwnedDecoder owned(bytes, -1, -1);
  if (!owned.get()) Fail("the decoder refused our stream: %s", CodeName(owned.error()));
  BlockDecoder& d = *owned.get();
  Oracle o;
  o.damaged.assign(static_cast<size_t>(l.totalFrames), false);
  const auto align = static_cast<size_t>(l.blockAlign);
  o.pcm.resize(static_cast<size_t>(l.totalBlocks) * align);
  int64_t at = 0;
  for (;;) {
    const int32_t want =
        static_cast<int32_t>(std::min<int64_t>(kOracleChunk, l.totalBlocks - at + 1));
    std::vector<uint8_t> buffer(static_cast<size_t>(want) * align);
    int32_t got = -1;
    const ErrorCode rc = d.GetData(buffer.data(), want, &got);
    if (rc != ErrorCode::Ok && rc != ErrorCode::FrameCorrupt)
      Fail("whole decode: GetData(%d) at block %lld returned %s", want, static_cast<long long>(at),
           CodeName(rc));
    if (got < 0 || got > want || at + got > l.totalBlocks)
      Fail("whole decode: GetData(%d) at block %lld of %d delivered %d", want,
           static_cast<long long>(at), l.totalBlocks, got);
    if (got > 0)
      std::memcpy(o.pcm.data() + static_cast<size_t>(at) * align, buffer.data(),
                  static_cast<size_t>(got) * align);
    at += got;
    if (got < want) break;
  }
  if (at != l.totalBlocks)
    Fail("whole decode: %lld blocks of %d", static_cast<long long>(at), l.totalBlocks);
  for (int32_t f : d.TakeCorruptFrames()) {
    if (f < 0 || f >= l.totalFrames)
      Fail("whole decode: reported frame %d of %d", f, l.totalFrames);
    o.damaged[static_cast<size_t>(f)] = true;
    o.anyDamaged = true;
  }
  return o;
}

// The oracle must be the encoded PCM with exactly its damaged frames silenced
// (a magnitude sum may pass a damaged frame, so those streams are not held to
// it once damaged).
FUZZ_UNCOVERED void CheckOracle(const Oracle& o, const Made& made, const Layout& l, bool damaged,
                                bool crc) {
  if (damaged && !crc) return;
  if (made.pcm.size() != o.pcm.size())
    Fail("whole decode: %zu PCM bytes for %zu encoded", o.pcm.size(), made.pcm.size());
  const auto frameBytes = static_cast<size_t>(l.blocksPerFrame) * static_cast<size_t>(l.blockAlign);
  for (size_t from = 0, frame = 0; from < o.pcm.size(); from += frameBytes, ++frame) {
    const size_t to = std::min(o.pcm.size(), from + frameBytes);
    const bool silenced = o.damaged[frame];
    if (!silenced && std::memcmp(o.pcm.data() + from, made.pcm.data() + from, to - from) == 0)
      continue;
    for (size_t i = from; i < to; ++i) {
      if (o.pcm[i] != (silenced ? l.silence : made.pcm[i]))
        Fail("whole decode: block %zu (frame %zu%s) differs from the encoded PCM",
             i / static_cast<size_t>(l.blockAlign), frame, silenced ? ", damaged" : "");
    }
  }
  if (!damaged && o.anyDamaged) Fail("whole decode: an undamaged stream reported damaged frames");
}

// The decoders' window: negative edges are the stream's, others are clamped
// to it; one that ends before it starts is empty.
struct Window {
  int32_t start = 0;
  int32_t finish = 0;
};

Window ClampWindow(int32_t start, int32_t finish, int32_t total) {
  Window w;
  w.start = start < 0 ? 0 : std::min(start, total);
  w.finish = finish < 0 ? total : std::min(finish, total);
  w.finish = std::max(w.finish, w.start);
  return w;
}

int32_t Frames(const Layout& l) { return l.totalFrames; }

// A window edge: mode, 16-bit value; `base` is the start edge for a finish.
int32_t WindowEdge(uint32_t mode, uint32_t value, const Layout& l, bool finish, int32_t base) {
  const int32_t bpf = l.blocksPerFrame;
  const int32_t total = l.totalBlocks;
  const auto frames = static_cast<uint32_t>(Frames(l));
  auto inside = [&]() {
    const auto frame = static_cast<int32_t>((mode >> 3) % (frames + 1));
    return frame * bpf + 1 +
           static_cast<int32_t>(value % static_cast<uint32_t>(std::max(1, bpf - 1)));
  };
  const int32_t from = std::max(base, 0);
  switch (mode % 8) {
    case 0:
      return -1;
    case 1:
      return static_cast<int32_t>(value % (frames + 2)) * bpf;
    case 2:
      return inside();
    case 3:
      return finish ? from + static_cast<int32_t>(value % 64)
                    : static_cast<int32_t>(value % static_cast<uint32_t>(total + 2));
    case 4:
      return finish ? from : total;
    case 5:
      return finish ? from - 1 - static_cast<int32_t>(value % 64)
                    : total + 1 + static_cast<int32_t>(value);
    case 6:
      return finish ? total : 0;
    default:
      return finish ? total + 1 + static_cast<int32_t>(value)
                    : (1 + static_cast<int32_t>(value % (frames + 1))) * bpf - 1;
  }
}

// A read size: kind, 16-bit value; `left` is what the window still holds.
int32_t ReadSize(uint32_t kind, uint32_t value, const Layout& l, int64_t left) {
  const int32_t bpf = l.blocksPerFrame;
  switch (kind % 4) {
    case 0:
      // Now and then nothing, or a negative count.
      if ((kind >> 2) % 32 == 31) return 0;
      if ((kind >> 2) % 32 == 30) return -1 - static_cast<int32_t>(value);
      return 1 + static_cast<int32_t>(value % 64);
    case 1:
      return 1 + static_cast<int32_t>(value % 8192);
    case 2: {
      // Whole frames, one block either side, or short of them by up to
      // twice the ring's extra room.
      const int64_t frames = 1 + (kind >> 2) % 4;
      const int64_t n = value % 4 == 3 ? frames * bpf - (value >> 2) % 8192
                                       : frames * bpf + static_cast<int64_t>(value % 4) - 1;
      return static_cast<int32_t>(std::clamp<int64_t>(n, 1, std::numeric_limits<int32_t>::max()));
    }
    default:
      if ((kind >> 2) & 1) return std::numeric_limits<int32_t>::max();
      return static_cast<int32_t>(
          std::clamp<int64_t>(left + 1 + value % 4096, 1, std::numeric_limits<int32_t>::max()));
  }
}

// Whether blocks [from, to) touch a damaged frame.
bool TouchesDamage(const Oracle& o, const Layout& l, int64_t from, int64_t to) {
  if (to <= from) return false;
  for (int64_t f = from / l.blocksPerFrame; f <= (to - 1) / l.blocksPerFrame; ++f) {
    if (f < Frames(l) && o.Damaged(f)) return true;
  }
  return false;
}

// The first block where delivered PCM differs from the oracle at `at`, or -1.
int64_t FirstDifference(const Oracle& o, const Layout& l, int64_t at, const uint8_t* pcm,
                        int64_t blocks) {
  const auto align = static_cast<size_t>(l.blockAlign);
  const uint8_t* want = o.pcm.data() + static_cast<size_t>(at) * align;
  if (blocks <= 0 || std::memcmp(want, pcm, static_cast<size_t>(blocks) * align) == 0) return -1;
  for (int64_t b = 0; b < blocks; ++b) {
    if (std::memcmp(want + b * align, pcm + b * align, align) != 0) return at + b;
  }
  return -1;
}

// Runs the script on one decoder and holds each step to the oracle.
class ScriptRun {
 public:
  ScriptRun(BlockDecoder& d, const Oracle& o, const Layout& l, const Window& w, bool legacy)
      : d_(d), o_(o), l_(l), w_(w), legacy_(legacy), position_(w.start) {
    delivered_.assign(static_cast<size_t>(Frames(l)), false);
  }

  void Step(uint32_t kind, uint32_t value) {
    ++step_;
    const int64_t length = std::max<int64_t>(0, static_cast<int64_t>(w_.finish) - w_.start);
    const int64_t relative = position_ - w_.start;
    switch (kind % 8) {
      case 0:
        return Read(ReadSize(0 | (kind >> 3) << 2, value, l_, Left()));
      case 1:
        return Read(ReadSize(1, value, l_, Left()));
      case 2:
        return Read(ReadSize(2 | ((kind >> 3) % 4) << 2, value, l_, Left()));
      case 3:
        return Read(ReadSize(3 | ((kind >> 3) & 1) << 2, value, l_, Left()));
      case 4: {
        // A frame edge, or one block either side of it.
        const int64_t frame = value % static_cast<uint32_t>(Frames(l_) + 2);
        const int64_t side = static_cast<int64_t>((kind >> 3) % 3) - 1;
        return Seek(Clamp32(frame * l_.blocksPerFrame + side - w_.start));
      }
      case 5:
        return Seek(static_cast<int32_t>(value % static_cast<uint32_t>(length + 2)));
      case 6:
        switch ((kind >> 3) % 4) {
          case 0:
            return Seek(-1 - static_cast<int32_t>(value));
          case 1:
            return Seek(Clamp32(length + value));
          case 2:
            return Seek(std::numeric_limits<int32_t>::max());
          default:
            return Seek(std::numeric_limits<int32_t>::min());
        }
      default:
        return Seek(Clamp32(relative + static_cast<int64_t>(value % 129) - 64));
    }
  }

  // Blocks the steps so far took the decoder over.
  int64_t Work() const { return work_; }

  // Reads the rest of the window, then once more past its end.
  void Drain() {
    while (Left() > 0) Read(kOracleChunk);
    Read(kOracleChunk);
  }

  void Finish() {
    Collect();
    for (int32_t f = 0; f < Frames(l_); ++f) {
      if (o_.Damaged(f) && delivered_[static_cast<size_t>(f)] && !reported_.count(f))
        Fail("damaged frame %d was delivered but never reported", f);
    }
  }

 private:
  static int32_t Clamp32(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
  }
  int64_t Left() const { return std::max<int64_t>(0, w_.finish - position_); }

  std::string Where() const {
    return Format("step %d at block %lld of window [%d, %d)", step_,
                  static_cast<long long>(position_), w_.start, w_.finish);
  }

  void Read(int32_t want) {
    const int64_t expected = std::max<int64_t>(0, std::min<int64_t>(want, Left()));
    // Room for what the contract lets the decoder write, a little more when a
    // caller asks for far more than the window holds.
    const int64_t room = std::max<int64_t>(0, std::min<int64_t>(want, expected + 4096));
    buffer_.assign(static_cast<size_t>(room) * static_cast<size_t>(l_.blockAlign), 0xA5);
    int32_t got = -1;
    const ErrorCode rc = d_.GetData(buffer_.data(), want, &got);
    if (trace)
      Trace("  %s: GetData(%d) -> %d blocks, %s\n", Where().c_str(), want, got, CodeName(rc));
    if (got != expected)
      Fail("%s: GetData(%d) delivered %d blocks, expected %lld", Where().c_str(), want, got,
           static_cast<long long>(expected));
    const bool touches = TouchesDamage(o_, l_, position_, position_ + expected);
    if (rc != ErrorCode::Ok && rc != ErrorCode::FrameCorrupt)
      Fail("%s: GetData(%d) returned %s", Where().c_str(), want, CodeName(rc));
    // Each call that hands out blocks of a damaged frame says so, and only those.
    if (rc == ErrorCode::FrameCorrupt && !touches)
      Fail("%s: GetData(%d) returned FrameCorrupt for undamaged frames", Where().c_str(), want);
    if (touches && rc != ErrorCode::FrameCorrupt)
      Fail("%s: GetData(%d) delivered a damaged frame's blocks but returned %s", Where().c_str(),
           want, CodeName(rc));
    const int64_t bad = FirstDifference(o_, l_, position_, buffer_.data(), expected);
    if (bad >= 0)
      Fail("%s: GetData(%d) delivered block %lld (frame %lld%s) unlike the whole decode",
           Where().c_str(), want, static_cast<long long>(bad),
           static_cast<long long>(bad / l_.blocksPerFrame),
           o_.damaged[static_cast<size_t>(bad / l_.blocksPerFrame)] ? ", damaged" : "");
    for (int64_t b = position_; b < position_ + expected; b += l_.blocksPerFrame) {
      delivered_[static_cast<size_t>(b / l_.blocksPerFrame)] = true;
    }
    if (expected > 0)
      delivered_[static_cast<size_t>((position_ + expected - 1) / l_.blocksPerFrame)] = true;
    position_ += expected;
    work_ += expected;
    CheckPosition("GetData");
    Collect();
    if (touches) {
      for (int64_t f = (position_ - expected) / l_.blocksPerFrame;
           f <= (position_ - 1) / l_.blocksPerFrame; ++f) {
        if (o_.Damaged(f) && !reported_.count(static_cast<int32_t>(f)))
          Fail("%s: damaged frame %lld delivered but not reported", Where().c_str(),
               static_cast<long long>(f));
      }
    }
  }

  void Seek(int32_t block) {
    int64_t target = static_cast<int64_t>(block) + w_.start;
    if (target >= w_.finish) target = static_cast<int64_t>(w_.finish) - 1;
    if (target < w_.start) target = w_.start;
    const ErrorCode rc = d_.Seek(block);
    if (trace)
      Trace("  %s: Seek(%d) -> block %lld, %s\n", Where().c_str(), block,
            static_cast<long long>(target), CodeName(rc));
    const int64_t frame = target / l_.blocksPerFrame;
    const bool damaged = frame < Frames(l_) && o_.Damaged(frame);
    // The legacy decoder fails a seek into a damaged frame (and still moves).
    if (rc != ErrorCode::Ok && !(rc == ErrorCode::Failed && legacy_ && damaged))
      Fail("%s: Seek(%d) to block %lld returned %s", Where().c_str(), block,
           static_cast<long long>(target), CodeName(rc));
    if (legacy_ && damaged && w_.finish > w_.start && rc != ErrorCode::Failed)
      Fail("%s: Seek(%d) into damaged frame %lld returned %s", Where().c_str(), block,
           static_cast<long long>(frame), CodeName(rc));
    position_ = target;
    work_ += target % l_.blocksPerFrame;
    CheckPosition("Seek");
    Collect();
  }

  void CheckPosition(const char* what) {
    const intptr_t at = d_.GetInfo(InfoKey::CurrentBlock);
    if (at != position_ - w_.start)
      Fail("%s: after %s the decoder says block %lld of the window, expected %lld", Where().c_str(),
           what, static_cast<long long>(at), static_cast<long long>(position_ - w_.start));
  }

  void Collect() {
    for (int32_t f : d_.TakeCorruptFrames()) {
      if (f < 0 || f >= Frames(l_) || !o_.Damaged(f))
        Fail("%s: frame %d reported damaged, the whole decode found it intact", Where().c_str(), f);
      reported_.insert(f);
    }
  }

  BlockDecoder& d_;
  const Oracle& o_;
  const Layout& l_;
  const Window w_;
  const bool legacy_;
  int64_t position_;
  int64_t work_ = 0;
  int step_ = 0;
  std::vector<uint8_t> buffer_;
  std::vector<bool> delivered_;
  std::set<int32_t> reported_;
};

// The thread-pool decoder over the same window, held to the oracle. It
// starts when made, so that its workers decode while the script runs.
class PoolRun {
 public:
  PoolRun(const std::vector<uint8_t>& bytes, const Layout& l, int threads, int32_t start,
          int32_t finish)
      : l_(l),
        threads_(threads),
        w_(ClampWindow(start, finish, l.totalBlocks)),
        pool_(fuzz::PoolFactory(bytes), StreamOf(l), threads, start, finish) {
    if (pool_.WindowBlocks() != w_.finish - w_.start)
      Fail("thread pool of %d: window of %d blocks, expected [%d, %d)", threads,
           pool_.WindowBlocks(), w_.start, w_.finish);
  }
  void Check(const Oracle& o, const int32_t (&sizeKinds)[2][2]);

 private:
  static ape::ParallelDecoder::Stream StreamOf(const Layout& l) {
    ape::ParallelDecoder::Stream stream;
    stream.totalBlocks = l.totalBlocks;
    stream.blocksPerFrame = l.blocksPerFrame;
    stream.blockAlign = l.blockAlign;
    stream.bitsPerSample = l.silence == 127 ? 8 : 16;
    return stream;
  }

  const Layout& l_;
  const int threads_;
  const Window w_;
  ape::ParallelDecoder pool_;
};

void PoolRun::Check(const Oracle& o, const int32_t (&sizeKinds)[2][2]) {
  const Layout& l = l_;
  const Window& w = w_;
  const int threads = threads_;
  ape::ParallelDecoder& pool = pool_;
  const int64_t length = w.finish - w.start;
  // Tiny reads of a long window cost more than they find.
  const int32_t least = static_cast<int32_t>(std::min<int64_t>(length / 256, 4096));
  std::vector<uint8_t> buffer;
  int64_t at = w.start;
  bool sawCorrupt = false;
  for (int call = 0;; ++call) {
    const int32_t* kind = sizeKinds[call % 2];
    int32_t want =
        ReadSize(static_cast<uint32_t>(kind[0]), static_cast<uint32_t>(kind[1]), l, w.finish - at);
    want = std::max(want, std::max(1, least));
    const int64_t expected = std::min<int64_t>(want, w.finish - at);
    buffer.assign(static_cast<size_t>(std::min<int64_t>(want, expected + 4096)) *
                      static_cast<size_t>(l.blockAlign),
                  0xA5);
    int32_t got = -1;
    const ErrorCode rc = pool.GetData(buffer.data(), want, &got);
    Trace("  pool of %d at block %lld: GetData(%d) -> %d blocks, %s\n", threads,
          static_cast<long long>(at), want, got, CodeName(rc));
    if (rc != ErrorCode::Ok && rc != ErrorCode::FrameCorrupt)
      Fail("thread pool of %d, window [%d, %d), call %d at block %lld: GetData(%d) returned %s",
           threads, w.start, w.finish, call, static_cast<long long>(at), want, CodeName(rc));
    if (got != expected)
      Fail(
          "thread pool of %d, window [%d, %d), call %d at block %lld: GetData(%d) delivered %d "
          "blocks, expected %lld",
          threads, w.start, w.finish, call, static_cast<long long>(at), want, got,
          static_cast<long long>(expected));
    sawCorrupt = sawCorrupt || rc == ErrorCode::FrameCorrupt;
    const int64_t bad = FirstDifference(o, l, at, buffer.data(), expected);
    if (bad >= 0)
      Fail(
          "thread pool of %d, window [%d, %d), call %d at block %lld: GetData(%d) delivered "
          "block %lld (frame %lld) unlike the whole decode",
          threads, w.start, w.finish, call, static_cast<long long>(at), want,
          static_cast<long long>(bad), static_cast<long long>(bad / l.blocksPerFrame));
    at += expected;
    if (expected == 0) break;
  }
  // Each damaged frame of the window, in order, and no other.
  std::vector<int32_t> damaged, expected;
  const std::vector<int32_t> reported = pool.TakeCorruptFrames();
  size_t next = 0;
  bool fits = true;
  for (int64_t f = w.start / l.blocksPerFrame; length > 0 && f <= (w.finish - 1) / l.blocksPerFrame;
       ++f) {
    if (o.damaged[static_cast<size_t>(f)]) damaged.push_back(static_cast<int32_t>(f));
    const bool named = next < reported.size() && reported[next] == f;
    if (named) ++next;
    if (o.Damaged(f)) expected.push_back(static_cast<int32_t>(f));
    if (o.Damaged(f) != named) fits = false;
  }
  if (next != reported.size()) fits = false;
  const bool corruptFits = sawCorrupt ? !reported.empty() || !expected.empty() : expected.empty();
  if (!fits || !corruptFits) {
    std::string want, have;
    for (int32_t f : damaged) want += Format(" %d", f);
    for (int32_t f : reported) have += Format(" %d", f);
    Fail(
        "thread pool of %d, window [%d, %d): reported damaged frames [%s ] (FrameCorrupt %s), "
        "the whole decode found [%s ]",
        threads, w.start, w.finish, have.c_str(), sawCorrupt ? "seen" : "never", want.c_str());
  }
}

void WriteSeeds(const char* dir);

// The most recent values by key, within a bound on their count and bytes:
// the fuzzer comes back to the same corpus inputs, and most of its inputs
// differ from them in their windows and steps only.
template <typename T>
class Recent {
 public:
  std::shared_ptr<const T> Find(const std::vector<uint8_t>& key) {
    const auto hit = index_.find(key);
    if (hit == index_.end()) return nullptr;
    kept_.splice(kept_.end(), kept_, hit->second);
    return hit->second->value;
  }
  void Keep(const std::vector<uint8_t>& key, std::shared_ptr<const T> value, size_t bytes) {
    bytes += 2 * key.size();
    const auto [at, added] = index_.try_emplace(key, kept_.end());
    if (!added) return;
    bytes_ += bytes;
    kept_.push_back({at, std::move(value), bytes});
    at->second = std::prev(kept_.end());
    while (kept_.size() > kMaxEntries || (bytes_ > kMaxBytes && kept_.size() > 1)) {
      bytes_ -= kept_.front().bytes;
      index_.erase(kept_.front().key);
      kept_.pop_front();
    }
  }

 private:
  struct Entry;
  using Index = std::map<std::vector<uint8_t>, typename std::list<Entry>::iterator>;
  struct Entry {
    typename Index::iterator key;
    std::shared_ptr<const T> value;
    size_t bytes;
  };
  static constexpr size_t kMaxEntries = 1024;
  static constexpr size_t kMaxBytes = size_t{64} << 20;
  std::list<Entry> kept_;  // least recently used first
  Index index_;
  size_t bytes_ = 0;
};

// A stream as made, before any damage: the same for every input that shares
// the shape bytes.
struct MadeStream {
  Made made;
  Layout layout;
};

std::shared_ptr<const MadeStream> MakeOnce(const std::vector<uint8_t>& key, const Shape& shape) {
  static Recent<MadeStream> recent;
  if (std::shared_ptr<const MadeStream> hit = recent.Find(key)) return hit;
  auto m = std::make_shared<MadeStream>();
  m->made = MakeStream(shape);
  m->layout = ReadLayout(m->made.bytes);
  if (m->layout.totalBlocks != shape.totalBlocks)
    Fail("the source reads %d blocks, %d were encoded", m->layout.totalBlocks, shape.totalBlocks);
  recent.Keep(key, m, m->made.bytes.size() + m->made.pcm.size());
  return m;
}

// A stream, damaged or not, with its whole decode: the same for every input
// that shares the shape bytes and the flips.
struct Prepared {
  std::vector<uint8_t> bytes;
  Layout layout;
  Oracle oracle;
  std::string damage;  // the damaged frames, in words
};

std::shared_ptr<const Prepared> Prepare(const std::vector<uint8_t>& streamKey,
                                        const std::vector<uint8_t>& key, const Shape& shape,
                                        const std::vector<Flip>& flips) {
  static Recent<Prepared> recent;
  if (std::shared_ptr<const Prepared> hit = recent.Find(key)) return hit;
  const std::shared_ptr<const MadeStream> m = MakeOnce(streamKey, shape);
  auto p = std::make_shared<Prepared>();
  p->layout = m->layout;
  p->bytes = m->made.bytes;
  Damage(flips, p->layout, &p->bytes);
  const bool damaged = p->bytes != m->made.bytes;
  p->oracle = Decode(p->bytes, p->layout);
  CheckOracle(p->oracle, m->made, p->layout, damaged, shape.crc);
  if (p->oracle.anyDamaged) {
    p->damage = ", damaged frames";
    for (int32_t f = 0; f < p->layout.totalFrames; ++f) {
      if (p->oracle.damaged[static_cast<size_t>(f)]) p->damage += Format(" %d", f);
    }
  }
  recent.Keep(key, p, p->bytes.size() + p->oracle.pcm.size());
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  trace = std::getenv("APE_READS_TRACE") != nullptr;
  // The pool's workers read whole frames here; frames spread over helper
  // threads are the parallel target's, and their threads cost every run.
  ape::ParallelDecoder::EnableFrameSplitting(false);
  for (int i = 1; i + 1 < *argc; ++i) {
    if (std::strcmp((*argv)[i], "-seeds") == 0) {
      WriteSeeds((*argv)[i + 1]);
      std::exit(0);
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  const ape::CpuLevel cpu = fuzz::CpuChoice(static_cast<uint8_t>(in.U8()));
  ape::SetCpuLevelLimit(cpu);
  // The control byte (10) allows the long budgets; the shape comes first.
  const bool longer = size > 10 && (data[10] & 0xC0) == 0xC0;
  const Shape shape = ReadShape(in, cpu == ape::CpuLevel::Scalar, longer);
  const size_t shapeBytes = in.at;
  context = Describe(shape) + Format(", CPU level %d", static_cast<int>(cpu));
  const uint32_t control = in.U8();
  const int threads = 1 + static_cast<int>((control >> 2) & 3);
  const bool pool = (control & 0x70) == 0x20;
  const uint32_t startMode = in.U8(), startValue = in.U16();
  const uint32_t finishMode = in.U8(), finishValue = in.U16();
  int32_t sizeKinds[2][2];
  for (auto& k : sizeKinds) {
    k[0] = static_cast<int32_t>(in.U8());
    k[1] = static_cast<int32_t>(in.U16());
  }
  std::vector<Flip> flips(control & 3);
  const size_t flipsAt = in.at;
  for (Flip& f : flips) {
    f.frame = in.U8();
    f.offset = in.U16();
    f.mask = in.U8();
  }
  // The stream depends on the CPU byte only through the scalar budgets, and
  // on the control byte through the long ones; its damage on the flips.
  std::vector<uint8_t> streamKey(data, data + std::min(size, shapeBytes));
  if (!streamKey.empty()) streamKey[0] = cpu == ape::CpuLevel::Scalar ? 0 : 1;
  streamKey.push_back(longer ? 1 : 0);
  std::vector<uint8_t> key = streamKey;
  key.push_back(static_cast<uint8_t>(control & 3));
  if (flipsAt < size) key.insert(key.end(), data + flipsAt, data + std::min(size, in.at));
  Trace("stream: %s\n", context.c_str());
  if (trace) {
    const Layout l = ReadLayout(MakeStream(shape).bytes);
    for (int32_t f = 0; f < l.totalFrames; ++f) {
      Trace("  frame %d: bytes %lld..%lld\n", f, static_cast<long long>(l.frameByte[f]),
            static_cast<long long>(l.frameByte[f] + l.frameBytes[f]));
    }
  }
  const std::shared_ptr<const Prepared> prepared = Prepare(streamKey, key, shape, flips);
  const std::vector<uint8_t>& bytes = prepared->bytes;
  const Layout& layout = prepared->layout;
  const Oracle& oracle = prepared->oracle;
  context += prepared->damage;
  Trace("  whole decode:%s\n", prepared->damage.c_str());

  const int32_t start = WindowEdge(startMode, startValue, layout, false, 0);
  const int32_t finish = WindowEdge(finishMode, finishValue, layout, true, start);
  const Window window = ClampWindow(start, finish, layout.totalBlocks);
  context += Format(", window (%d, %d)", start, finish);
  Trace("window (%d, %d): blocks [%d, %d)\n", start, finish, window.start, window.finish);

  std::optional<PoolRun> poolRun;
  if (pool) poolRun.emplace(bytes, layout, threads, start, finish);
  {
    OwnedDecoder owned(bytes, start, finish);
    if (!owned.get()) Fail("the decoder refused the window: %s", CodeName(owned.error()));
    ScriptRun run(*owned.get(), oracle, layout, window, shape.legacy);
    const int64_t work = shape.longBudget ? std::numeric_limits<int64_t>::max() : kScriptWork;
    for (size_t op = 0; op < kMaxOps && !in.Done() && run.Work() <= work; ++op) {
      const uint32_t kind = in.U8();
      const uint32_t value = in.U16();
      run.Step(kind, value);
    }
    run.Drain();
    run.Finish();
  }
  if (poolRun) poolRun->Check(oracle, sizeKinds);
  return 0;
}

namespace {

// A seed as its fields; WriteSeeds lays them out as the input layout says.
struct Edge {
  uint8_t mode;
  uint16_t value;
};
struct Seed {
  const char* name;
  uint8_t cpu, family, level, format, kinds;
  uint16_t frameChoice;
  uint8_t whole;
  uint16_t rest;
  int threads;  // 0: no thread-pool run
  Edge start, finish;
  Edge sizes[2];
  std::vector<Flip> flips;
  std::vector<Edge> steps;
};

// Step kinds (low three bits): 0 read 1..64, 1 read up to 8192, 2 whole
// frames +-1, 3 past the end, 4 seek to a frame edge +-1, 5 seek inside the
// window, 6 seek outside it, 7 seek near the position.
const std::vector<Edge> kMixed = {{1, 0x1010}, {4, 2},      {2, 1},  {5, 0x0233}, {0, 0x4000},
                                  {7, 32},     {2 | 8, 0},  {6, 0},  {3, 0},      {4 | 8, 1},
                                  {1, 999},    {6 | 16, 0}, {0, 17}, {5, 5}};
const std::vector<Edge> kFrames = {{4, 1}, {2, 0}, {2 | 8, 2}, {4 | 16, 2}, {2 | 24, 1},
                                   {7, 0}, {3, 0}, {4, 0},     {1, 4095},   {0, 0}};

void WriteSeeds(const char* dir) {
  // family: current index, or 0x80 | legacy index; frameChoice: range in
  // the top two bits (0: 1..16, 0x4000: 1..1024, 0x8000: about 4096,
  // 0xC000: 1..16384); window modes as WindowEdge.
  // clang-format off
  const Seed seeds[] = {
      // name, cpu, family, level, format, kinds, frameChoice, whole, rest, threads,
      // start, finish, pool read sizes, flips, steps
      {"v3990-tiny-frames", 1, 7, 2, 0x0D, 0x00, 9, 40, 5, 0, {2, 3}, {3, 10},
       {{0, 7}, {1, 2}}, {}, kMixed},
      {"v3990-ring-room", 1, 7, 0, 0x31, 0x24, 0x8000 | 32, 1, 900, 0, {1, 1}, {1, 2},
       {{2, 0}, {1, 0x1234}}, {}, kFrames},
      {"v3985-frames-past-the-ring", 7, 6, 0, 0x31, 0x00, 0xC000 | 4999, 1, 777, 0, {2, 5},
       {7, 0}, {{6, 1}, {3, 0}}, {}, kFrames},
      {"v3980-8bit-mono", 4, 5, 4, 0x20, 0x99, 0x4000 | 700, 5, 300, 4, {3, 2000}, {2 | 16, 5},
       {{1, 0xC80}, {0, 33}}, {}, kMixed},
      {"v3990-16bit-level4000", 4, 7, 6, 0x15, 0x00, 0x4000 | 255, 4, 99, 0, {2 | 8, 77},
       {2 | 40, 5}, {{2, 1}, {0, 5}}, {}, kMixed},
      {"v3990-level5000", 5, 7, 0x3F, 0x19, 0x00, 0x4000 | 511, 3, 100, 0, {1, 1}, {0, 0},
       {{1, 1024}, {2, 0}}, {}, kMixed},
      {"v3990-damaged", 1, 7, 2, 0x15, 0x00, 0x4000 | 99, 4, 50, 1, {2 | 16, 1}, {6, 0},
       {{2, 0}, {1, 2048}}, {{1, 40, 0x5A}, {3, 10, 0x21}}, kMixed},
      {"v3930-stereo", 5, 0, 2, 0x15, 0x00, 0, 0, 1500, 2, {3, 1234}, {0, 0},
       {{1, 1024}, {0, 60}}, {}, kMixed},
      {"v3940-level3000", 1, 1, 4, 0x14, 0x18, 0, 0, 1800, 0, {0, 0}, {3, 40},
       {{0, 1}, {1, 0x20}}, {}, kMixed},
      {"v3950-mono-24bit", 2, 2, 2, 0x12, 0x00, 0, 0, 2000, 3, {2, 0x0100}, {0, 0},
       {{1, 256}, {3, 0}}, {}, kMixed},
      {"v3960-damaged", 3, 3, 0, 0x15, 0x00, 0, 0, 2000, 0, {3, 100}, {0, 0},
       {{1, 1024}, {0, 1}}, {{0, 256, 0x11}}, kMixed},
      {"v3970-8bit-scalar", 0, 4, 0, 0x04, 0x00, 0, 0, 1500, 0, {4, 0}, {4, 0},
       {{0, 9}, {0, 1}}, {}, kMixed},
      {"v3990-empty", 6, 7, 2, 0x05, 0x00, 0x4000 | 100, 0, 0, 0, {0, 0}, {0, 0},
       {{0, 1}, {1, 0}}, {}, {{0, 5}, {6, 0}, {3, 0}}},
      {"v3990-long", 1, 7, 0, 0x39, 0x66, 0xC000 | 12000, 3, 1234, 0, {1, 1}, {2 | 16, 3},
       {{6, 0}, {1, 0x1000}}, {}, {{2, 0}, {2 | 16, 1}, {4 | 8, 2}, {3, 0}}},
      // Reads of about a frame from inside one wrapped the ring over unread blocks.
      {"v3990-ring-wrap", 4, 7, 0, 0x39, 0x00, 0xC000 | 8465, 3, 0, 0, {2, 44541}, {0, 0},
       {{1, 1024}, {1, 1024}}, {},
       {{2, 32279}, {2, 32279}, {10, 32279}, {2, 32279}, {2, 32279}, {2, 0}, {10, 32279}}},
      {"legacy-v3810-array-code", 6, 0x88, 2, 0x15, 0x00, 0, 1, 500, 0, {2, 0x0101},
       {2 | 8, 0x0102}, {{2, 0}, {1, 1024}}, {}, {{2, 0}, {4 | 8, 1}, {0, 9}, {3, 1}}},
      {"legacy-v3860-running-code", 1, 0x8D, 4, 0x15, 0x04, 0, 1, 2000, 0, {3, 100}, {0, 0},
       {{1, 2048}, {0, 3}}, {}, kMixed},
      {"legacy-v3880-sums", 2, 0x8F, 0x42, 0x1C, 0x00, 0, 2, 100, 0, {3, 33}, {3, 20},
       {{1, 0x11}, {2, 0}}, {}, kMixed},
      {"legacy-v3910-range-coded", 4, 0x93, 2, 0x15, 0x00, 0, 0, 2000, 0, {3, 77}, {0, 0},
       {{1, 512}, {3, 0}}, {}, kMixed},
      {"legacy-v3500-level4000", 0, 0x82, 6, 0x04, 0x00, 0, 1, 2000, 0, {0, 0}, {0, 0},
       {{1, 1024}, {0, 7}}, {}, kMixed},
      {"legacy-v3300-8bit-extras", 1, 0x80, 0x80, 0x00, 0x00, 0, 0, 3000, 0, {3, 1000}, {5, 9},
       {{0, 20}, {1, 512}}, {}, kMixed},
      {"legacy-v3850-damaged", 2, 0x8C, 2, 0x31, 0x00, 0, 1, 200, 0, {2, 0x4001}, {0, 0},
       {{1, 4096}, {2, 0}}, {{1, 0x50, 0}, {0, 0x120, 0x0F}, {2, 0x30, 0}}, kFrames},
      {"legacy-v3920-damaged", 3, 0x94, 0, 0x04, 0x00, 0, 0, 3000, 0, {3, 500}, {0, 0},
       {{1, 1024}, {0, 1}}, {{0, 0x40, 0x80}}, kMixed},
  };
  // clang-format on

  for (const Seed& s : seeds) {
    std::vector<uint8_t> b;
    auto u8 = [&b](uint32_t v) { b.push_back(static_cast<uint8_t>(v)); };
    auto u16 = [&u8](uint32_t v) {
      u8(v);
      u8(v >> 8);
    };
    u8(s.cpu);
    u8(s.family);
    u8(s.level);
    u8(s.format);
    u8(s.kinds);
    u16(s.frameChoice);
    u8(s.whole);
    u16(s.rest);
    const uint32_t threads = s.threads > 0 ? static_cast<uint32_t>(s.threads - 1) : 0;
    const uint32_t longer = ((s.format >> 3) & 7) >= 6 ? 0xC0 : 0;
    u8(static_cast<uint32_t>(s.flips.size()) | threads << 2 | (s.threads > 0 ? 0x20 : 0x10) |
       longer);
    for (const Edge& e : {s.start, s.finish, s.sizes[0], s.sizes[1]}) {
      u8(e.mode);
      u16(e.value);
    }
    for (const Flip& f : s.flips) {
      u8(f.frame);
      u16(f.offset);
      u8(f.mask);
    }
    for (const Edge& e : s.steps) {
      u8(e.mode);
      u16(e.value);
    }
    const std::string path = std::string(dir) + "/" + s.name;
    FILE* f = std::fopen(path.c_str(), "wb");
    const bool written = f != nullptr && std::fwrite(b.data(), 1, b.size(), f) == b.size();
    if (f != nullptr) std::fclose(f);
    if (!written) {
      std::fprintf(stderr, "fuzz_reads: cannot write %s\n", path.c_str());
      std::exit(1);
    }
  }
}

}  // namespace
