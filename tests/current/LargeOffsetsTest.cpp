// Seek tables past 4 GiB without large files: the stored 32-bit offsets wrap,
// and an entry below the one before it means another 4 GiB, as far as the
// frame data reaches. A stream laid out sparsely puts a frame past 4 GiB; a
// small stream whose table goes back shows a frame the table cannot place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "decoder/container/ApeSource.h"
#include "decoder/container/DecoderFactory.h"
#include "decoder/container/HeaderAnalyzer.h"
#include "tests/current/DecoderTestSupport.h"

namespace ape::test {
namespace {

constexpr int64_t k4G = int64_t{1} << 32;

TEST(LargeOffsets, StoredOffsetsArePlacedIn64Bits) {
  struct Case {
    const char* what;
    std::vector<uint32_t> table;
    int64_t limit;
    std::vector<int64_t> placed;  // with 10 leading bytes
  };
  const Case cases[] = {
      {"no wrap", {100, 200, 200, 900}, 1000, {110, 210, 210, 910}},
      {"two wraps",
       {100, 0xFFFF0000u, 500, 0x1000, 7},
       3 * k4G,
       {110, 0xFFFF000Au, k4G + 510, k4G + 0x100A, 2 * k4G + 17}},
      // Going back where no wrap fits: that frame only, not the ones after.
      {"goes back in a small stream", {100, 200, 50, 400}, 1000, {110, 210, -1, 410}},
      {"goes back twice", {100, 200, 50, 60, 300}, 1000, {110, 210, -1, -1, 310}},
      // A wrap that lands past the end of the frame data cannot be one.
      {"wrap past the data", {100, 0xFFFF0000u, 500}, k4G + 400, {110, 0xFFFF000Au, -1}},
      {"fewer entries than frames", {100}, 1000, {110}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlaceFrames(c.table, 5, 10, c.limit), c.placed) << c.what;
  }
}

// Reads bytes with a stretch of zeros inserted at `at`, so that the stream
// is `gap` bytes longer than what it holds.
class GapStreamIo : public StreamIo {
 public:
  GapStreamIo(std::vector<uint8_t> bytes, int64_t at, int64_t gap)
      : bytes_(std::move(bytes)), at_(at), gap_(gap) {}
  ErrorCode Open(const char16_t*) override { return ErrorCode::Ok; }
  ErrorCode Close() override { return ErrorCode::Ok; }
  ErrorCode Read(void* buffer, int32_t count, int32_t* bytesRead) override {
    const int64_t n = std::max<int64_t>(0, std::min<int64_t>(count, Size() - position_));
    auto* out = static_cast<uint8_t*>(buffer);
    for (int64_t i = 0; i < n; ++i) {
      const int64_t p = position_ + i;
      out[i] = p < at_          ? bytes_[static_cast<size_t>(p)]
               : p < at_ + gap_ ? 0
                                : bytes_[static_cast<size_t>(p - gap_)];
    }
    position_ += n;
    *bytesRead = static_cast<int32_t>(n);
    return ErrorCode::Ok;
  }
  ErrorCode Write(const void*, int32_t, int32_t*) override { return ErrorCode::Failed; }
  ErrorCode Seek(int64_t distance, SeekOrigin origin) override {
    const int64_t base = origin == SeekOrigin::Begin     ? 0
                         : origin == SeekOrigin::Current ? position_
                                                         : Size();
    if (base + distance < 0) return ErrorCode::Failed;
    position_ = base + distance;
    return ErrorCode::Ok;
  }
  ErrorCode Create(const char16_t*) override { return ErrorCode::Failed; }
  ErrorCode Delete() override { return ErrorCode::Failed; }
  ErrorCode Truncate() override { return ErrorCode::Failed; }
  int64_t Tell() override { return position_; }
  int64_t Size() override { return static_cast<int64_t>(bytes_.size()) + gap_; }
  ErrorCode GetName(char16_t* buffer, size_t capacity) override {
    if (capacity == 0) return ErrorCode::Failed;
    buffer[0] = 0;
    return ErrorCode::Ok;
  }

