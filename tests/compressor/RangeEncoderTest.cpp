// The range encoder and the residual models against a small reference reader
// written here from the stream format's definition, independent of our
// decoder: op for op, at every frame ending (with and without the 16-bit
// back-up, with the next frame's bytes laid over the shared ones), and a few
// byte fixtures worked out by hand.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "compressor/core/RangeEncoder.h"
#include "tests/compressor/ReferenceRangeReader.h"
#include "tests/support/Xorshift32.h"

namespace ape::enc {
namespace {

using Rng = test::Xorshift32;

enum class Op { Shifted, Divided, Symbol3990, Symbol3900 };
struct Step {
  Op op;
  uint32_t value;
  uint32_t parameter;
};

// Random op sequences decode back through the reference, the frame ends where
// the reader says, and with the back-up the next frame's bytes (random here)
// may overlay our last two without changing a decoded value.
TEST(RangeEncoder, RandomOpsDecodeAndEveryEndingLandsExactly) {
  for (int version : {3950, 3990}) {
    const bool backUp = version <= 3950;
    int passesSeen[4] = {};
    Rng rng{12345u + static_cast<uint32_t>(version)};
    for (int trial = 0; trial < 3000; ++trial) {
      std::vector<Step> steps(rng.Next() % 40);
      for (Step& s : steps) {
        switch (rng.Next() % 4) {
          case 0: {
            const uint32_t shift = rng.Next() % 17;
            s = {Op::Shifted, shift == 0 ? 0 : rng.Next() & ((1u << shift) - 1), shift};
            break;
          }
          case 1: {
            const uint32_t d = 1 + rng.Next() % (rng.Next() % 2 != 0 ? 65536 : 40);
            s = {Op::Divided, rng.Next() % d, d};
            break;
          }
          case 2:
            s = {Op::Symbol3990, rng.Next() % 64, 0};
            break;
          default:
            s = {Op::Symbol3900, rng.Next() % 64, 0};
            break;
        }
      }
      std::vector<uint8_t> out;
      RangeEncoder coder;
      coder.Begin(&out);
      for (const Step& s : steps) {
        switch (s.op) {
          case Op::Shifted:
            coder.EncodeShifted(s.value, static_cast<int>(s.parameter));
            break;
          case Op::Divided:
            coder.EncodeDivided(s.value, s.parameter);
            break;
          case Op::Symbol3990:
            coder.EncodeSymbol(s.value, kSymbolTable3990);
            break;
          case Op::Symbol3900:
            coder.EncodeSymbol(s.value, kSymbolTable3900);
            break;
        }
      }
      coder.End(backUp);
      const size_t frameBytes = out.size();
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(rng.Next()));

      ReferenceReader reader(out, version);
      for (size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        uint32_t got = 0;
        switch (s.op) {
          case Op::Shifted:
            got = reader.Shifted(static_cast<int>(s.parameter));
            break;
          case Op::Divided:
            got = reader.Divided(s.parameter);
            break;
          case Op::Symbol3990:
            got = reader.Symbol(kSymbolTable3990);
            break;
          case Op::Symbol3900:
            got = reader.Symbol(kSymbolTable3900);
            break;
        }
        ASSERT_EQ(got, s.value) << "version " << version << " trial " << trial << " op " << i;
      }
      int passes = 0;
      ASSERT_EQ(reader.End(&passes), frameBytes) << "trial " << trial;
      ++passesSeen[passes];
    }
    // The endings that share 15, 7 or no bits with the next frame all occurred.
    EXPECT_GT(passesSeen[0], 0);
    EXPECT_GT(passesSeen[1], 0);
    EXPECT_GT(passesSeen[2], 0);
  }
}

// Both models over magnitudes from 0 to just below 2^26, so that every path
// is taken: escapes, the split of wide bit counts, steps of 2^16 and more.
TEST(ResidualCoder, BothModelsRoundTripEveryMagnitude) {
  for (int version : {3930, 3950, 3990}) {
    SCOPED_TRACE(version);
    Rng rng{777};
    std::vector<int32_t> values;
    for (int i = 0; i < 20000; ++i) {
      const int bits = static_cast<int>(rng.Next() % 27);  // 0..26
      const auto v = static_cast<int32_t>(rng.Next() & ((1u << bits) - 1) & ((1u << 26) - 1));
      values.push_back((rng.Next() & 1) != 0 ? -v : v);
      // Runs of one magnitude let the running sum (and k) climb to the top
      // and fall back.
      if (i % 500 < 100) values.back() = (i % 1000 < 500 ? 1 : -1) * ((1 << 26) - 1 - i);
    }
    values.push_back((1 << 26) - 1);
    values.push_back(-((1 << 26) - 1));
    values.push_back(0);
    const ResidualCoder model(version >= 3990, version >= 3910);
    std::vector<uint8_t> out;
    RangeEncoder coder;
    coder.Begin(&out);
    ResidualState state;
    for (int32_t v : values) ASSERT_TRUE(model.Encode(coder, state, v));
    coder.End(version <= 3950);
    ReferenceReader reader(out, version);
    ResidualState readState;
    for (size_t i = 0; i < values.size(); ++i) {
      ASSERT_EQ(reader.Residual(readState), values[i]) << "value " << i;
    }
  }
}

// Runs of two interleaved channels, longer than the coder's piece of 4096,
// give the bytes that coding the values one by one gives, and read back.
TEST(ResidualCoder, RunsOfTwoChannelsMatchSingleValues) {
  for (int version : {3950, 3990}) {
    SCOPED_TRACE(version);
    Rng rng{4242};
    std::vector<int32_t> first(9000), second(9000);
    for (size_t i = 0; i < first.size(); ++i) {
      const int bits = static_cast<int>(rng.Next() % (i % 3000 < 100 ? 26 : 12));
      first[i] = static_cast<int32_t>(rng.Next() & ((1u << bits) - 1)) - (1 << bits) / 2;
      second[i] = static_cast<int32_t>(rng.Next() % 200) - 100;
    }
    const ResidualCoder model(version >= 3990, true);
    std::vector<uint8_t> run, single;
    {
      RangeEncoder coder;
      coder.Begin(&run);
      ResidualState a, b;
      ASSERT_TRUE(model.EncodeRun(coder, a, first.data(), b, second.data(), 9000));
      coder.End(version <= 3950);
    }
    {
      RangeEncoder coder;
      coder.Begin(&single);
      ResidualState a, b;
      for (size_t i = 0; i < first.size(); ++i) {
        ASSERT_TRUE(model.Encode(coder, a, first[i]));
        ASSERT_TRUE(model.Encode(coder, b, second[i]));
      }
      coder.End(version <= 3950);
    }
    EXPECT_EQ(run, single);
    ReferenceReader reader(run, version);
    ResidualState a, b;
    for (size_t i = 0; i < first.size(); ++i) {
      ASSERT_EQ(reader.Residual(a), first[i]) << i;
      ASSERT_EQ(reader.Residual(b), second[i]) << i;
    }
    // A value out of reach anywhere in a run fails it.
    first[5000] = 1 << 26;
    RangeEncoder coder;
    std::vector<uint8_t> out;
    coder.Begin(&out);
    ResidualState x, y;
    EXPECT_FALSE(model.EncodeRun(coder, x, first.data(), y, second.data(), 9000));
  }
}

// The coder's division by reciprocal, at the edges of both operands and on
// random ones.
TEST(RangeEncoder, DivisionByReciprocalIsExact) {
  Rng rng{31337};
  std::vector<std::pair<uint32_t, uint32_t>> cases = {{0, 1},
                                                      {0xFFFFFFFFu, 1},
                                                      {0xFFFFFFFFu, 2},
                                                      {0xFFFFFFFFu, 3},
                                                      {0xFFFFFFFEu, 0xFFFFFFFFu},
                                                      {0xFFFFFFFFu, 0xFFFFFFFFu},
                                                      {1u << 31, 65535},
                                                      {(1u << 31) - 1, 65535},
                                                      {65534, 65535},
                                                      {65535, 65535},
                                                      {128, 129}};
  for (int i = 0; i < 100000; ++i) {
    cases.emplace_back(rng.Next() >> (rng.Next() % 32), 1 + (rng.Next() >> (rng.Next() % 32)));
  }
  for (const auto& [n, d] : cases) {
    ASSERT_EQ(DivideBy(n, ~0ull / d), n / d) << n << " / " << d;
  }
}

// The cursor keeps the four bytes before the window open to carries (in
// `low`, not yet stored); when all four are 0xFF a carry goes on into the
// bytes before them, and stops at the first byte that does not overflow.
TEST(RangeEncoder, CarryPastTheOpenBytes) {
  std::vector<uint8_t> bytes(12, 0x55);
  bytes[0] = 0x00;
  bytes[1] = 0xA0;
  bytes[2] = 0xFF;
  RangeCursor c;
  c.first = bytes.data() + 1;
  c.at = bytes.data() + 7;  // open bytes 3..6, window 7..10
  c.low = 0xFFFFFFFFF0000000ull;
  c.range = 1u << 31;
  c.Add(0x20000000u);
  EXPECT_EQ(c.low, 0x10000000u);
  c.Normalize();  // no byte to shift out; stores the open bytes
  EXPECT_EQ(c.at, bytes.data() + 7);
  EXPECT_EQ(bytes,
            (std::vector<uint8_t>{0x00, 0xA1, 0x00, 0, 0, 0, 0, 0x55, 0x55, 0x55, 0x55, 0x55}));
}

TEST(ResidualCoder, RefusesResidualsBeyondTheModelsReach) {
  const ResidualCoder model(true, true);
  std::vector<uint8_t> out;
  RangeEncoder coder;
  coder.Begin(&out);
  ResidualState state;
  EXPECT_FALSE(model.Encode(coder, state, 1 << 26));
  EXPECT_FALSE(model.Encode(coder, state, -(1 << 26)));
  EXPECT_FALSE(model.Encode(coder, state, INT32_MIN));
}

// Bytes worked out by hand: the skipped byte, then the code value, whose
// first bit the reader drops (it reads (lastBytes >> 1) & 0xFF).
TEST(RangeEncoder, HandCheckedBytes) {
  struct Case {
    const char* what;
    bool backUp;
    void (*encode)(RangeEncoder&);
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      // Nothing coded: the reader passes over three bytes after the two it
      // read; with the back-up two of them belong to the next frame.
      {"empty", false, [](RangeEncoder&) {}, {0, 0, 0, 0, 0}},
      {"empty, back-up", true, [](RangeEncoder&) {}, {0, 0, 0}},
      // q = 1 of 2: bottom 2^30 of range 2^31, which is 2^31 once doubled.
      {"one of two", false, [](RangeEncoder& c) { c.EncodeShifted(1, 1); }, {0, 0x80, 0, 0, 0}},
      // q = 3 of 4 leaves range 2^29: bottom 3 x 2^29, doubled 0xC0000000.
      {"three of four", false, [](RangeEncoder& c) { c.EncodeDivided(3, 4); }, {0, 0xC0, 0, 0, 0}},
      // With the back-up and a range above 2^23 the low 15 bits of the code
      // value are the next frame's. q = 1 of 255: range 0x808080, bottom the
      // same, doubled 0x01010100; rounded up to a multiple of 2^16 it is
      // 0x01020000, and every completion of the last 15 bits stays inside.
      // The last two bytes are left out.
      {"rounded for the next frame",
       true,
       [](RangeEncoder& c) { c.EncodeDivided(1, 255); },
       {0, 0x01, 0x02}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> out;
    RangeEncoder coder;
    coder.Begin(&out);
    c.encode(coder);
    coder.End(c.backUp);
    EXPECT_EQ(out, c.bytes);
  }
}

}  // namespace
}  // namespace ape::enc
