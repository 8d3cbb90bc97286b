// The legacy bit reader: hand-assembled words for the codes' edge cases, the
// writer's codes read back over many shapes of data, and damaged input that
// must end in the damage flag, never outside the buffer or in a hang.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "decoder/legacy/LegacyBitReader.h"
#include "tests/legacy/LegacyWriter.h"
#include "tests/legacy/Signals.h"
#include "tests/support/MemoryStreamIo.h"

namespace ape {
namespace {

using test::BitStream;
using test::MemoryStreamIo;
using test::Values;

class StreamInfo : public InfoProvider {
 public:
  StreamInfo(StreamIo* io, int32_t blocksPerFrame) : io_(io), blocksPerFrame_(blocksPerFrame) {}
  intptr_t GetInfo(InfoKey key, intptr_t, intptr_t) override {
    if (key == InfoKey::IoSource) return reinterpret_cast<intptr_t>(io_);
    if (key == InfoKey::BlocksPerFrame) return blocksPerFrame_;
    return -1;
  }

 private:
  StreamIo* io_;
  int32_t blocksPerFrame_;
};

// Stored bytes of 32-bit words (the reader's view: little-endian words).
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words) {
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(w >> (8 * b)));
  }
  return out;
}

struct Reader {
  Reader(std::vector<uint8_t> bytes, int32_t version, int32_t blocksPerFrame = 9216)
      : io(std::move(bytes)), info(&io, blocksPerFrame) {
    ErrorCode rc = ErrorCode::Failed;
    reader = std::make_unique<LegacyBitReader>(&info, version, &rc);
    EXPECT_EQ(rc, ErrorCode::Ok);
    EXPECT_EQ(reader->Reposition(0, 0), ErrorCode::Ok);
  }
  Values Array(int32_t count, int32_t frameBytes = 0) {
    Values v(static_cast<size_t>(count), 0x7777);
    reader->DecodeArray(v.data(), count, frameBytes);
    return v;
  }
  MemoryStreamIo io;
  StreamInfo info;
  std::unique_ptr<LegacyBitReader> reader;
};

TEST(LegacyBitReader, HandAssembledCodes) {
  {
    // "1" then 30 zero bits; then "0 1" and b = 0x2AAAAAAA in 30 bits.
    Reader r(Words({0x80000000u, 0xD5555554u}), 3850);
    EXPECT_EQ(r.reader->DecodeRaw(1, 30), 0u);
    EXPECT_EQ(r.reader->DecodeRaw(1, 30), (1u << 30) + 0x2AAAAAAAu);
    EXPECT_FALSE(r.reader->Damaged());
  }
  {
    // Array code, 3 values: unary + 10 bits each (3, 1028, 1023), folded.
    Reader r(Words({0x806809FFu, 0xC0000000u}), 3850);
    EXPECT_EQ(r.Array(3), (Values{2, -514, 512}));
  }
  {
    // Five values of 1: sum 5 gives k = 0, so value 5 is the pure unary count 3.
    Reader r(Words({0x80300600u, 0xC0180220u}), 3850);
    EXPECT_EQ(r.Array(6), (Values{1, 1, 1, 1, 1, 2}));
  }
  // A 37-zero prefix: at 3885 the escape raises k from 10 to 18 and keeps q = 5;
  // k then falls by one step only (to 17) for the next value.
  const auto escape = Words({0x00000000u, 0x04000080u, 0x00400000u});
  {
    Reader r(escape, 3885);
    EXPECT_EQ(r.Array(2), (Values{-655360, 1}));
  }
  {
    // Every array starts again from k = 10.
    Reader r(escape, 3885);
    EXPECT_EQ(r.Array(1), (Values{-655360}));
    EXPECT_EQ(r.Array(1), (Values{0}));
  }
  {
    // Without the escape (3880) q stays 37 with k = 10; k then rises to 11.
    Reader r(escape, 3880);
    EXPECT_EQ(r.Array(2), (Values{-18944, -8192}));
  }
}

Values Burst(size_t n, uint32_t seed) {
  // Quiet, then loud, then quiet: the array code's window moves k by many steps.
  Values v = test::MusicLike(n, 40, seed);
  const Values loud = test::MusicLike(n, 3000000, seed + 1);
  for (size_t i = n / 3; i < 2 * n / 3; ++i) v[i] = loud[i];
  return v;
}

