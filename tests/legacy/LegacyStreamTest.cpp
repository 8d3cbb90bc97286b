// Whole legacy streams written by the test writer, read back through
// ApeSource and the decoder factory: the round-trip matrix over versions,
// levels, widths and channel counts; frame positioning (reading on, the seek
// tables, after a failed frame); damaged frames delivered as silence;
// windows, seeking and the factory's choices and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "decoder/container/ApeSource.h"
#include "decoder/container/DecoderFactory.h"
#include "decoder/current/CurrentBlockDecoder.h"
#include "decoder/legacy/LegacyBlockDecoder.h"
#include "decoder/legacy/LegacyFrameReader.h"
#include "tests/legacy/LegacyWriter.h"
#include "tests/legacy/Signals.h"
#include "tests/support/MemoryStreamIo.h"
#include "tests/support/StreamWriter.h"

namespace ape {
namespace {

using test::LegacyStream;
using test::LegacyStreamLayout;
using test::MemoryStreamIo;
using test::Values;

struct Signal {
  Values c0, c1;
};

int32_t Amplitude(int32_t bits) { return bits == 8 ? 120 : (bits == 16 ? 30000 : 6000000); }

// Music-like channels; frame `frame` (if given) is made silent or given the
// same values in both channels, as special says.
enum class Special { None, Silent, PseudoStereo };

Signal MakeSignal(size_t n, int32_t bits, uint32_t seed, int32_t bpf = 0, int32_t frame = -1,
                  Special special = Special::None) {
  Signal s;
  s.c0 = test::MusicLike(n, Amplitude(bits), seed);
  const Values other = test::MusicLike(n, Amplitude(bits), seed + 100);
  s.c1.resize(n);
  for (size_t i = 0; i < n; ++i) s.c1[i] = (s.c0[i] * 3 + other[i]) / 4;
  if (frame >= 0 && special != Special::None) {
    const size_t from = static_cast<size_t>(frame) * static_cast<size_t>(bpf);
    for (size_t i = from; i < std::min(n, from + static_cast<size_t>(bpf)); ++i) {
      if (special == Special::Silent) s.c0[i] = 0;
      s.c1[i] = s.c0[i];
    }
  }
  return s;
}

// A source on io (borrowed) made into a decoder by the factory.
std::unique_ptr<BlockDecoder> Open(MemoryStreamIo& io, ErrorCode* error, int32_t start = -1,
                                   int32_t finish = -1) {
  ErrorCode sourceError = ErrorCode::Failed;
  auto* source = new ApeSource(&sourceError, &io);
  EXPECT_EQ(sourceError, ErrorCode::Ok);
  if (sourceError != ErrorCode::Ok) {
    delete source;
    return nullptr;
  }
  return CreateBlockDecoder(source, start, finish, error);
}

struct Output {
  std::vector<uint8_t> pcm;
  std::vector<ErrorCode> results;  // one per GetData call
};

Output ReadAll(BlockDecoder& decoder, int32_t chunk) {
  const auto align = static_cast<int32_t>(decoder.GetInfo(InfoKey::BlockAlign));
  Output out;
  std::vector<uint8_t> buffer(static_cast<size_t>(chunk) * static_cast<size_t>(align));
  for (;;) {
    int32_t got = -1;
    out.results.push_back(decoder.GetData(buffer.data(), chunk, &got));
    if (got <= 0) break;
    out.pcm.insert(out.pcm.end(), buffer.begin(), buffer.begin() + got * align);
  }
  return out;
}

bool AllOk(const std::vector<ErrorCode>& results) {
  return std::all_of(results.begin(), results.end(),
                     [](ErrorCode rc) { return rc == ErrorCode::Ok; });
}

const int32_t kVersions[] = {3300, 3320, 3500, 3600, 3650, 3700, 3750, 3800, 3810, 3820, 3830,
                             3840, 3850, 3860, 3870, 3880, 3885, 3890, 3900, 3910, 3920};

class LegacyRoundTrip : public testing::TestWithParam<int32_t> {};

// Every level at this version, in 16-bit stereo and in one more format that
// rotates through the others; CRC or magnitude-sum checks, the optional
// header fields and the special frame forms vary from case to case.
TEST_P(LegacyRoundTrip, EveryLevelDecodesBitExact) {
  const int32_t version = GetParam();
  const auto versionIndex = static_cast<int>(
      std::find(std::begin(kVersions), std::end(kVersions), version) - std::begin(kVersions));
  const int32_t levels[] = {1000, 2000, 3000, 4000};
  struct Format {
    int32_t channels, bits;
  };
  const Format others[] = {{1, 8}, {2, 8}, {1, 16}, {1, 24}, {2, 24}};
  for (int li = 0; li < 4; ++li) {
    const int32_t level = levels[li];
    int index = 2 * (versionIndex * 4 + li);
    for (const Format& format : {Format{2, 16}, others[(versionIndex + li) % 5]}) {
      ++index;
      LegacyStreamLayout spec;
      spec.version = version;
      spec.level = level;
      spec.channels = format.channels;
      spec.bits = format.bits;
      spec.crc = version >= 3900 || index % 2 == 0;
      spec.peakLevel = index % 3 == 0;
      spec.seekElements = index % 4 == 0;
      spec.storeWavHeader = index % 5 == 0;
      spec.prefixBytes = index % 7 == 0 ? 13 : 0;
      spec.seed = static_cast<uint32_t>(index);
      const int32_t bpf = test::LegacyBlocksPerFrame(version, level);
      // A full frame, a frame with a special form, and a short last frame.
      const size_t blocks = bpf == 9216 ? 2 * 9216 + 1000 : static_cast<size_t>(bpf) + 1500;
      const Special special = index % 4 < 2 ? Special::Silent : Special::PseudoStereo;
      const Signal sig =
          MakeSignal(blocks, format.bits, static_cast<uint32_t>(index), bpf, 1, special);
      SCOPED_TRACE(testing::Message()
                   << "level " << level << " channels " << format.channels << " bits "
                   << format.bits << " crc " << spec.crc
                   << (special == Special::Silent ? " silent" : " pseudo-stereo"));
      const LegacyStream s = test::WriteLegacyStream(spec, sig.c0, sig.c1);
      ASSERT_FALSE(HasFailure());
      MemoryStreamIo io(s.bytes);
      ErrorCode error = ErrorCode::Failed;
      auto decoder = Open(io, &error);
      ASSERT_EQ(error, ErrorCode::Ok);
      ASSERT_NE(decoder, nullptr);
      ASSERT_NE(dynamic_cast<LegacyBlockDecoder*>(decoder.get()), nullptr);
      const Output out = ReadAll(*decoder, 5000);
      EXPECT_TRUE(AllOk(out.results));
      ASSERT_EQ(out.pcm.size(), s.pcm.size());
      ASSERT_TRUE(out.pcm == s.pcm);
      EXPECT_TRUE(decoder->TakeCorruptFrames().empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, LegacyRoundTrip, testing::ValuesIn(kVersions));

TEST(LegacyStream, ShortLastFramesAroundEachMinimum) {
  struct Case {
    int32_t version, level, channels, finalBlocks;
  };
  const Case cases[] = {
      {3300, 1000, 2, 31},  {3300, 1000, 2, 32},  {3320, 1000, 2, 2},  {3320, 1000, 2, 3},
      {3310, 2000, 2, 31},  {3320, 2000, 2, 7},   {3800, 2000, 2, 8},  {3300, 3000, 2, 31},
      {3500, 3000, 2, 7},   {3600, 3000, 2, 15},  {3700, 3000, 2, 19}, {3800, 3000, 2, 20},
      {3300, 4000, 2, 64},  {3500, 4000, 2, 31},  {3650, 4000, 2, 65}, {3810, 4000, 1, 133},
      {3830, 4000, 1, 261}, {3830, 4000, 1, 262}, {3850, 3000, 2, 1},  {3910, 2000, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "version " << c.version << " level " << c.level << " final " << c.finalBlocks);
    LegacyStreamLayout spec;
    spec.version = c.version;
    spec.level = c.level;
    spec.channels = c.channels;
    const int32_t bpf = test::LegacyBlocksPerFrame(c.version, c.level);
    const Signal sig = MakeSignal(static_cast<size_t>(bpf + c.finalBlocks), 16, 21);
    const LegacyStream s = test::WriteLegacyStream(spec, sig.c0, sig.c1);
    MemoryStreamIo io(s.bytes);
    ErrorCode error = ErrorCode::Failed;
    auto decoder = Open(io, &error);
    ASSERT_NE(decoder, nullptr);
    const Output out = ReadAll(*decoder, 4096);
    EXPECT_TRUE(AllOk(out.results));
    EXPECT_TRUE(out.pcm == s.pcm);
  }
}

// A stream of several small frames for positioning tests.
struct Fixture {
  LegacyStreamLayout spec;
  LegacyStream stream;
  Signal signal;
};

Fixture MakeFixture(int32_t version, int32_t frames, int32_t channels = 1, int32_t bits = 16,
                    int32_t level = 2000, size_t extra = 500) {
  Fixture f;
  f.spec.version = version;
  f.spec.level = level;
  f.spec.channels = channels;
  f.spec.bits = bits;
  f.spec.crc = true;
  const int32_t bpf = test::LegacyBlocksPerFrame(version, level);
  f.signal = MakeSignal(static_cast<size_t>(bpf) * static_cast<size_t>(frames - 1) + extra, bits,
                        static_cast<uint32_t>(version));
  f.stream = test::WriteLegacyStream(f.spec, f.signal.c0, f.signal.c1);
  return f;
}

size_t SeekTableOffset(const LegacyStreamLayout& spec) {
  return spec.prefixBytes + 32 + (spec.peakLevel ? 4 : 0) + (spec.seekElements ? 4 : 0) +
         (spec.storeWavHeader ? 44 : 0);
}

void Patch32(std::vector<uint8_t>& bytes, size_t at, uint32_t v) {
  for (int b = 0; b < 4; ++b)
    bytes[at + static_cast<size_t>(b)] = static_cast<uint8_t>(v >> (8 * b));
}

uint32_t Read32(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t v = 0;
  for (int b = 3; b >= 0; --b) v = (v << 8) | bytes[at + static_cast<size_t>(b)];
  return v;
}

// The stored bytes of one frame's body (for damaging it on purpose).
size_t FrameByte(const Fixture& f, int32_t frame, size_t into) {
  return f.stream.firstFrameOffset +
         static_cast<size_t>(f.stream.frameBits[static_cast<size_t>(frame)] / 8) + into;
}

TEST(LegacyStream, FramesReadOnOrRepositionFromTheSeekTables) {
  for (int32_t version : {3800, 3850, 3910}) {
    SCOPED_TRACE(testing::Message() << "version " << version);
    const int32_t frames = version >= 3900 ? 6 : 11;
    Fixture f = MakeFixture(version, frames);
    const int32_t bpf = f.stream.blocksPerFrame;
    const int32_t align = f.stream.blockAlign;
    const auto [a, b, c, d] =
        version >= 3900 ? std::array<int32_t, 4>{0, 1, 2, 4} : std::array<int32_t, 4>{5, 6, 7, 9};
    auto expect = [&](int32_t frame) {
      return std::vector<uint8_t>(
          f.stream.pcm.begin() + static_cast<std::ptrdiff_t>(frame) * bpf * align,
          f.stream.pcm.begin() + static_cast<std::ptrdiff_t>(frame + 1) * bpf * align);
    };
    std::vector<uint8_t> out(static_cast<size_t>(bpf * align));
    auto decode = [&](LegacyFrameReader& reader, int32_t frame) {
      std::fill(out.begin(), out.end(), 0xEE);
      return reader.DecodeFrame(out.data(), frame);
    };

    // Table entries for b and c that point into the middle of frame a: read
    // on or sought, b and c come from them and fail, so that a frame comes
    // out the same however it is reached; d is found again by its own.
    std::vector<uint8_t> misled = f.stream.bytes;
    const size_t table = SeekTableOffset(f.spec);
    const uint32_t inside = Read32(misled, table + 4 * static_cast<size_t>(a)) + 8;
    Patch32(misled, table + 4 * static_cast<size_t>(b), inside);
    Patch32(misled, table + 4 * static_cast<size_t>(c), inside);
    {
      MemoryStreamIo io(misled);
      ErrorCode rc = ErrorCode::Failed;
      ApeSource source(&rc, &io);
      ASSERT_EQ(rc, ErrorCode::Ok);
      LegacyFrameReader reader;
      ASSERT_EQ(reader.Initialize(&source), ErrorCode::Ok);
      for (int32_t frame : {a, d}) {
        ASSERT_EQ(decode(reader, frame), bpf) << "frame " << frame;
        EXPECT_TRUE(out == expect(frame)) << "frame " << frame;
      }
      for (int32_t frame : {a, b, c}) {
        SCOPED_TRACE(testing::Message() << "frame " << frame);
        EXPECT_EQ(decode(reader, frame), frame == a ? bpf : -1);
        EXPECT_EQ(reader.LastFrame(), frame == a ? a : -1);
      }
      ASSERT_EQ(decode(reader, d), bpf);
      EXPECT_TRUE(out == expect(d));
    }
    // A damaged frame b: frame c is then positioned from its own entry.
    std::vector<uint8_t> damaged = f.stream.bytes;
    for (size_t i = 20; i < 40; ++i) damaged[FrameByte(f, b, i)] ^= 0x5A;
    {
      MemoryStreamIo io(damaged);
      ErrorCode rc = ErrorCode::Failed;
      ApeSource source(&rc, &io);
      ASSERT_EQ(rc, ErrorCode::Ok);
      LegacyFrameReader reader;
      ASSERT_EQ(reader.Initialize(&source), ErrorCode::Ok);
      EXPECT_EQ(decode(reader, a), bpf);
      EXPECT_EQ(decode(reader, b), -1);
      EXPECT_EQ(reader.LastFrame(), -1);
      EXPECT_EQ(decode(reader, c), bpf);
      EXPECT_TRUE(out == expect(c));
      // After d, the failed b: the frame after d comes from its own entry,
      // not from where b's reading stopped.
      EXPECT_EQ(decode(reader, d), bpf);
      EXPECT_EQ(decode(reader, b), -1);
      // The last frame has the final block count; past it nothing is written.
      EXPECT_EQ(decode(reader, frames - 1), 500);
      EXPECT_EQ(decode(reader, frames), 0);
      EXPECT_EQ(out[0], 0xEE);
      EXPECT_EQ(reader.DecodeFrame(out.data(), -1), -1);
    }
  }
  EXPECT_EQ(LegacyFrameReader().Initialize(nullptr), ErrorCode::LegacySetupFailed);
}

TEST(LegacyStream, SpecialCodesByVersion) {
  // 0x1 or 0x2 alone changes nothing in stereo; 0x4 zeroes Y even when the
  // channels differ; 3 makes the frame silent; mono honours 0x1.
  struct Case {
    int32_t version, channels;
    int64_t special;
  };
  const Case cases[] = {{3830, 2, 1}, {3890, 2, 2}, {3910, 2, 4}, {3850, 2, 3},
                        {3920, 2, 3}, {3860, 1, 1}, {3900, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "version " << c.version << " special " << c.special);
    LegacyStreamLayout spec;
    spec.version = c.version;
    spec.channels = c.channels;
    spec.forcedSpecial = {c.special, 0};
    const int32_t bpf = test::LegacyBlocksPerFrame(c.version, spec.level);
    const Signal sig = MakeSignal(static_cast<size_t>(bpf) + 300, 16, 77);
    const LegacyStream s = test::WriteLegacyStream(spec, sig.c0, sig.c1);
    MemoryStreamIo io(s.bytes);
    ErrorCode error = ErrorCode::Failed;
    auto decoder = Open(io, &error);
    ASSERT_NE(decoder, nullptr);
    const Output out = ReadAll(*decoder, 4096);
    EXPECT_TRUE(AllOk(out.results));
    EXPECT_TRUE(out.pcm == s.pcm);
    // The writer's expectation follows the code; check its effect directly too.
    const bool silent = (c.channels == 2 && c.special == 3) || (c.channels == 1 && c.special == 1);
    const bool firstFrameZero = std::all_of(s.pcm.begin(), s.pcm.begin() + bpf * s.blockAlign,
                                            [](uint8_t v) { return v == 0; });
    EXPECT_EQ(firstFrameZero, silent);
  }
}

TEST(LegacyStream, ChecksWithoutCrc) {
  {
    // A zero check word stands for a silent frame and passes; other frames
    // pass on their magnitude sum.
    Fixture f;
    f.spec.version = 3840;
    f.spec.crc = false;
    Signal sig = MakeSignal(9216 * 2 + 10, 16, 5, 9216, 0, Special::Silent);
    const LegacyStream s = test::WriteLegacyStream(f.spec, sig.c0, sig.c1);
    MemoryStreamIo io(s.bytes);
    ErrorCode error = ErrorCode::Failed;
    auto decoder = Open(io, &error);
    ASSERT_NE(decoder, nullptr);
    const Output out = ReadAll(*decoder, 4096);
    EXPECT_TRUE(AllOk(out.results));
    EXPECT_TRUE(out.pcm == s.pcm);
  }
  {
    // 3900..3929 without the CRC flag: the check word reads as 0, so every
    // frame decodes as silence and passes, whatever the frame bytes hold.
    LegacyStreamLayout spec;
    spec.version = 3910;
    spec.crc = false;
    spec.bits = 8;
    const Signal sig = MakeSignal(73728 + 20, 8, 6);
    LegacyStream s = test::WriteLegacyStream(spec, sig.c0, sig.c1);
    s.bytes.insert(s.bytes.end(), 3000, 0xC3);
    MemoryStreamIo io(s.bytes);
    ErrorCode error = ErrorCode::Failed;
    auto decoder = Open(io, &error);
    ASSERT_NE(decoder, nullptr);
    const Output out = ReadAll(*decoder, 4096);
    EXPECT_TRUE(AllOk(out.results));
    ASSERT_EQ(out.pcm.size(), static_cast<size_t>(73728 + 20) * 2);
    EXPECT_TRUE(std::all_of(out.pcm.begin(), out.pcm.end(), [](uint8_t v) { return v == 128; }));
  }
}

TEST(LegacyStream, DamagedFramesBecomeSilenceAndPlaybackGoesOn) {
  for (int32_t bits : {8, 16}) {
    SCOPED_TRACE(testing::Message() << "bits " << bits);
    Fixture f = MakeFixture(3860, 3, 2, bits);
    const int32_t bpf = f.stream.blocksPerFrame;
    const int32_t align = f.stream.blockAlign;
    const uint8_t silence = bits == 8 ? 127 : 0;
    std::vector<uint8_t> expected = f.stream.pcm;
    std::fill(expected.begin() + bpf * align, expected.begin() + 2 * bpf * align, silence);
    std::vector<uint8_t> bytes = f.stream.bytes;
    for (size_t i = 100; i < 120; ++i) bytes[FrameByte(f, 1, i)] ^= 0xFF;
    {
      MemoryStreamIo io(bytes);
      ErrorCode error = ErrorCode::Failed;
      auto decoder = Open(io, &error);
      ASSERT_NE(decoder, nullptr);
      const Output out = ReadAll(*decoder, 4096);
      EXPECT_TRUE(out.pcm == expected);
      // Frame 1 is decoded during the third call (blocks 8192..12287); the
      // next calls hand out its remaining silence from the buffer, and say so too.
      ASSERT_GE(out.results.size(), 5u);
      for (size_t i = 0; i < out.results.size(); ++i) {
        const auto from = static_cast<int32_t>(i) * 4096;
        const bool meets = from < 2 * bpf && from + 4096 > bpf;
        EXPECT_EQ(out.results[i], meets ? ErrorCode::FrameCorrupt : ErrorCode::Ok) << "call " << i;
      }
      EXPECT_EQ(decoder->TakeCorruptFrames(), (std::vector<int32_t>{1}));
      EXPECT_TRUE(decoder->TakeCorruptFrames().empty());
    }
    {
      // A seek into the damaged frame fails but still positions there.
      MemoryStreamIo io(bytes);
      ErrorCode error = ErrorCode::Failed;
      auto decoder = Open(io, &error);
      ASSERT_NE(decoder, nullptr);
      EXPECT_EQ(decoder->Seek(bpf + 100), ErrorCode::Failed);
      EXPECT_EQ(decoder->GetInfo(InfoKey::CurrentBlock), bpf + 100);
      EXPECT_EQ(decoder->Seek(bpf - 1), ErrorCode::Ok);
      const Output out = ReadAll(*decoder, 3000);
      EXPECT_TRUE(std::equal(out.pcm.begin(), out.pcm.end(), expected.begin() + (bpf - 1) * align,
                             expected.end()));
    }
  }
  {
    // A damaged first frame: the first GetData still delivers (silence) and
    // reports it, instead of failing the initial positioning.
    Fixture f = MakeFixture(3810, 2);
    std::vector<uint8_t> bytes = f.stream.bytes;
    for (size_t i = 30; i < 60; ++i) bytes[FrameByte(f, 0, i)] ^= 0x33;
    MemoryStreamIo io(bytes);
    ErrorCode error = ErrorCode::Failed;
    auto decoder = Open(io, &error);
    ASSERT_NE(decoder, nullptr);
    std::vector<uint8_t> buffer(4096 * 2);
    int32_t got = 0;
    EXPECT_EQ(decoder->GetData(buffer.data(), 4096, &got), ErrorCode::FrameCorrupt);
    EXPECT_EQ(got, 4096);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t v) { return v == 0; }));
    EXPECT_EQ(decoder->GetData(buffer.data(), 4096, &got), ErrorCode::FrameCorrupt);
    EXPECT_EQ(decoder->GetData(buffer.data(), 4096, &got), ErrorCode::FrameCorrupt);
    EXPECT_EQ(decoder->GetData(buffer.data(), 4096, &got), ErrorCode::Ok);  // frame 1 from 12288
  }
}

TEST(LegacyStream, WindowsAndSeeks) {
  Fixture f = MakeFixture(3870, 3, 2, 16, 3000, 2000);
  const int32_t total = f.stream.totalBlocks;
  const int32_t align = f.stream.blockAlign;
  auto slice = [&](int32_t from, int32_t to) {
    return std::vector<uint8_t>(f.stream.pcm.begin() + from * align,
                                f.stream.pcm.begin() + to * align);
  };
  struct Window {
    int32_t start, finish, expectFrom, expectTo;
  };
  const Window windows[] = {
      {-1, -1, 0, total},         {0, total, 0, total}, {5000, 14000, 5000, 14000},
      {9216, 18432, 9216, 18432}, {100, 50, 0, 0},      {-7, 60000, 0, total},
      {total, total, 0, 0}};
  for (const Window& w : windows) {
    SCOPED_TRACE(testing::Message() << "window " << w.start << ".." << w.finish);
    MemoryStreamIo io(f.stream.bytes);
    ErrorCode error = ErrorCode::Failed;
    auto decoder = Open(io, &error, w.start, w.finish);
    ASSERT_NE(decoder, nullptr);
    const Output out = ReadAll(*decoder, 4000);
    EXPECT_TRUE(out.pcm == slice(w.expectFrom, w.expectTo));
    const int32_t start = w.start < 0 ? 0 : std::min(w.start, total);
    const int32_t finish = w.finish < 0 ? total : std::min(w.finish, total);
    EXPECT_EQ(decoder->GetInfo(InfoKey::DecodeTotalBlocks), std::max(finish, start) - start);
  }
  MemoryStreamIo io(f.stream.bytes);
  ErrorCode error = ErrorCode::Failed;
  auto decoder = Open(io, &error, 5000, 20000);
  ASSERT_NE(decoder, nullptr);
  std::vector<uint8_t> buffer(4096 * 4);
  int32_t got = 0;
  for (int32_t target : {0, 1234, 4215, 4216, 14999, 15000, 999999}) {
    SCOPED_TRACE(testing::Message() << "seek " << target);
    ASSERT_EQ(decoder->Seek(target), ErrorCode::Ok);
    const int32_t landed = std::min(target, 14999);
    EXPECT_EQ(decoder->GetInfo(InfoKey::CurrentBlock), landed);
    ASSERT_EQ(decoder->GetData(buffer.data(), 4096, &got), ErrorCode::Ok);
    EXPECT_EQ(got, std::min(4096, 15000 - landed));
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + got * align,
                           f.stream.pcm.begin() + (5000 + landed) * align));
  }
  EXPECT_EQ(decoder->GetInfo(InfoKey::CurrentMs),
            static_cast<intptr_t>((5000.0 + 14999 + 1) * 1000 / 44100));
  // A window answers its own WAV header.
  std::vector<uint8_t> header(44);
  EXPECT_EQ(decoder->GetInfo(InfoKey::WavHeaderData, reinterpret_cast<intptr_t>(header.data()), 43),
            -1);
  EXPECT_EQ(decoder->GetInfo(InfoKey::WavHeaderData, reinterpret_cast<intptr_t>(header.data()), 44),
            0);
  EXPECT_EQ(Read32(header, 40), 15000u * 4u);
  EXPECT_EQ(decoder->GetInfo(InfoKey::WavTerminatingBytes), 0);
}

