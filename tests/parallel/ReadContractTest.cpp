// The decoders' read contract, checked against a simple model: the whole
// stream decoded once and sliced. Random streams (every version family,
// frames of 1 block to several times the reader's buffer, damaged frames),
// random windows and random scripts of GetData and Seek, for both front ends
// and the thread pool. A failure prints the seed and the script so far.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <sstream>

#include "decoder/container/DecoderFactory.h"
#include "decoder/parallel/ParallelDecoder.h"
#include "tests/current/DecoderTestSupport.h"
#include "tests/legacy/LegacyWriter.h"
#include "tests/legacy/Signals.h"

namespace ape::test {
namespace {

struct Model {
  std::string shape;
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> pcm;  // the whole stream, decoded once
  std::set<int32_t> damaged;
  int32_t total = 0;
  int32_t blocksPerFrame = 0;
  int32_t blockAlign = 0;
  int32_t bits = 16;
  bool legacy = false;
};

int32_t Pick(std::mt19937& rng, int32_t lo, int32_t hi) {
  return std::uniform_int_distribution<int32_t>(lo, hi)(rng);
}

bool Chance(std::mt19937& rng, double p) { return std::bernoulli_distribution(p)(rng); }

// A frame size that lands near one of the reader's own sizes now and then.
int32_t PickFrameBlocks(std::mt19937& rng) {
  switch (Pick(rng, 0, 5)) {
    case 0:
      return Pick(rng, 1, 3);
    case 1:
      return Pick(rng, 4, 300);
    case 2:
      return 4096 + Pick(rng, -2, 2);
    case 3:
      return 4096 + 256 + Pick(rng, -2, 2);
    case 4:
      return Pick(rng, 1000, 9000);
    default:
      return Pick(rng, 9000, 20000);
  }
}

void DamageFrames(Model& m, std::mt19937& rng) {
  OpenStream probe(m.bytes);
  ASSERT_NE(probe.decoder, nullptr);
  const auto frames = static_cast<int32_t>(probe.decoder->GetInfo(InfoKey::TotalFrames));
  const int count = frames > 1 && Chance(rng, 0.35) ? Pick(rng, 1, 2) : 0;
  for (int i = 0; i < count; ++i) {
    const int32_t frame = Pick(rng, 0, frames - 1);
    const auto at = static_cast<size_t>(probe.decoder->GetInfo(InfoKey::SeekByte, frame));
    const auto next =
        frame + 1 < frames
            ? static_cast<size_t>(probe.decoder->GetInfo(InfoKey::SeekByte, frame + 1))
            : m.bytes.size();
    // Past the check words, inside the frame's own bytes.
    if (next > at + 24) m.bytes[at + 12 + static_cast<size_t>(Pick(rng, 0, 8))] ^= 0x5A;
  }
}

Model MakeModel(std::mt19937& rng) {
  Model m;
  std::ostringstream shape;
  if (Chance(rng, 0.2)) {
    struct Legacy {
      int32_t version, level;
    };
    const Legacy kinds[] = {{3810, 2000}, {3870, 3000}, {3920, 1000}, {3830, 4000}, {3890, 2000}};
    const Legacy k = kinds[Pick(rng, 0, 4)];
    LegacyStreamLayout spec;
    spec.version = k.version;
    spec.level = k.level;
    spec.channels = Pick(rng, 1, 2);
    const int32_t bpf = LegacyBlocksPerFrame(k.version, k.level);
    const auto blocks =
        static_cast<size_t>(bpf > 20000 ? Pick(rng, 1, bpf * 3 / 2) : Pick(rng, 1, bpf * 4 + 100));
    const Values left = MusicLike(blocks, 12000, rng());
    const Values right = MusicLike(blocks, 9000, rng());
    LegacyStream s = WriteLegacyStream(spec, left, right);
    m.bytes = s.bytes;
    m.legacy = true;
    shape << "legacy v" << k.version << " level " << k.level << " " << spec.channels << "ch "
          << blocks << " blocks";
  } else {
    const int32_t versions[] = {3930, 3945, 3950, 3970, 3980, 3990, 3990, 3990};
    const int32_t version = versions[Pick(rng, 0, 7)];
    const int32_t bitsChoice[] = {8, 16, 16, 24};
    const enc::PcmFormat format{44100, bitsChoice[Pick(rng, 0, 3)], Pick(rng, 1, 2)};
    const int32_t level = 1000 * Pick(rng, 1, version >= 3950 ? 5 : 4);
    int32_t bpf = 0;
    int32_t blocks = 0;
    if (version >= 3980) {
      bpf = PickFrameBlocks(rng);
      // A few frames, or many short ones: the reader's ring then goes round
      // many times.
      blocks = Chance(rng, 0.3) ? Pick(rng, 0, 60000)
                                : std::min(Pick(rng, 0, bpf * Pick(rng, 1, 6) + bpf / 2), 60000);
    } else {
      // Fixed frames of 73728 or 294912 blocks: a frame or two.
      blocks = Pick(rng, 1, version >= 3950 ? 120000 : 160000);
    }
    const Content contents[] = {Content::Mixed, Content::Music, Content::Silent,
                                Content::PseudoStereo};
    const auto pcm = MakePcm(format, blocks, contents[Pick(rng, 0, 3)], rng(), Pick(rng, 50, 5000));
    m.bytes = Encode(format, pcm, version, level, bpf);
    shape << Describe(format, version, level) << " " << blocks << " blocks";
  }
  DamageFrames(m, rng);

  OpenStream whole(m.bytes);
  EXPECT_NE(whole.decoder, nullptr) << shape.str();
  if (!whole.decoder) return m;
  BlockDecoder& d = *whole.decoder;
  m.total = static_cast<int32_t>(d.GetInfo(InfoKey::TotalBlocks));
  m.blocksPerFrame = static_cast<int32_t>(d.GetInfo(InfoKey::BlocksPerFrame));
  m.blockAlign = static_cast<int32_t>(d.GetInfo(InfoKey::BlockAlign));
  m.bits = static_cast<int32_t>(d.GetInfo(InfoKey::BitsPerSample));
  m.pcm = DecodeAll(d, {4096}).pcm;
  EXPECT_EQ(m.pcm.size(), static_cast<size_t>(m.total) * static_cast<size_t>(m.blockAlign));
  for (int32_t f : d.TakeCorruptFrames()) m.damaged.insert(f);
  shape << ", " << m.blocksPerFrame << " per frame";
  if (!m.damaged.empty()) {
    shape << ", damaged";
    for (int32_t f : m.damaged) shape << " " << f;
  }
  m.shape = shape.str();
  return m;
}

// Window ends as a caller might give them: anywhere, on and beside frame
// edges, negative (the stream's own end), past the end.
int32_t PickEdge(std::mt19937& rng, const Model& m) {
  const int32_t bpf = std::max(1, m.blocksPerFrame);
  switch (Pick(rng, 0, 5)) {
    case 0:
      return -1;
    case 1:
      return Pick(rng, 0, m.total);
    case 2:
      return Pick(rng, 0, m.total / bpf) * bpf + Pick(rng, -1, 1);
    case 3:
      return m.total + Pick(rng, 0, 3);
    case 4:
      return Pick(rng, 0, 3);
    default:
      return Pick(rng, 0, std::max(0, m.total - 1));
  }
}

int32_t PickRequest(std::mt19937& rng, const Model& m) {
  const int32_t bpf = std::max(1, m.blocksPerFrame);
  switch (Pick(rng, 0, 6)) {
    case 0:
      return Pick(rng, 1, 8);
    case 1:
      return Pick(rng, 1, 5000);
    case 2:
      return 4096;
    case 3:
      return 65536;
    case 4:
      return bpf + Pick(rng, -1, 1);
    case 5:
      return bpf * Pick(rng, 2, 4) + Pick(rng, -3, 3);
    default:
      return Pick(rng, 1, std::max(1, m.total + 10));
  }
}

struct Window {
  int32_t start, finish;  // as the decoders clamp them
};

Window Clamp(const Model& m, int32_t start, int32_t finish) {
  const int32_t s = start < 0 ? 0 : std::min(start, m.total);
  const int32_t f = finish < 0 ? m.total : std::min(finish, m.total);
  return {s, std::max(s, f)};
}

// Whether [from, to) holds a block of a damaged frame.
bool TouchesDamage(const Model& m, int64_t from, int64_t to) {
  for (int32_t frame : m.damaged) {
    const int64_t begin = static_cast<int64_t>(frame) * m.blocksPerFrame;
    const int64_t end = std::min<int64_t>(begin + m.blocksPerFrame, m.total);
    if (from < to && begin < to && end > from) return true;
  }
  return false;
}

std::string Bytes(const Model& m, const std::vector<uint8_t>& v, int64_t block) {
  std::ostringstream o;
  const auto at = static_cast<size_t>(block * m.blockAlign);
  for (size_t i = at; i < at + static_cast<size_t>(m.blockAlign) && i < v.size(); ++i)
    o << static_cast<int>(v[i]) << " ";
  return o.str();
}

// The first block where got differs from the model from `position` on.
int64_t FirstDifference(const Model& m, const uint8_t* got, int64_t position, int32_t blocks) {
  const auto align = static_cast<size_t>(m.blockAlign);
  for (int32_t b = 0; b < blocks; ++b) {
    if (std::memcmp(got + b * align, m.pcm.data() + (position + b) * align, align) != 0) return b;
  }
  return -1;
}

// One read of `want` blocks at `position` of window w through read: the
// count and the PCM against the model. Empty when they agree, else what
// differed.
template <class Read>
std::string CheckRead(const Model& m, const Window& w, int64_t position, int32_t want, Read read,
                      ErrorCode* rc, int32_t* got) {
  std::vector<uint8_t> buffer(
      static_cast<size_t>(std::max(want, 1)) * static_cast<size_t>(m.blockAlign), 0xEE);
  *got = -7;
  *rc = read(buffer.data(), want, got);
  const int64_t expected = std::max<int64_t>(0, std::min<int64_t>(want, w.finish - position));
  if (*got != expected) {
    return std::to_string(*got) + " blocks, expected " + std::to_string(expected);
  }
  const int64_t bad = FirstDifference(m, buffer.data(), position, *got);
  if (bad < 0) return {};
  return "block " + std::to_string(bad) + " of the call (stream block " +
         std::to_string(position + bad) + ") is " + Bytes(m, buffer, bad) + "expected " +
         Bytes(m, m.pcm, position + bad);
}

// One decoder, one window, one script; false after the first difference.
bool RunScript(const Model& m, std::mt19937& rng, std::string* log) {
  const int32_t start = PickEdge(rng, m);
  const int32_t finish = Chance(rng, 0.3) ? -1 : PickEdge(rng, m);
  std::ostringstream script;
  script << "window " << start << ".." << finish << ":";
  OpenStream open(m.bytes, start, finish);
  if (!open.decoder) {
    *log = script.str() + " decoder refused: " + ErrorText(open.error);
    return false;
  }
  BlockDecoder& d = *open.decoder;
  const Window w = Clamp(m, start, finish);
  int64_t position = w.start;
  const int ops = Pick(rng, 1, 14);
  for (int op = 0; op < ops; ++op) {
    if (Chance(rng, 0.25)) {
      const int32_t window = std::max(0, w.finish - w.start);
      int32_t block = 0;
      switch (Pick(rng, 0, 3)) {
        case 0:
          block = Pick(rng, -3, window + 3);
          break;
        case 1:
          block = window + Pick(rng, 0, 5);
          break;
        case 2: {
          const int32_t bpf = std::max(1, m.blocksPerFrame);
          block = Pick(rng, 0, m.total / bpf) * bpf + Pick(rng, -1, 1) - w.start;
          break;
        }
        default:
          block = 0;
      }
      script << " seek " << block;
      const ErrorCode rc = d.Seek(block);
      int64_t target = static_cast<int64_t>(block) + w.start;
      if (target >= w.finish) target = static_cast<int64_t>(w.finish) - 1;
      if (target < w.start) target = w.start;
      position = target;
      // Legacy decoders refuse a seek into a damaged frame, and say so.
      const bool mayFail = m.legacy && TouchesDamage(m, target, target + 1);
      if (rc != ErrorCode::Ok && !(mayFail && rc == ErrorCode::Failed)) {
        *log = script.str() + " -> " + ErrorText(rc);
        return false;
      }
      continue;
    }
    const int32_t want = PickRequest(rng, m);
    script << " get " << want;
    ErrorCode rc = ErrorCode::Ok;
    int32_t got = 0;
    const std::string problem = CheckRead(
        m, w, position, want, [&d](void* b, int32_t n, int32_t* g) { return d.GetData(b, n, g); },
        &rc, &got);
    if (!problem.empty()) {
      *log = script.str() + " -> " + problem;
      return false;
    }
    const ErrorCode wanted =
        TouchesDamage(m, position, position + got) ? ErrorCode::FrameCorrupt : ErrorCode::Ok;
    if (rc != wanted) {
      *log = script.str() + " -> " + ErrorText(rc) + ", expected " + ErrorText(wanted);
      return false;
    }
    for (int32_t frame : d.TakeCorruptFrames()) {
      if (m.damaged.count(frame) == 0) {
        *log = script.str() + " -> frame " + std::to_string(frame) + " named damaged";
        return false;
      }
    }
    position += got;
    if (d.GetInfo(InfoKey::CurrentBlock) != position - w.start) {
      *log = script.str() + " -> current block " +
             std::to_string(d.GetInfo(InfoKey::CurrentBlock)) + ", expected " +
             std::to_string(position - w.start);
      return false;
    }
  }
  return true;
}

// The thread pool over a window, read in calls of random sizes.
bool RunParallel(const Model& m, std::mt19937& rng, std::string* log) {
  const int32_t start = PickEdge(rng, m);
  const int32_t finish = Chance(rng, 0.3) ? -1 : PickEdge(rng, m);
  const int threads = Pick(rng, 1, 5);
  std::ostringstream script;
  script << "parallel, " << threads << " threads, window " << start << ".." << finish << ":";
  ParallelDecoder::Stream stream{m.total, m.blocksPerFrame, m.blockAlign, m.bits};
  const std::vector<uint8_t>& bytes = m.bytes;
  ParallelDecoder parallel(
      [&bytes](int32_t s, int32_t f, ErrorCode* e) -> std::unique_ptr<BlockDecoder> {
        auto io = std::make_unique<MemoryStreamIo>(bytes);
        // The decoder is destroyed before the stream under it.
        struct Owning : BlockDecoder {
          std::unique_ptr<MemoryStreamIo> io;
          std::unique_ptr<BlockDecoder> inner;
          ~Owning() override { inner.reset(); }
          ErrorCode GetData(void* b, int32_t n, int32_t* got) override {
            return inner->GetData(b, n, got);
          }
          ErrorCode Seek(int32_t block) override { return inner->Seek(block); }
          intptr_t GetInfo(InfoKey k, intptr_t a, intptr_t b) override {
            return inner->GetInfo(k, a, b);
          }
          std::vector<int32_t> TakeCorruptFrames() override { return inner->TakeCorruptFrames(); }
          void SetHelperThreads(int count) override { inner->SetHelperThreads(count); }
        };
        auto self = std::make_unique<Owning>();
        self->io = std::move(io);
        auto* source = new ApeSource(e, self->io.get());
        if (*e != ErrorCode::Ok) {
          delete source;
          return nullptr;
        }
        self->inner = CreateBlockDecoder(source, s, f, e);
        if (!self->inner) return nullptr;
        return self;
      },
      stream, threads, start, finish);
  const Window w = Clamp(m, start, finish);
  int64_t position = w.start;
  for (int call = 0; call < 64; ++call) {
    const int32_t want = PickRequest(rng, m);
    script << " get " << want;
    ErrorCode rc = ErrorCode::Ok;
    int32_t got = 0;
    const std::string problem = CheckRead(
        m, w, position, want,
        [&parallel](void* b, int32_t n, int32_t* g) { return parallel.GetData(b, n, g); }, &rc,
        &got);
    if (!problem.empty()) {
      *log = script.str() + " -> " + problem;
      return false;
    }
    // Runs are decoded ahead, so damage is reported by the call that hands
    // out the run: only a report without any damage in the window is wrong.
    if (rc != ErrorCode::Ok &&
        !(rc == ErrorCode::FrameCorrupt && TouchesDamage(m, w.start, w.finish))) {
      *log = script.str() + " -> " + ErrorText(rc);
      return false;
    }
    position += got;
    if (got < want) break;
  }
  std::set<int32_t> named;
  for (int32_t frame : parallel.TakeCorruptFrames()) named.insert(frame);
  for (int32_t frame : named) {
    if (m.damaged.count(frame) == 0) {
      *log = script.str() + " -> frame " + std::to_string(frame) + " named damaged";
      return false;
    }
  }
  return true;
}

uint32_t EnvNumber(const char* name, uint32_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10))
                                    : fallback;
}

