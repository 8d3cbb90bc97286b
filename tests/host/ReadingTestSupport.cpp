// Test-side helpers for the reading commands.
#include "tests/host/ReadingTestSupport.h"

#include <gtest/gtest.h>

#include "decoder/container/ApeSource.h"
#include "tests/current/DecoderTestSupport.h"
#include "tests/support/MemoryStreamIo.h"

namespace apehost::test {

// Builds APE clips in memory for the reading tests: the PCM is kept beside its encoded stream, so
// a test can compare decoded output with a slice of the source, or corrupt one frame of the stream
// first.
std::vector<uint8_t> Clip::Slice(int64_t first, int64_t last) const {
  const auto align = static_cast<size_t>(BlockAlign());
  // Block numbers become byte offsets: in 16-bit stereo a block is 4 bytes, so blocks [10, 20) are
  // bytes 40 to 79. Needs 0 <= first <= last <= Blocks().
  return {pcm.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(first) * align),
          pcm.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(last) * align)};
}

Clip MakeClip(const ape::enc::PcmFormat& format, int32_t blocks, int32_t level,
              int32_t blocksPerFrame, uint32_t seed) {
  Clip clip;
  clip.format = format;
  clip.blocksPerFrame = blocksPerFrame;
  clip.pcm = ape::test::MakePcm(format, blocks, ape::test::Content::Music, seed);
  ape::enc::EncodeOptions options;
  options.level = level;
  options.blocksPerFrame = blocksPerFrame;
  // EXPECT rather than ASSERT, which cannot be used in a function returning a value; after a
  // failed encode the clip is still returned.
  EXPECT_EQ(ape::enc::EncodeToMemory(format, clip.pcm.data(), clip.pcm.size(), options, &clip.ape),
            ape::ErrorCode::Ok);
  return clip;
}

void DamageFrame(std::vector<uint8_t>* ape, int32_t frame) {
  ape::test::MemoryStreamIo io(*ape);
  ape::ErrorCode made = ape::ErrorCode::Ok;
  ape::ApeSource source(&made, &io);
  ASSERT_EQ(made, ape::ErrorCode::Ok);
  const auto begin = static_cast<size_t>(source.GetInfo(ape::InfoKey::SeekByte, frame));
  const auto bytes = static_cast<size_t>(source.GetInfo(ape::InfoKey::FrameBytes, frame));
  // ASSERT returns from here with the stream unchanged. Above 64 bytes, the 16 flipped from the
  // midpoint stay inside the frame: 100 bytes give offsets 50 to 65.
  ASSERT_GT(bytes, 64u);
  // XOR with a nonzero value changes every byte it touches and keeps the stream's length; damaging
  // the same frame twice would restore it.
  for (size_t i = begin + bytes / 2; i < begin + bytes / 2 + 16; ++i) (*ape)[i] ^= 0x5A;
}

}  // namespace apehost::test