// A seek into the frame whole in the buffer, decoded by a seek or by reading
// on, hands out its blocks again without reading the stream; a damaged frame
// is decoded, and reported, on every seek into it.
TEST(LegacyStream, SeeksIntoTheBufferedFrameReadNothing) {
  Fixture f = MakeFixture(3860, 3, 2);
  const int32_t bpf = f.stream.blocksPerFrame;
  const int32_t align = f.stream.blockAlign;
  std::vector<uint8_t> bytes = f.stream.bytes;
  for (size_t i = 100; i < 120; ++i) bytes[FrameByte(f, 2, i)] ^= 0xFF;
  MemoryStreamIo io(bytes);
  ErrorCode error = ErrorCode::Failed;
  auto decoder = Open(io, &error);
  ASSERT_NE(decoder, nullptr);
  std::vector<uint8_t> buffer(1000 * static_cast<size_t>(align));
  auto readAt = [&](int32_t block) {
    SCOPED_TRACE(testing::Message() << "block " << block);
    int32_t got = 0;
    ASSERT_EQ(decoder->GetData(buffer.data(), 1000, &got), ErrorCode::Ok);
    ASSERT_EQ(got, 1000);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), f.stream.pcm.begin() + block * align));
  };
  for (const bool bySeek : {true, false}) {
    SCOPED_TRACE(bySeek ? "frame 1 sought" : "frame 1 read on");
    // Frame 1 comes into the buffer by a seek into it, or by reading on
    // from the end of frame 0.
    const int32_t from = bySeek ? bpf + 10 : bpf - 500;
    ASSERT_EQ(decoder->Seek(from), ErrorCode::Ok);
    readAt(from);
    const int64_t reads = io.ReadCalls();
    for (const int32_t target : {bpf + 5000, bpf, 2 * bpf - 1000, bpf + 1}) {
      ASSERT_EQ(decoder->Seek(target), ErrorCode::Ok);
      EXPECT_EQ(decoder->GetInfo(InfoKey::CurrentBlock), target);
      readAt(target);
    }
    EXPECT_EQ(io.ReadCalls(), reads);
    ASSERT_EQ(decoder->Seek(0), ErrorCode::Ok);  // frame 0 replaces it
    readAt(0);
  }
  for (int i = 0; i < 2; ++i) {
    const int64_t reads = io.ReadCalls();
    EXPECT_EQ(decoder->Seek(2 * bpf + 10), ErrorCode::Failed);
    EXPECT_GT(io.ReadCalls(), reads);
    EXPECT_EQ(decoder->TakeCorruptFrames(), (std::vector<int32_t>{2}));
  }
  EXPECT_TRUE(decoder->TakeCorruptFrames().empty());
}