 private:
  std::vector<uint8_t> bytes_;
  int64_t at_, gap_;
  int64_t position_ = 0;
};

void Put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i)
    bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t Get32(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | bytes[at + static_cast<size_t>(i)];
  return v;
}

struct Fixture {
  std::vector<uint8_t> pcm;
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> offsets;  // of the three frames
};

// Three frames of 1000 blocks; descriptor 52 bytes, header 24, then the table.
Fixture ThreeFrames() {
  const enc::PcmFormat format{44100, 16, 2};
  Fixture f;
  f.pcm = MakePcm(format, 3000, Content::Music, 4);
  f.bytes = Encode(format, f.pcm, 3990, 2000, 1000);
  EXPECT_EQ(Get32(f.bytes, 8), 52u);
  EXPECT_EQ(Get32(f.bytes, 12), 24u);
  EXPECT_EQ(Get32(f.bytes, 16), 12u);
  for (size_t i = 0; i < 3; ++i) f.offsets.push_back(Get32(f.bytes, 76 + 4 * i));
  return f;
}

std::vector<uint8_t> Slice(const std::vector<uint8_t>& pcm, int32_t from, int32_t to) {
  return {pcm.begin() + from * 4, pcm.begin() + to * 4};
}

TEST(LargeOffsets, AFramePast4GiBIsFoundThroughTheWrappedTable) {
  Fixture f = ThreeFrames();
  // Frame 2 moves on by a gap that makes its stored offset fall below frame 1's.
  const int64_t gap = k4G - 4 * ((f.offsets[2] - f.offsets[1]) / 4 + 1);
  Put32(f.bytes, 76 + 8, static_cast<uint32_t>(f.offsets[2] + gap));
  ASSERT_LT(Get32(f.bytes, 76 + 8), f.offsets[1]);
  const uint64_t data = uint64_t{Get32(f.bytes, 24)} + static_cast<uint64_t>(gap);
  Put32(f.bytes, 24, static_cast<uint32_t>(data));
  Put32(f.bytes, 28, static_cast<uint32_t>(data >> 32));

  // The gap goes in at a 4-byte group of the frame data: frame 2 may begin
  // inside one, and its bytes are stored in reverse within it.
  const int64_t group = f.offsets[2] - (f.offsets[2] - f.offsets[0]) % 4;
  GapStreamIo io(f.bytes, group, gap);
  ErrorCode error = ErrorCode::Failed;
  auto* source = new ApeSource(&error, &io);
  ASSERT_EQ(error, ErrorCode::Ok);
  auto decoder = CreateBlockDecoder(source, -1, -1, &error);
  ASSERT_NE(decoder, nullptr);
  EXPECT_EQ(decoder->GetInfo(InfoKey::SeekByte64, 2), f.offsets[2] + gap);
  EXPECT_EQ(decoder->GetInfo(InfoKey::SeekByte, 2), INT32_MAX);
  EXPECT_EQ(decoder->GetInfo(InfoKey::FrameBytes, 1), INT32_MAX);
  EXPECT_EQ(decoder->GetInfo(InfoKey::FrameBytes, 2),
            static_cast<int64_t>(f.bytes.size()) - f.offsets[2]);
  std::vector<uint8_t> out(600 * 4);
  int32_t got = 0;
  ASSERT_EQ(decoder->Seek(2300), ErrorCode::Ok);
  EXPECT_EQ(decoder->GetData(out.data(), 600, &got), ErrorCode::Ok);
  EXPECT_EQ(got, 600);
  EXPECT_TRUE(out == Slice(f.pcm, 2300, 2900));

  // A high word that no stream of this size can have is not believed.
  Put32(f.bytes, 28, 7);
  MemoryStreamIo small(f.bytes);
  auto* other = new ApeSource(&error, &small);
  ASSERT_EQ(error, ErrorCode::Ok);
  EXPECT_EQ(other->GetInfo(InfoKey::SeekByte64, 1), f.offsets[1]);
  delete other;
}

TEST(LargeOffsets, AFrameTheTableCannotPlaceComesOutDamaged) {
  Fixture f = ThreeFrames();
  Put32(f.bytes, 76 + 8, f.offsets[1] - 4);
  {
    // Read on from frame 1 it is damaged all the same: a frame comes out
    // the same however it is reached.
    OpenStream s(f.bytes);
    ASSERT_NE(s.decoder, nullptr);
    EXPECT_EQ(s.decoder->GetInfo(InfoKey::SeekByte64, 2), -1);
    const Decoded d = DecodeAll(*s.decoder, {4096});
    EXPECT_EQ(d.worst, ErrorCode::FrameCorrupt);
    EXPECT_EQ(s.decoder->TakeCorruptFrames(), std::vector<int32_t>{2});
    ASSERT_EQ(d.pcm.size(), f.pcm.size());
    EXPECT_TRUE(Slice(d.pcm, 0, 2000) == Slice(f.pcm, 0, 2000));
    EXPECT_TRUE(
        std::all_of(d.pcm.begin() + 2000 * 4, d.pcm.end(), [](uint8_t v) { return v == 0; }));
  }
  // A seek into it reads nothing from elsewhere: silence, reported.
  OpenStream s(f.bytes);
  ASSERT_NE(s.decoder, nullptr);
  ASSERT_EQ(s.decoder->Seek(2100), ErrorCode::Ok);
  std::vector<uint8_t> out(900 * 4, 0xEE);
  int32_t got = 0;
  EXPECT_EQ(s.decoder->GetData(out.data(), 900, &got), ErrorCode::FrameCorrupt);
  EXPECT_EQ(got, 900);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t v) { return v == 0; }));
  EXPECT_EQ(s.decoder->TakeCorruptFrames(), std::vector<int32_t>{2});
  // Frames before it are still found.
  ASSERT_EQ(s.decoder->Seek(500), ErrorCode::Ok);
  EXPECT_EQ(s.decoder->GetData(out.data(), 900, &got), ErrorCode::Ok);
  EXPECT_TRUE(out == Slice(f.pcm, 500, 1400));
}

}  // namespace
}  // namespace ape::test
