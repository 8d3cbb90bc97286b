// Sample assembly and the frame CRC: the byte layouts and their exceptions,
// and the CRC against the standard check value and a bit-at-a-time reference.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "decoder/container/CpuFeatures.h"
#include "decoder/current/Crc32Kernels.h"
#include "decoder/current/SampleAssembler.h"
#include "tests/support/BitwiseCrc32.h"

namespace ape {
namespace {

// Checks how decoded values become PCM bytes and how those bytes feed the frame CRC. AssembleBlock
// turns one x, y pair into bytes and carries a running CRC from call to call, while AssembleFrame
// takes whole arrays and a stream version and hands back a finished CRC. Expected bytes are
// written out by hand, and the CRC is judged by a known value, a bitwise reference and a
// comparison of its two fast forms. The CPU level limit is shared by the whole process, so the
// test that changes it also puts it back.
WAVEFORMATEX Format(int channels, int bits) {
  WAVEFORMATEX f{};
  f.nChannels = static_cast<uint16_t>(channels);
  f.wBitsPerSample = static_cast<uint16_t>(bits);
  return f;
}

TEST(FrameCrc, StandardCheckValue) {
  // Spelled as single characters so that sizeof gives 9 and no terminating zero enters the sum.
  const uint8_t text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // Crc32Update works on the raw register: the caller supplies the all-ones start and does the
  // final inversion.
  EXPECT_EQ(Crc32Update(0xFFFFFFFFu, text, sizeof text) ^ 0xFFFFFFFFu, 0xCBF43926u);
}

TEST(FrameCrc, MatchesBitwiseReferenceForEveryLength) {
  std::mt19937 rng(7);
  for (size_t length = 0; length <= 300; ++length) {
    std::vector<uint8_t> data(length);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    // Also in two pieces: the running value carries over.
    const size_t cut = length / 3;
    // Length 300 splits into 100 and 200 bytes. Lengths 0 to 2 give an empty first piece, which
    // must leave the register as it was.
    uint32_t crc = Crc32Update(0xFFFFFFFFu, data.data(), cut);
    crc = Crc32Update(crc, data.data() + cut, length - cut);
    ASSERT_EQ(crc ^ 0xFFFFFFFFu, test::BitwiseCrc32(data)) << "length " << length;
  }
}

// The folding form against the table form: every length through a few
// folds, longer runs, every pointer alignment, several start values, and
// random, all-zero and all-one bytes.
TEST(FrameCrc, FoldMatchesTableForm) {
#if defined(__x86_64__) || defined(__i386__)
  // The fold form is called directly below, past any check of the processor, so the test has to
  // stop here where the instruction is absent.
  if (!DetectedCarrylessMultiply()) GTEST_SKIP() << "no PCLMULQDQ";
  std::mt19937 rng(11);
  constexpr size_t kMax = 9000;
  // The 16 spare bytes cover the shifted start: offset 15 with length 9000 ends at byte 9015 of
  // 9016.
  std::vector<uint8_t> noise(kMax + 16);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  const std::vector<uint8_t> zeros(kMax + 16, 0x00);
  const std::vector<uint8_t> ones(kMax + 16, 0xFF);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 600; ++n) lengths.push_back(n);
  // Lengths on and beside powers of two, where a loop over whole chunks passes its tail on to
  // other code.
  for (size_t n : {1023, 1024, 1025, 4095, 4096, 4097, 8191, 8192, 8999, 9000})
    lengths.push_back(n);
  const uint32_t starts[] = {0u, 0xFFFFFFFFu, 0x80000001u, static_cast<uint32_t>(rng())};
  const std::vector<uint8_t>* const inputs[] = {&noise, &zeros, &ones};
  for (const std::vector<uint8_t>* data : inputs) {
    for (size_t length : lengths) {
      // Sixteen neighbouring offsets reach every address modulo 16, wherever the vector's buffer
      // happens to start.
      for (size_t align = 0; align < 16; ++align) {
        for (uint32_t start : starts) {
          const uint8_t* p = data->data() + align;
          ASSERT_EQ(Crc32UpdateFold(start, p, length), Crc32UpdateTable(start, p, length))
              << "length " << length << " alignment " << align << " start " << start;
        }
      }
    }
  }
#else
  GTEST_SKIP() << "no carry-less multiplication here";
#endif
}

// A limit of scalar leaves the table form, and lifting it brings the fold back
// where the processor has it.
TEST(FrameCrc, FoldFollowsCpuLimit) {
  // Saved for the last line of the test. The checks between are EXPECT, not ASSERT, so a failure
  // still reaches the restore.
  const CpuLevel before = ActiveCpuLevel();
  SetCpuLevelLimit(CpuLevel::Scalar);
  EXPECT_FALSE(Crc32FoldUsable());
  SetCpuLevelLimit(kTopCpuLevel);
  // Compared with detection rather than with true, so the test also holds on a processor without
  // the instruction.
  EXPECT_EQ(Crc32FoldUsable(), DetectedCarrylessMultiply());
  SetCpuLevelLimit(before);
}

// One x, y pair and the bytes it must give, low byte first. The mono cases leave y at 0.
struct BlockCase {
  int channels;
  int bits;
  int32_t x;
  int32_t y;
  std::vector<uint8_t> bytes;
};

TEST(SampleAssembler, BlockLayouts) {
  // Stereo follows c0 = x - y / 2 with division toward zero, then c1 = c0 + y. For x = -200, y =
  // 300 that is c0 = -350; adding 128 gives -222, or 34 (0x22) modulo 256, and adding 300 to that
  // gives 334, or 78 (0x4E).
  const BlockCase cases[] = {
      {2, 16, 100, 10, {0x5F, 0x00, 0x69, 0x00}},   // c0 = 95, c1 = 105
      {2, 16, 100, -11, {0x69, 0x00, 0x5E, 0x00}},  // trunc(-11 / 2) = -5: c0 = 105, c1 = 94
      {2, 16, -32768, 0, {0x00, 0x80, 0x00, 0x80}},
      {2, 24, 0, -2, {0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF}},  // c0 = 1, c1 = -1
      {2, 8, 0, 1, {0x80, 0x81}},
      {2, 8, -200, 300, {0x22, 0x4E}},  // (c0 + 128) mod 256, then + Y mod 256
      {1, 8, -128, 0, {0x00}},
      {1, 8, 127, 0, {0xFF}},
      {1, 16, -2, 0, {0xFE, 0xFF}},
      {1, 16, 70000, 0, {0x70, 0x11}},  // mono keeps the low 16 bits
      {1, 24, -1, 0, {0xFF, 0xFF, 0xFF}},
      {1, 24, 0x123456, 0, {0x56, 0x34, 0x12}},
  };
  SampleAssembler assembler;
  for (const BlockCase& c : cases) {
    // The widest block is 6 bytes, so at least two filler bytes follow it to reveal an overrun.
    std::vector<uint8_t> out(8, 0xEE);
    uint32_t crc = 0xFFFFFFFFu;
    ASSERT_TRUE(assembler.AssembleBlock(c.x, c.y, Format(c.channels, c.bits), out.data(), crc));
    const std::vector<uint8_t> written(out.begin(), out.begin() + c.bytes.size());
    EXPECT_EQ(written, c.bytes) << c.channels << "ch " << c.bits << "-bit x=" << c.x;
    EXPECT_EQ(out[c.bytes.size()], 0xEE) << "wrote past the block";
    EXPECT_EQ(crc, Crc32Update(0xFFFFFFFFu, c.bytes.data(), c.bytes.size()));
  }
}

TEST(SampleAssembler, SixteenBitStereoOutOfRangeIsRefusedUntouched) {
  SampleAssembler assembler;
  // Either channel alone is enough to refuse: the first pair gives c0 = 32768 and a valid c1 =
  // 32766, the third a valid c0 = -32768 and c1 = 32768. In the last, -1 / 2 is 0, so c0 fits and
  // c1 = -32769 does not.
  const int32_t cases[][2] = {{32767, -2}, {-32769, 0}, {0, 65536}, {-32768, -1}};
  for (const auto& c : cases) {
    std::vector<uint8_t> out(4, 0xEE);
    uint32_t crc = 0x12345678u;
    EXPECT_FALSE(assembler.AssembleBlock(c[0], c[1], Format(2, 16), out.data(), crc))
        << c[0] << "," << c[1];
    EXPECT_EQ(out, std::vector<uint8_t>(4, 0xEE));
    EXPECT_EQ(crc, 0x12345678u);
  }
}

TEST(SampleAssembler, SilentBlocksStillCount) {
  SampleAssembler assembler;
  uint8_t out[4];
  uint32_t crc = 0xFFFFFFFFu;
  ASSERT_TRUE(assembler.AssembleBlock(0, 0, Format(2, 16), out, crc));
  const uint8_t zeros[4] = {};
  EXPECT_EQ(crc, Crc32Update(0xFFFFFFFFu, zeros, 4));
  // Zero bytes still move a register that starts at all ones, so a shortcut that skipped silence
  // would show here.
  EXPECT_NE(crc, 0xFFFFFFFFu);
}

TEST(SampleAssembler, FrameFormKeepsTheLegacyExceptions) {
  SampleAssembler assembler;
  struct FrameCase {
    int channels, bits, version;
    int32_t x, y;
    std::vector<uint8_t> bytes;
  };
  // The 32767, -2 pair that AssembleBlock refuses is accepted here: 32768 is stored as 0x8000 and
  // 32766 as 0x7FFE.
  const FrameCase cases[] = {
      {1, 8, 3830, 200, 0, {0xC8}},                        // no offset up to 3830
      {1, 8, 3840, 200, 0, {0x48}},                        // (200 + 128) mod 256
      {2, 8, 3830, 5, 2, {0x04, 0x06}},                    // c0 = 4, c1 = 6 without offset
      {2, 16, 3990, 32767, -2, {0x00, 0x80, 0xFE, 0x7F}},  // modulo 2^16, no check
      {1, 12, 3990, -2, 0, {0xFE, 0xFF}},                  // other mono depths as 16-bit
      {1, 32, 3990, 0x10203, 0, {0x03, 0x02}},
  };
  for (const FrameCase& c : cases) {
    std::vector<uint8_t> out(8, 0xEE);
    uint32_t crc = 0;
    const int32_t x[1] = {c.x};
    const int32_t y[1] = {c.y};
    // Mono passes no y array at all, so the frame form must not read it for one channel.
    EXPECT_EQ(assembler.AssembleFrame(x, c.channels == 2 ? y : nullptr, 1,
                                      Format(c.channels, c.bits), out.data(), &crc, c.version),
              0);
    const std::vector<uint8_t> written(out.begin(), out.begin() + c.bytes.size());
    EXPECT_EQ(written, c.bytes) << c.channels << "ch " << c.bits << "-bit v" << c.version;
    EXPECT_EQ(crc, test::BitwiseCrc32(c.bytes));
  }
}

TEST(SampleAssembler, FrameFormOfSeveralBlocksAndUnknownFormats) {
  SampleAssembler assembler;
  const int32_t x[3] = {1, -1, 256};
  const int32_t y[3] = {0, 2, -2};
  std::vector<uint8_t> out(12, 0);
  uint32_t crc = 0;
  ASSERT_EQ(assembler.AssembleFrame(x, y, 3, Format(2, 16), out.data(), &crc, 3990), 0);
  // c0 = 1, 1 - 1 = -2, 256 + 1 = 257; c1 = c0 + y.
  const std::vector<uint8_t> expected = {0x01, 0x00, 0x01, 0x00, 0xFE, 0xFF,
                                         0x00, 0x00, 0x01, 0x01, 0xFF, 0x00};
  EXPECT_EQ(out, expected);
  EXPECT_EQ(crc, test::BitwiseCrc32(expected));

  std::vector<uint8_t> untouched(12, 0xEE);
  // A value other than 0, to show that the result is overwritten and not continued from what the
  // caller left there.
  crc = 123;
  EXPECT_EQ(assembler.AssembleFrame(x, y, 3, Format(3, 16), untouched.data(), &crc, 3990), 0);
  EXPECT_EQ(crc, 0u);  // the final value of an empty run
  EXPECT_EQ(untouched, std::vector<uint8_t>(12, 0xEE));
  // Twelve bits are refused for stereo, though mono at the same depth is written as 16-bit. The
  // return value is 0 in both cases, so only the untouched buffer tells them apart.
  EXPECT_EQ(assembler.AssembleFrame(x, y, 3, Format(2, 12), untouched.data(), &crc, 3990), 0);
  EXPECT_EQ(untouched, std::vector<uint8_t>(12, 0xEE));
}

}  // namespace
}  // namespace ape