TEST(LegacyStream, FactoryChoosesAndRefuses) {
  Fixture f = MakeFixture(3890, 2);
  auto patched = [&](size_t offset, uint32_t value, int width) {
    std::vector<uint8_t> bytes = f.stream.bytes;
    for (int b = 0; b < width; ++b)
      bytes[offset + static_cast<size_t>(b)] = static_cast<uint8_t>(value >> (8 * b));
    return bytes;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    ErrorCode expected;
  };
  const Case cases[] = {
      {"3890 is decoded", f.stream.bytes, ErrorCode::Ok},
      {"3895: no reader decodes its arrays", patched(4, 3895, 2), ErrorCode::UnsupportedFormat},
      {"3925: neither front end", patched(4, 3925, 2), ErrorCode::Failed},
      {"level 5000", patched(6, 5000, 2), ErrorCode::UnsupportedLevel},
      {"level 1500", patched(6, 1500, 2), ErrorCode::UnsupportedLevel},
      {"three channels", patched(10, 3, 2), ErrorCode::UnsupportedFormat},
      {"no channels", patched(10, 0, 2), ErrorCode::UnsupportedFormat},
      {"sample rate 0", patched(12, 0, 4), ErrorCode::UnsupportedFormat},
      {"final frame longer than a frame", patched(28, 9217, 4), ErrorCode::UnsupportedFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = c.bytes;
    MemoryStreamIo io(bytes);
    ErrorCode error = ErrorCode::InvalidInput;
    auto decoder = Open(io, &error);
    EXPECT_EQ(error, c.expected);
    EXPECT_EQ(decoder != nullptr, c.expected == ErrorCode::Ok);
  }
  {
    // 3900 goes to the legacy decoder, 3990 to the current one.
    LegacyStreamLayout spec;
    spec.version = 3900;
    const Signal sig = MakeSignal(1000, 16, 9);
    const LegacyStream s = test::WriteLegacyStream(spec, sig.c0, sig.c1);
    MemoryStreamIo io(s.bytes);
    ErrorCode error = ErrorCode::Failed;
    auto decoder = Open(io, &error);
    EXPECT_NE(dynamic_cast<LegacyBlockDecoder*>(decoder.get()), nullptr);
  }
  {
    test::ByteWriter w;
    test::CurrentHeaderLayout spec;
    spec.totalFrames = 1;
    spec.finalFrameBlocks = 1000;
    spec.seekTable = {0};
    spec.formatFlags = 0x20;
    test::WriteCurrentHeader(w, spec);
    w.Zeros(256);
    MemoryStreamIo io(w.Take());
    ErrorCode error = ErrorCode::Failed;
    auto decoder = Open(io, &error);
    EXPECT_EQ(error, ErrorCode::Ok);
    EXPECT_NE(dynamic_cast<CurrentBlockDecoder*>(decoder.get()), nullptr);
  }
  ErrorCode error = ErrorCode::Failed;
  EXPECT_EQ(CreateBlockDecoder(nullptr, 0, 0, &error), nullptr);
  EXPECT_EQ(error, ErrorCode::Ok);
  // The frame reader reports why its core could not be built.
  for (const auto& [bytes, expected] :
       {std::pair{patched(6, 5000, 2), ErrorCode::UnsupportedLevel},
        std::pair{patched(4, 3950, 2), ErrorCode::UnsupportedFormat}}) {
    MemoryStreamIo io(bytes);
    ErrorCode rc = ErrorCode::Failed;
    ApeSource source(&rc, &io);
    ASSERT_EQ(rc, ErrorCode::Ok);
    LegacyFrameReader reader;
    EXPECT_EQ(reader.Initialize(&source), expected);
    EXPECT_FALSE(reader.Initialized());
  }
}

}  // namespace
}  // namespace ape