TEST(LegacyBitReader, WriterCodesReadBack) {
  const int32_t versions[] = {3850, 3860, 3880, 3881, 3890};
  const size_t counts[] = {1, 5, 6, 64, 65, 3000};
  for (int32_t version : versions) {
    SCOPED_TRACE(testing::Message() << "version " << version);
    BitStream out;
    std::vector<Values> arrays;
    uint32_t seed = 10;
    for (size_t n : counts) {
      arrays.push_back(Burst(n, seed++));
      arrays.push_back(test::MusicLike(n, 0, seed++));
      arrays.push_back(test::MusicLike(n, 1 << 23, seed++));
    }
    for (const Values& a : arrays) {
      if (version < 3860) {
        test::WriteArrayCode(out, a);
      } else {
        test::WriteRunningCode(out, a, version > 3880);
      }
    }
    Reader r(out.Stored(), version);
    for (const Values& a : arrays) {
      ASSERT_EQ(r.Array(static_cast<int32_t>(a.size())), a);
    }
    EXPECT_FALSE(r.reader->Damaged());
  }
}

TEST(LegacyBitReader, PrefixesAcrossTheEndOfTheBufferReadTheStream) {
  // Arrays of five values with 1000-bit prefixes: the array code secures only
  // 5 x 50 bits up front, so values straddle the end of the 262144-byte
  // buffer again and again and must be read from the refilled stream.
  BitStream out;
  std::vector<Values> arrays;
  for (int i = 0; i < 1000; ++i) {
    arrays.push_back({1 << 19, -(1 << 19), (1 << 19) + i, 7, -i});
    test::WriteArrayCode(out, arrays.back());
  }
  ASSERT_GT(out.BitCount(), 262144u * 8u);
  Reader r(out.Stored(), 3850);
  for (const Values& a : arrays) ASSERT_EQ(r.Array(5), a);
  EXPECT_FALSE(r.reader->Damaged());
}

TEST(LegacyBitReader, DamagedInputStaysInsideAndIsFlagged) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int32_t version;
  };
  const std::vector<uint8_t> zeros(4096, 0);
  std::vector<uint8_t> longPrefix = Words({0, 0, 0, 0, 0, 0, 0x00800000u});  // q = 200
  const Case cases[] = {
      {"array code over zeros", zeros, 3850},
      {"running code over zeros", zeros, 3870},
      {"escaped running code over zeros", zeros, 3885},
      {"escape beyond 31 bits", longPrefix, 3885},
      {"empty stream", {}, 3850},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reader r(c.bytes, c.version);
    const Values v = r.Array(9216);
    EXPECT_TRUE(r.reader->Damaged());
    // Once damaged, the rest of the array is zeros.
    EXPECT_EQ(v.back(), 0);
  }
  {
    Reader r(zeros, 3850);
    (void)r.reader->DecodeRaw(1, 30);
    EXPECT_TRUE(r.reader->Damaged());
  }
  for (int32_t param : {32, -1}) {
    Reader r(Words({0xFFFFFFFFu}), 3850);
    EXPECT_EQ(r.reader->DecodeRaw(1, param), 0u);
    EXPECT_TRUE(r.reader->Damaged());
  }
  {
    Reader r(Words({0xFFFFFFFFu}), 3850);
    EXPECT_EQ(r.reader->DecodeRaw(2, 33), 0u);
    EXPECT_TRUE(r.reader->Damaged());
    EXPECT_EQ(r.reader->DecodeRaw(7, 3), 0u);  // unknown modes read nothing
  }
  // Noise of every kind decodes to something without leaving the buffer.
  for (int32_t version : {3850, 3870, 3885}) {
    const Values noise = test::FullRangeNoise(20000, static_cast<uint32_t>(version));
    std::vector<uint8_t> bytes(noise.size() * 4);
    for (size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<uint8_t>(noise[i / 4] >> (i % 4 * 8));
    Reader r(bytes, version);
    for (int i = 0; i < 20; ++i) (void)r.Array(9216);
  }
}

TEST(LegacyBitReader, VersionsAbove3890DecodeNothing) {
  // No code of their own: zeros (the arrays stay defined) and damage.
  Reader r(Words({0xFFFFFFFFu, 0xFFFFFFFFu}), 3895);
  EXPECT_EQ(r.Array(4), (Values{0, 0, 0, 0}));
  EXPECT_TRUE(r.reader->Damaged());
}

}  // namespace
}  // namespace ape
