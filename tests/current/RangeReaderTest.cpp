// Range decoder fixtures assembled by hand. The reader consumes bytes 3, 2,
// 1, 0 of each 4-byte group of the stream; Logical() lays out bytes in the
// order they are consumed. Worked values (fresh state, frame started at bit
// 0): BeginFrame skips byte 0 and takes b0 = byte 1; after the first three
// normalising bytes low = (b0 b1 b2 b3) >> 1 and range = 2^31, so the first
// symbol's frequency is the 16-bit number b0 b1.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "decoder/current/RangeReader.h"
#include "tests/support/MemoryStreamIo.h"

namespace ape {
namespace {

// File bytes whose consumption order is `logical`.
std::vector<uint8_t> Logical(std::vector<uint8_t> logical, size_t minimum = 256) {
  if (logical.size() < minimum) logical.resize(minimum, 0);
  while (logical.size() % 4 != 0) logical.push_back(0);
  std::vector<uint8_t> file(logical.size());
  for (size_t i = 0; i < logical.size(); ++i) file[i] = logical[(i & ~size_t{3}) + 3 - (i & 3)];
  return file;
}

// Logical bytes: the skipped byte, then the 32-bit big-endian value v, then rest.
std::vector<uint8_t> AfterSkip(uint32_t v, std::vector<uint8_t> rest = {}) {
  std::vector<uint8_t> out = {0x00, static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                              static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  for (uint8_t b : rest) out.push_back(b);
  return out;
}

struct Reader {
  explicit Reader(std::vector<uint8_t> file, int32_t version) : io(std::move(file)) {
    EXPECT_EQ(reader.Attach(&io, RangeReader::kBufferBytes, version), ErrorCode::Ok);
    EXPECT_EQ(reader.Reposition(0, 0), ErrorCode::Ok);
  }
  test::MemoryStreamIo io;
  RangeReader reader;
};

int32_t FirstResidual(const std::vector<uint8_t>& logical, int32_t version,
                      ResidualState state = {}) {
  Reader r(Logical(logical), version);
  r.reader.BeginFrame();
  const int32_t v = r.reader.DecodeResidual(state);
  EXPECT_FALSE(r.reader.Damaged());
  return v;
}

TEST(RangeReader, SignFoldingOfTheCodedValue) {
  // 3990, fresh state: step 512; symbol 0 leaves range 2^15 * 19578, and the
  // divided range is 1252992, so low = v * 1252992 + 1 codes the value v.
  const int32_t expected[] = {0, 1, -1, 2, -2};
  for (uint32_t v = 0; v < 5; ++v) {
    EXPECT_EQ(FirstResidual(AfterSkip(2 * (v * 1252992u) + 2), 3990), expected[v]) << v;
  }
}

TEST(RangeReader, EscapeOf3990CarriesA32BitOverflowHighHalfFirst) {
  // b0 b1 = FFFF is symbol 63. The next two 16-bit pieces are the bytes
  // b2 b3 (high half) and b4 b5 (low half): overflow = 0x00010002. The base
  // is then the top 9 bits of b6 b7 = 00 80, that is 1.
  const std::vector<uint8_t> bytes = {0x00, 0xFF, 0xFF, 0x00, 0x01, 0x00, 0x02, 0x00, 0x80};
  // value = 65538 * 512 + 1 = 33555457, odd: (v >> 1) + 1.
  EXPECT_EQ(FirstResidual(bytes, 3990), 16777729);
}

TEST(RangeReader, LargeStepTakesTheSplitPath) {
  // step = 2^21 >> 5 = 65536: n = 17, unit 2, first divisor 32769. b0 b1 = 0
  // (symbol 0, range 641531904), so the first divided range is 19577 and
  // low = b2 b3 >> 1 = 19577 gives hiPart 1 (a divisor of 32768 would give
  // range 19578 and 0). loPart is 0, so base = 1 * 2 + 0 = 2: residual -1.
  ResidualState state;
  state.runningSum = 1u << 21;
  EXPECT_EQ(FirstResidual(AfterSkip(39154u, {0x80}), 3990, state), -1);
}

TEST(RangeReader, OlderModelUsesKMinusOneBits) {
  // 3950, fresh state: k = 10, so 9 bits. b0 b1 = 0040: low = 2097152,
  // symbol 0, range (2^15 * 14824) >> 9 = 948736: base 2, residual -1 (with 10
  // bits it would be 4, residual -2). runningSum becomes 16384 + 1 - 512,
  // below 2^14, so k drops to 9.
  Reader r(Logical(AfterSkip(0x00400000u)), 3950);
  r.reader.BeginFrame();
  ResidualState state;
  EXPECT_EQ(r.reader.DecodeResidual(state), -1);
  EXPECT_EQ(state.runningSum, 15873u);
  EXPECT_EQ(state.k, 9);

  // b0 b1 = 14824 is exactly the start of symbol 1: overflow 1 << 9 = 512.
  EXPECT_EQ(FirstResidual(AfterSkip(14824u << 16), 3950), -256);
}

TEST(RangeReader, EscapeOfTheOlderModelIsABitCount) {
  // Symbol 63, then 5 bits from the top of b2 (0x50 >> 3 = 10) with overflow
  // 0; the 10-bit base is then b3 >> 1 = 3 here: residual 2.
  ResidualState state;
  Reader r(Logical(AfterSkip(0xFFFF5006u)), 3950);
  r.reader.BeginFrame();
  EXPECT_EQ(r.reader.DecodeResidual(state), 2);
  EXPECT_EQ(state.k, 9);
}

TEST(RangeReader, BitCountsAbove16AreSplitFrom3910) {
  // Escape with 20 bits (b2 = A0); b3 b4 b5 = 12 34 80, then zeros.
  // 3900: one 20-bit piece, (b3 b4 b5) >> 7 = 0x2469: value 9321, residual
  // 4661. 3910: low 16 bits first (0x246), then 4 bits (9) after two more
  // bytes: base 0x246 | 9 << 16 = 590406, even: residual -295203.
  const std::vector<uint8_t> bytes = AfterSkip(0xFFFFA012u, {0x34, 0x80});
  EXPECT_EQ(FirstResidual(bytes, 3900), 4661);
  EXPECT_EQ(FirstResidual(bytes, 3910), -295203);
}

TEST(RangeReader, EndFrameBacksUpTwoBytesUpTo3950) {
  // BeginFrame takes 16 bits and leaves range 128; EndFrame passes over three
  // bytes to bring it above 2^23.
  for (const auto& [version, bitIndex] : {std::pair{3950, 24u}, std::pair{3951, 40u}}) {
    Reader r(Logical({}), version);
    r.reader.BeginFrame();
    EXPECT_EQ(r.reader.BitIndex(), 16u);
    r.reader.EndFrame();
    EXPECT_EQ(r.reader.BitIndex(), bitIndex) << version;
  }
}

TEST(RangeReader, BeginFrameAlignsToAByte) {
  Reader r(Logical({0x00, 0x00, 0x00, 0x9A}), 3990);
  ASSERT_EQ(r.reader.Reposition(0, 3), ErrorCode::Ok);
  r.reader.BeginFrame();  // aligned to bit 8: skips byte 1, takes byte 2
  EXPECT_EQ(r.reader.BitIndex(), 24u);
  ASSERT_EQ(r.reader.Reposition(0, 13), ErrorCode::Ok);
  r.reader.BeginFrame();  // aligned to bit 16: takes byte 3
  EXPECT_EQ(r.reader.Low(), 0x9Au >> 1);
  EXPECT_EQ(r.reader.Range(), 128u);
}

TEST(RangeReader, BeginFrameRefillsNearTheEndOfTheBuffer) {
  // A frame starting in the last byte of the buffer: its byte b0 lies beyond
  // what is buffered unless BeginFrame refills first.
  std::vector<uint8_t> logical(20000, 0);
  logical[16384] = 0xC3;
  Reader r(Logical(logical), 3990);
  ASSERT_EQ(r.reader.Reposition(0, RangeReader::kBufferBytes * 8 - 8), ErrorCode::Ok);
  r.reader.BeginFrame();
  EXPECT_FALSE(r.reader.Damaged());
  EXPECT_EQ(r.reader.Low(), 0xC3u >> 1);
}

TEST(RangeReader, BackUpAfterARefillFindsTheRightBits) {
  // Version 3950 with k = 1 (no raw bits): the first residual takes the three
  // normalising bytes, the second none, and EndFrame none before backing up
  // 16 bits. Starting at bit 130528, the second residual refills (its index
  // 130568 is past 131072 - 512) at a point 8 bits into a word, so the back
  // up lands in the word before it. The next raw word starts at bit 130552.
  const uint32_t start = 130528;
  std::vector<uint8_t> logical(20000, 0);
  const size_t marker = (start + 24) / 8;
  logical[marker] = 0xDE;
  logical[marker + 1] = 0xAD;
  logical[marker + 2] = 0xBE;
  logical[marker + 3] = 0xEF;
  Reader r(Logical(logical), 3950);
  ASSERT_EQ(r.reader.Reposition(0, start), ErrorCode::Ok);
  r.reader.BeginFrame();
  ResidualState state;
  state.k = 1;
  state.runningSum = 40;
  EXPECT_EQ(r.reader.DecodeResidual(state), 0);
  EXPECT_EQ(r.reader.DecodeResidual(state), 0);
  r.reader.EndFrame();
  EXPECT_EQ(r.reader.DecodeRaw(0, 0), 0xDEADBEEFu);
  EXPECT_FALSE(r.reader.Damaged());
}

TEST(RangeReader, FrequencyBeyondTheTableIsDamage) {
  // 3990, fresh state. First value: b0 b1 = 0026 (symbol 0), low = 1252900,
  // just below the divided range 1252992: value 0, remainder 1252900. The
  // next symbol normalises one byte (range 320765952, 4894 after the shift)
  // and finds low / 4894 = 65538: beyond the table, which stops at 63.
  Reader r(Logical(AfterSkip(2505800u)), 3990);
  r.reader.BeginFrame();
  ResidualState state;
  EXPECT_EQ(r.reader.DecodeResidual(state), 0);
  EXPECT_FALSE(r.reader.Damaged());
  (void)r.reader.DecodeResidual(state);
  EXPECT_TRUE(r.reader.Damaged());
}

TEST(RangeReader, DamagedDataStaysInsideTablesAndBuffer) {
  // All ones: every symbol escapes and the 5-bit count of the older model is
  // 31; before 3910 that is one shift that leaves no range (damage). The
  // large values push k upward until the zeros past the stream's end.
  for (int32_t version : {3900, 3950, 3990}) {
    Reader r(std::vector<uint8_t>(40000, 0xFF), version);
    ResidualState state;
    r.reader.BeginFrame();
    for (int i = 0; i < 20000; ++i) (void)r.reader.DecodeResidual(state);
    r.reader.EndFrame();
    EXPECT_GE(state.k, 0);
    EXPECT_LE(state.k, 27);
    if (version == 3900) {
      EXPECT_TRUE(r.reader.Damaged());
    }
    EXPECT_LE(r.reader.BitIndex(), r.reader.BufferBits());
  }
}

TEST(RangeReader, ArraysAreSelfContainedSegments) {
  // Two arrays of one value each in 3920: each is skip, b0 b1 = 0040 (value
  // -1 as above) and two more bytes, 40 bits; the range left, 948736, takes
  // one more byte at the end, and the 16-bit back-up puts the next segment 32
  // bits after this one's start, so the segments overlap by two bytes.
  const std::vector<uint8_t> logical = {0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00};
  Reader r(Logical(logical), 3920);
  int32_t a = 7, b = 7;
  r.reader.DecodeArray(&a, 1, 0);
  EXPECT_EQ(r.reader.BitIndex(), 32u);
  r.reader.DecodeArray(&b, 1, 0);
  EXPECT_EQ(r.reader.BitIndex(), 64u);
  EXPECT_EQ(a, -1);
  EXPECT_EQ(b, -1);
}

TEST(EntropyReader, RawBitsAndRepositioning) {
  // Stream words 0x12345678 and 0x90ABCDEF.
  test::MemoryStreamIo io({0x78, 0x56, 0x34, 0x12, 0xEF, 0xCD, 0xAB, 0x90});
  RangeReader reader;
  ASSERT_EQ(reader.Attach(&io, 64, 3990), ErrorCode::Ok);
  ASSERT_EQ(reader.Reposition(0, 0), ErrorCode::Ok);
  EXPECT_EQ(reader.ReadBits(32), 0x12345678u);
  EXPECT_EQ(reader.ReadBits(0), 0u);
  ASSERT_EQ(reader.Reposition(0, 4), ErrorCode::Ok);
  EXPECT_EQ(reader.DecodeRaw(0, 0), 0x23456789u);  // crosses into the next word
  EXPECT_EQ(reader.DecodeRaw(1, 30), 0u);
  ASSERT_EQ(reader.Reposition(0, 8), ErrorCode::Ok);
  EXPECT_EQ(reader.ReadBits(12), 0x345u);

  // -1 reads on from where the stream is, without seeking.
  ASSERT_EQ(io.Seek(4, SeekOrigin::Begin), ErrorCode::Ok);
  ASSERT_EQ(reader.Reposition(-1, 0), ErrorCode::Ok);
  EXPECT_EQ(reader.ReadBits(32), 0x90ABCDEFu);

  io.SetFailSeeks(true);
  EXPECT_EQ(reader.Reposition(0, 0), ErrorCode::ReadFailed);
  io.SetFailSeeks(false);
  io.SetFailReads(true);
  EXPECT_EQ(reader.Reposition(0, 0), ErrorCode::ReadFailed);
}

TEST(EntropyReader, AttachRefusesBadSetups) {
  test::MemoryStreamIo io;
  RangeReader reader;
  EXPECT_EQ(reader.Attach(nullptr, 64, 3990), ErrorCode::BadSetup);
  EXPECT_EQ(reader.Attach(&io, 0, 3990), ErrorCode::BadSetup);
  EXPECT_EQ(reader.Attach(&io, -4, 3990), ErrorCode::BadSetup);
  EXPECT_EQ(reader.Attach(&io, 10, 3990), ErrorCode::Ok);
  EXPECT_EQ(reader.BufferWords(), 2);
}

TEST(RangeReader, Tables) {
  for (const SymbolTable* t : {&SymbolTable3990, &SymbolTable3900}) {
    EXPECT_EQ((*t)[0], 0u);
    EXPECT_EQ((*t)[64], 65536u);
    for (size_t i = 0; i < 64; ++i) EXPECT_LT((*t)[i], (*t)[i + 1]);
  }
  EXPECT_EQ(SymbolTable3990[17], 65488u);
  EXPECT_EQ(SymbolTable3990[18], 65490u);
  EXPECT_EQ(SymbolTable3900[20], 65491u);
  EXPECT_EQ(SymbolTable3900[21], 65493u);
  EXPECT_EQ(KThresholds[0], 0u);
  EXPECT_EQ(KThresholds[1], 32u);
  EXPECT_EQ(KThresholds[27], 2147483648u);
}

TEST(RangeReader, ReciprocalDivisionIsExact) {
  // Every divisor the step can take against the edges of each quotient, then
  // random divisors up to 2^32 - 1.
  const auto check = [](uint32_t n, uint32_t d, uint64_t m) {
    if (DivideBy(n, m) != n / d) ADD_FAILURE() << n << " / " << d;
  };
  for (uint32_t d = 1; d < 65536; ++d) {
    const uint64_t m = ~uint64_t{0} / d;
    for (uint32_t n : {0u, 1u, d - 1, d, d + 1, 0x800000u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
      check(n, d, m);
    }
    const uint32_t top = 0xFFFFFFFFu / d * d;
    check(top, d, m);
    check(top - 1, d, m);
  }
  uint64_t seed = 0x9E3779B97F4A7C15u;
  for (int i = 0; i < 200000; ++i) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    const auto d = static_cast<uint32_t>(seed >> 32) | 1u;
    const auto n = static_cast<uint32_t>(seed);
    const uint64_t m = ~uint64_t{0} / d;
    check(n, d, m);
    check(n / d * d, d, m);
    if (n / d > 0) check(n / d * d - 1, d, m);
  }
}

}  // namespace
}  // namespace ape
