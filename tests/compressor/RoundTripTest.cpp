// Every stream our encoder writes must decode bit for bit through our
// decoder: the whole matrix of versions, levels, widths and channel counts,
// the signals that take the unusual paths (silent and pseudo-stereo frames,
// full-scale squares, white noise), frame joins with and without the 16-bit
// back-up, a last frame of one block, seeks into every frame, and the
// streaming path with the length unknown.
#include <gtest/gtest.h>

#include <algorithm>

#include "compressor/core/ApeEncoder.h"
#include "decoder/container/CpuFeatures.h"
#include "decoder/container/SourceFacts.h"
#include "decoder/container/ThreadCache.h"
#include "tests/compressor/EncoderTestSupport.h"

namespace ape::enc::test {
namespace {

struct Shape {
  int32_t version;
  int32_t level;
  int32_t bits;
  int32_t channels;
};

std::string Name(const Shape& s) {
  return "v" + std::to_string(s.version) + "_l" + std::to_string(s.level) + "_b" +
         std::to_string(s.bits) + "_c" + std::to_string(s.channels);
}

std::vector<uint8_t> Encode(const PcmFormat& format, const std::vector<uint8_t>& pcm,
                            const EncodeOptions& options) {
  std::vector<uint8_t> stream;
  const ErrorCode rc = EncodeToMemory(format, pcm.data(), pcm.size(), options, &stream);
  EXPECT_EQ(rc, ErrorCode::Ok);
  return stream;
}

void ExpectExact(const std::vector<uint8_t>& stream, const std::vector<uint8_t>& pcm) {
  const Decoded d = DecodeAll(stream);
  ASSERT_EQ(d.openError, ErrorCode::Ok);
  EXPECT_EQ(d.dataError, ErrorCode::Ok);
  ASSERT_EQ(d.pcm.size(), pcm.size());
  const auto mismatch = std::mismatch(d.pcm.begin(), d.pcm.end(), pcm.begin());
  EXPECT_TRUE(mismatch.first == d.pcm.end())
      << "first wrong byte at " << (mismatch.first - d.pcm.begin());
}

// Frame 0's special codes as stored (0 when the frame has none).
uint32_t FirstFrameCodes(const std::vector<uint8_t>& stream) {
  const Decoded d = DecodeAll(stream);
  if (d.facts.seekByteTable.empty()) return 0xFFFFFFFF;
  const size_t first = d.facts.seekByteTable[0];
  // The first frame starts a 4-byte group, so its words read as little-endian.
  return (Le32(stream, first) & 0x80000000u) != 0 ? Le32(stream, first + 4) : 0;
}

// ---------------------------------------------------------------- matrix

std::vector<Shape> Matrix() {
  std::vector<Shape> out;
  for (int32_t version : {3930, 3945, 3950, 3960, 3980, 3990}) {
    for (int32_t level = 1000; level <= 5000; level += 1000) {
      if (level == 5000 && version < 3950) continue;
      for (int32_t bits : {8, 16, 24}) {
        for (int32_t channels : {1, 2}) out.push_back({version, level, bits, channels});
      }
    }
  }
  return out;
}

class RoundTrip : public ::testing::TestWithParam<Shape> {};

// Several frames where the layout stores the frame size (the current one);
// the older layouts fix it, so there the stream is one partial frame (the
// frame joins of those versions are covered below).
TEST_P(RoundTrip, MixedSignalDecodesExactly) {
  const Shape s = GetParam();
  const PcmFormat format{44100, s.bits, s.channels};
  EncodeOptions options;
  options.version = s.version;
  options.level = s.level;
  if (s.version >= 3980) options.blocksPerFrame = 1024;
  const int32_t blocks = 6001;
  const std::vector<uint8_t> pcm = MakePcm(format, blocks, Signal::Mixed, 7);
  const std::vector<uint8_t> stream = Encode(format, pcm, options);
  ExpectExact(stream, pcm);
  const Decoded d = DecodeAll(stream);
  EXPECT_EQ(d.facts.fileVersion, static_cast<uint32_t>(s.version));
  EXPECT_EQ(d.facts.compressionLevel, static_cast<uint32_t>(s.level));
  EXPECT_EQ(d.facts.totalBlocks, blocks);
}

INSTANTIATE_TEST_SUITE_P(Matrix, RoundTrip, ::testing::ValuesIn(Matrix()),
                         [](const auto& p) { return Name(p.param); });

// ---------------------------------------------------------------- signals

struct SignalCase {
  Signal signal;
  int32_t channels;
  uint32_t expectedCodes;  // special codes of frame 0
};

class SignalRoundTrip : public ::testing::TestWithParam<std::tuple<SignalCase, int32_t, int32_t>> {
};

TEST_P(SignalRoundTrip, DecodesExactlyWithTheExpectedFrameFlags) {
  const auto [c, version, bits] = GetParam();
  const PcmFormat format{48000, bits, c.channels};
  EncodeOptions options;
  options.version = version;
  options.level = version >= 3950 ? 5000 : 4000;
  if (version >= 3980) options.blocksPerFrame = 1500;
  const std::vector<uint8_t> pcm = MakePcm(format, 4000, c.signal, 3);
  const std::vector<uint8_t> stream = Encode(format, pcm, options);
  ExpectExact(stream, pcm);
  EXPECT_EQ(FirstFrameCodes(stream), c.expectedCodes);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, SignalRoundTrip,
    ::testing::Combine(
        ::testing::Values(SignalCase{Signal::Silence, 2, 0x3}, SignalCase{Signal::Silence, 1, 0x1},
                          SignalCase{Signal::SameChannels, 2, 0x6},
                          SignalCase{Signal::Square, 2, 0}, SignalCase{Signal::Square, 1, 0},
                          SignalCase{Signal::Noise, 2, 0}, SignalCase{Signal::Extremes, 2, 0},
                          SignalCase{Signal::Extremes, 1, 0}),
        ::testing::Values(3930, 3950, 3990), ::testing::Values(8, 16, 24)),
    [](const auto& p) {
      const SignalCase& c = std::get<0>(p.param);
      return SignalName(c.signal) + "_c" + std::to_string(c.channels) + "_v" +
             std::to_string(std::get<1>(p.param)) + "_b" + std::to_string(std::get<2>(p.param));
    });

TEST(RoundTripFlags, SilentFirstChannelAloneIsCodedInFull) {
  // X = c0 + trunc((c1 - c0) / 2) is zero for c0 = -1, c1 = 2 (and for
  // silence); the flag is informative and the frame is still decoded.
  const PcmFormat format{44100, 16, 2};
  std::vector<uint8_t> pcm;
  for (int i = 0; i < 2000; ++i) {
    const int16_t c0 = (i & 1) != 0 ? -1 : 0, c1 = (i & 1) != 0 ? 2 : 0;
    for (int16_t v : {c0, c1}) {
      pcm.push_back(static_cast<uint8_t>(v));
      pcm.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
    }
  }
  EncodeOptions options;
  const std::vector<uint8_t> stream = Encode(format, pcm, options);
  ExpectExact(stream, pcm);
  EXPECT_EQ(FirstFrameCodes(stream), 0x1u);
}

// ---------------------------------------------------------------- frames

// The older layouts fix the frame size (73728 blocks to 3949, 294912 from
// 3950) and, up to 3950, the reader steps back 16 bits at every frame end:
// the frame joins must land exactly, read on in sequence and by seek table.
TEST(RoundTripFrames, OlderLayoutsJoinFramesAndSeek) {
  struct Case {
    int32_t version;
    int32_t blocksPerFrame;
  };
  for (const Case c : {Case{3930, 73728}, Case{3950, 294912}, Case{3970, 294912}}) {
    SCOPED_TRACE(c.version);
    const PcmFormat format{22050, 8, 1};
    EncodeOptions options;
    options.version = c.version;
    options.level = 1000;
    const int32_t blocks = 2 * c.blocksPerFrame + 1;
    const std::vector<uint8_t> pcm = MakePcm(format, blocks, Signal::Mixed, 11);
    const std::vector<uint8_t> stream = Encode(format, pcm, options);
    ExpectExact(stream, pcm);
    const Decoded d = DecodeAll(stream);
    EXPECT_EQ(d.facts.totalFrames, 3);
    EXPECT_EQ(d.facts.blocksPerFrame, static_cast<uint32_t>(c.blocksPerFrame));
    EXPECT_EQ(d.facts.finalFrameBlocks, 1u);
    EXPECT_EQ(FirstBadSeek(stream, pcm, {c.blocksPerFrame, 2 * c.blocksPerFrame, 5}, 300), -1);
  }
}

// Many short frames: each frame starts where the previous one ended, at any
// offset within a 4-byte group; a seek to any frame must find it.
TEST(RoundTripFrames, SeeksIntoEveryFrame) {
  for (int32_t version : {3980, 3990}) {
    SCOPED_TRACE(version);
    const PcmFormat format{44100, 16, 2};
    EncodeOptions options;
    options.version = version;
    options.level = 3000;
    options.blocksPerFrame = 97;
    const int32_t blocks = 97 * 40 + 13;
    const std::vector<uint8_t> pcm = MakePcm(format, blocks, Signal::Mixed, 5);
    const std::vector<uint8_t> stream = Encode(format, pcm, options);
    ExpectExact(stream, pcm);
    std::vector<int32_t> targets;
    for (int32_t f = 40; f >= 0; --f) targets.push_back(f * 97 + (f % 3) * 5);
    EXPECT_EQ(FirstBadSeek(stream, pcm, targets, 120), -1);
    // Frame starts fall on every offset within a group.
    const Decoded d = DecodeAll(stream);
    int seen = 0;
    for (uint32_t start : d.facts.seekByteTable)
      seen |= 1 << ((start - d.facts.seekByteTable[0]) % 4);
    EXPECT_EQ(seen, 0xF);
  }
}

TEST(RoundTripFrames, LastFrameOfOneBlockOrExactlyFull) {
  const PcmFormat format{44100, 24, 2};
  for (int32_t blocks : {1, 256, 257, 3 * 256, 3 * 256 + 1}) {
    SCOPED_TRACE(blocks);
    EncodeOptions options;
    options.level = 4000;
    options.blocksPerFrame = 256;
    const std::vector<uint8_t> pcm = MakePcm(format, blocks, Signal::Noise, 9);
    const std::vector<uint8_t> stream = Encode(format, pcm, options);
    ExpectExact(stream, pcm);
    const Decoded d = DecodeAll(stream);
    EXPECT_EQ(d.facts.totalFrames, (blocks + 255) / 256);
    EXPECT_EQ(d.facts.finalFrameBlocks,
              static_cast<uint32_t>(blocks % 256 == 0 ? 256 : blocks % 256));
  }
}

// Frames of one, two and three blocks: the frame ending dominates them.
TEST(RoundTripFrames, TinyFrames) {
  const PcmFormat format{8000, 16, 2};
  const std::vector<uint8_t> pcm = MakePcm(format, 200, Signal::Mixed, 12);
  for (int32_t version : {3980, 3990}) {
    for (int32_t blocksPerFrame : {1, 2, 3}) {
      SCOPED_TRACE(version * 10 + blocksPerFrame);
      EncodeOptions options;
      options.version = version;
      options.level = 2000;
      options.blocksPerFrame = blocksPerFrame;
      ExpectExact(Encode(format, pcm, options), pcm);
    }
  }
}

TEST(RoundTripFrames, EmptyInputGivesAStreamWithoutFrames) {
  const PcmFormat format{44100, 16, 2};
  std::vector<uint8_t> stream;
  ASSERT_EQ(EncodeToMemory(format, nullptr, 0, EncodeOptions{}, &stream), ErrorCode::Ok);
  const Decoded d = DecodeAll(stream);
  ASSERT_EQ(d.openError, ErrorCode::Ok);
  EXPECT_EQ(d.facts.totalFrames, 0);
  EXPECT_TRUE(d.pcm.empty());
  // The older header cannot say "no frames".
  EncodeOptions legacy;
  legacy.version = 3950;
  EXPECT_EQ(EncodeToMemory(format, nullptr, 0, legacy, &stream), ErrorCode::InvalidInput);
}

// The vector kernels must write the very same bytes as the scalar ones, at
// every level and for both adaptation rules and predictor families, on one
// thread or several; frames long enough that the filter windows roll over.
TEST(RoundTripFrames, EveryCpuLevelWritesTheSameStream) {
  struct Case {
    int32_t version, level, channels;
  };
  const Case cases[] = {{3990, 1000, 2}, {3990, 2000, 2}, {3990, 3000, 1},
                        {3990, 4000, 2}, {3990, 5000, 2}, {3980, 2000, 1},
                        {3950, 3000, 2}, {3950, 5000, 1}, {3930, 4000, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.version << " level " << c.level << " channels " << c.channels);
    const PcmFormat format{44100, 16, c.channels};
    const std::vector<uint8_t> pcm = MakePcm(format, 6000, Signal::Mixed, 2);
    EncodeOptions options;
    options.version = c.version;
    options.level = c.level;
    if (c.version >= 3980) options.blocksPerFrame = 5000;
    SetCpuLevelLimit(CpuLevel::Scalar);
    options.threads = 1;
    const std::vector<uint8_t> scalar = Encode(format, pcm, options);
    for (CpuLevel level : {CpuLevel::Sse2, CpuLevel::Avx2, CpuLevel::Avx512}) {
      SetCpuLevelLimit(level);
      for (int32_t threads : {1, 3}) {
        options.threads = threads;
        EXPECT_TRUE(Encode(format, pcm, options) == scalar)
            << CpuLevelName(level) << ", " << threads << " threads";
      }
    }
    SetCpuLevelLimit(kTopCpuLevel);
    ExpectExact(scalar, pcm);
  }
}

TEST(RoundTripFrames, RefusedFormatsAndOptions) {
  struct Case {
    const char* what;
    PcmFormat format;
    int32_t version, level, blocksPerFrame;
    ErrorCode expected;
  };
  const PcmFormat cd{44100, 16, 2};
  const Case cases[] = {
      {"version 3920", cd, 3920, 2000, 0, ErrorCode::UnsupportedFormat},
      {"version 3991", cd, 3991, 2000, 0, ErrorCode::UnsupportedFormat},
      {"level 5000 before 3950", cd, 3949, 5000, 0, ErrorCode::UnsupportedLevel},
      {"level 2500", cd, 3990, 2500, 0, ErrorCode::UnsupportedLevel},
      {"frame size the older layout cannot store", cd, 3950, 2000, 1000,
       ErrorCode::InvalidParameter},
      {"frame size above 2^22", cd, 3990, 2000, (1 << 22) + 1, ErrorCode::InvalidParameter},
      {"negative frame size", cd, 3990, 2000, -1, ErrorCode::InvalidParameter},
      {"three channels", {44100, 16, 3}, 3990, 2000, 0, ErrorCode::UnsupportedFormat},
      {"32 bits", {44100, 32, 2}, 3990, 2000, 0, ErrorCode::UnsupportedFormat},
      {"no sample rate", {0, 16, 2}, 3990, 2000, 0, ErrorCode::UnsupportedFormat},
  };
  const std::vector<uint8_t> pcm(24, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EncodeOptions options;
    options.version = c.version;
    options.level = c.level;
    options.blocksPerFrame = c.blocksPerFrame;
    std::vector<uint8_t> stream;
    EXPECT_EQ(EncodeToMemory(c.format, pcm.data(), pcm.size(), options, &stream), c.expected);
    EXPECT_TRUE(stream.empty());
  }
  // A partial block in the one-call form.
  std::vector<uint8_t> stream;
  EXPECT_EQ(EncodeToMemory(cd, pcm.data(), 23, EncodeOptions{}, &stream),
            ErrorCode::InvalidParameter);
}

// ---------------------------------------------------------------- stream

TEST(RoundTripStream, StoredWavHeaderAndTerminatingDataComeBack) {
  const PcmFormat format{32000, 16, 1};
  const std::vector<uint8_t> pcm = MakePcm(format, 1000, Signal::Mixed, 4);
  for (int32_t version : {3950, 3990}) {
    SCOPED_TRACE(version);
    EncodeOptions options;
    options.version = version;
    options.wavHeader.assign(46, 0xA5);  // any bytes: stored, not interpreted
    options.wavTerminating = {1, 2, 3, 4, 5, 6, 7};
    const std::vector<uint8_t> stream = Encode(format, pcm, options);
    ExpectExact(stream, pcm);
    const Decoded d = DecodeAll(stream);
    EXPECT_EQ(d.facts.formatFlags & FormatFlag::CreateWavHeader, 0u);
    EXPECT_EQ(d.wavHeader, options.wavHeader);
    EXPECT_EQ(d.wavTerminating, options.wavTerminating);
  }
}

// Chunks of any size, partial blocks among them, give the same stream as
// one call.
TEST(RoundTripStream, ChunkedInputWritesTheSameStream) {
  const PcmFormat format{44100, 24, 2};
  const std::vector<uint8_t> pcm = MakePcm(format, 5000, Signal::Mixed, 8);
  EncodeOptions options;
  options.blocksPerFrame = 700;
  const std::vector<uint8_t> whole = Encode(format, pcm, options);
  for (size_t chunk : {size_t{1}, size_t{5}, size_t{4199}, size_t{4200}, size_t{100000}}) {
    SCOPED_TRACE(chunk);
    MemorySink sink;
    ErrorCode rc;
    auto encoder = StreamEncoder::Create(format, options, &sink, &rc);
    ASSERT_TRUE(encoder);
    for (size_t at = 0; at < pcm.size(); at += chunk) {
      ASSERT_EQ(encoder->AddData(pcm.data() + at, std::min(chunk, pcm.size() - at)), ErrorCode::Ok);
    }
    ASSERT_EQ(encoder->Finish(nullptr, 0, 0), ErrorCode::Ok);
    EXPECT_TRUE(sink.Bytes() == whole);
  }
}

// Frames encoded side by side land exactly where one thread puts them.
TEST(RoundTripStream, EveryThreadCountWritesTheSameStream) {
  const PcmFormat format{44100, 16, 2};
  const std::vector<uint8_t> pcm = MakePcm(format, 9 * 500 + 77, Signal::Mixed, 13);
  EncodeOptions options;
  options.level = 3000;
  options.blocksPerFrame = 500;
  options.threads = 1;
  const std::vector<uint8_t> one = Encode(format, pcm, options);
  ExpectExact(one, pcm);
  for (int32_t threads : {2, 3, 8, 0}) {
    SCOPED_TRACE(threads);
    options.threads = threads;
    MemorySink sink;
    ErrorCode rc;
    auto encoder = StreamEncoder::Create(format, options, &sink, &rc);
    ASSERT_TRUE(encoder);
    for (size_t at = 0; at < pcm.size(); at += 1237) {
      ASSERT_EQ(encoder->AddData(pcm.data() + at, std::min<size_t>(1237, pcm.size() - at)),
                ErrorCode::Ok);
    }
    ASSERT_EQ(encoder->Finish(nullptr, 0, 0), ErrorCode::Ok);
    EXPECT_TRUE(sink.Bytes() == one);
  }
}

// A batch's threads come from the process-wide cache: they park there when
// the batch is done, and the next stream takes them instead of making new ones.
TEST(RoundTripStream, BatchThreadsComeFromTheThreadCache) {
  const PcmFormat format{44100, 16, 1};
  const std::vector<uint8_t> pcm = MakePcm(format, 12 * 100, Signal::Mixed, 5);
  EncodeOptions options;
  options.level = 2000;
  options.blocksPerFrame = 100;
  options.threads = 4;
  const std::vector<uint8_t> first = Encode(format, pcm, options);
  EXPECT_GE(thread_cache::Current().idle, 3u);
  const size_t created = thread_cache::Current().created;
  EXPECT_TRUE(Encode(format, pcm, options) == first);
  EXPECT_EQ(thread_cache::Current().created, created);
}

TEST(RoundTripStream, PartialBlockAtTheEndIsReportedAndTheRestKept) {
  const PcmFormat format{44100, 16, 2};
  const std::vector<uint8_t> pcm = MakePcm(format, 300, Signal::Mixed, 1);
  MemorySink sink;
  ErrorCode rc;
  auto encoder = StreamEncoder::Create(format, EncodeOptions{}, &sink, &rc);
  ASSERT_TRUE(encoder);
  ASSERT_EQ(encoder->AddData(pcm.data(), pcm.size()), ErrorCode::Ok);
  ASSERT_EQ(encoder->AddData(pcm.data(), 3), ErrorCode::Ok);
  EXPECT_EQ(encoder->Finish(nullptr, 0, 0), ErrorCode::InvalidInput);
  ExpectExact(sink.Bytes(), pcm);
  EXPECT_EQ(encoder->AddData(pcm.data(), 4), ErrorCode::InvalidParameter);  // finished
}

TEST(RoundTripStream, TrailingBytesBeyondTheWavDataAreAppendedOnly) {
  const PcmFormat format{44100, 16, 2};
  const std::vector<uint8_t> pcm = MakePcm(format, 100, Signal::Mixed, 1);
  MemorySink sink;
  ErrorCode rc;
  auto encoder = StreamEncoder::Create(format, EncodeOptions{}, &sink, &rc);
  ASSERT_TRUE(encoder);
  ASSERT_EQ(encoder->AddData(pcm.data(), pcm.size()), ErrorCode::Ok);
  const uint8_t trailing[6] = {9, 8, 7, 6, 5, 4};
  EXPECT_EQ(encoder->Finish(trailing, 6, 7), ErrorCode::InvalidParameter);
  ASSERT_EQ(encoder->Finish(trailing, 6, 2), ErrorCode::Ok);
  const std::vector<uint8_t>& stream = sink.Bytes();
  ASSERT_GE(stream.size(), 6u);
  EXPECT_TRUE(std::equal(trailing, trailing + 6, stream.end() - 6));
  const Decoded d = DecodeAll(stream);
  EXPECT_EQ(d.facts.wavTerminatingBytes, 2);
}

}  // namespace
}  // namespace ape::enc::test