// APE_READ_STREAMS and APE_READ_SEED make a larger or a replayed run.
TEST(ReadContract, RandomScriptsAgreeWithTheWholeStreamSliced) {
  const uint32_t streams = EnvNumber("APE_READ_STREAMS", 60);
  const uint32_t base = EnvNumber("APE_READ_SEED", 20261225);
  int failures = 0;
  for (uint32_t i = 0; i < streams && failures < 5; ++i) {
    const uint32_t seed = base + i;
    std::mt19937 rng(seed);
    const Model m = MakeModel(rng);
    // A crash prints nothing of ours: APE_READ_TRACE=1 names each stream first.
    if (std::getenv("APE_READ_TRACE") != nullptr)
      std::fprintf(stderr, "seed %u: %s\n", seed, m.shape.c_str());
    if (m.pcm.empty() && m.total != 0) {
      ADD_FAILURE() << "seed " << seed << ": " << m.shape << " did not decode";
      ++failures;
      continue;
    }
    for (int s = 0; s < 12; ++s) {
      std::string log;
      const bool ok = s < 9 ? RunScript(m, rng, &log) : RunParallel(m, rng, &log);
      if (!ok) {
        ADD_FAILURE() << "seed " << seed << " (" << m.shape << "), script " << s << ": " << log;
        ++failures;
        break;
      }
    }
  }
}

// The split of a two-track sheet over a 16-bit stereo image at level 3000
// (frames of 73728 blocks), track 2 from 0:29.00: the track was read in
// requests of 65536 blocks from inside a frame, and the ring's write position
// wrapped over unread bytes (a copy of negative size, then a crash).
TEST(ReadContract, TrackFromInsideAFrameReadInRequestsOfNearlyAFrame) {
  const enc::PcmFormat format{44100, 16, 2};
  const int32_t start = 29 * 44100;
  const int32_t total = 225 * 44100;
  const auto pcm = MakePcm(format, total, Content::Music, 29);
  const auto bytes = Encode(format, pcm, 3990, 3000);
  OpenStream open(bytes, start, -1);
  ASSERT_NE(open.decoder, nullptr);
  ASSERT_EQ(open.decoder->GetInfo(InfoKey::BlocksPerFrame), 73728);
  const Decoded track = DecodeAll(*open.decoder, {65536});
  EXPECT_EQ(track.worst, ErrorCode::Ok);
  EXPECT_TRUE(track.pcm == std::vector<uint8_t>(pcm.begin() + start * 4, pcm.end()));
}

}  // namespace
}  // namespace ape::test
