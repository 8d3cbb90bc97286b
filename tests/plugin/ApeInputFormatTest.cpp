// The "APE" input format on streams in memory: probing, header facts,
// packets, corrupt-packet flags, exact seeking and the streams it refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "decoder/container/ApeSource.h"
#include "plugin/Formats.h"
#include "tests/current/DecoderTestSupport.h"
#include "tests/support/StreamWriter.h"

namespace ape::plugin {
namespace {

using test::Content;

// Runs kApeInputFormat the way the framework does, on streams held in memory. Opened copies the
// given bytes, opens a byte stream over that copy and hands it to the format, leaving the answer
// in result; a temporary may therefore be passed in. Next then pulls one packet at a time and
// gathers the bytes, which the tests compare with the PCM that was encoded. Tests that read
// packets or touch the context first require result to be 0.
struct Opened {
  explicit Opened(const std::vector<uint8_t>& data) : bytes(data) {
    pb = hostfw::url_alloc();
    EXPECT_EQ(hostfw::url_open_memory(pb, bytes.data(), bytes.size(), "mem.ape"), 0);
    int score = 0;
    result =
        hostfw::av_open_input_stream(&context, pb, "mem.ape", &kApeInputFormat, nullptr, &score);
  }
  // The context goes first because it was opened on pb; pb is freed even when opening gave no
  // context.
  ~Opened() {
    if (context != nullptr) hostfw::av_close_input_file(&context);
    hostfw::url_free(&pb);
  }
  // Size and flags of the next packet; its bytes appended to pcm.
  int Next(std::vector<uint8_t>* pcm, int* flags = nullptr) {
    // With a size of zero or below, pcm and flags stay untouched, so a caller's flags keep the
    // value of the packet before.
    hostfw::AVPacket packet;
    hostfw::av_init_packet(&packet);
    const int size = hostfw::av_read_packet(context, &packet);
    if (size > 0) {
      if (pcm != nullptr) pcm->insert(pcm->end(), packet.data, packet.data + size);
      if (flags != nullptr) *flags = packet.flags;
      hostfw::av_free_packet(&packet);
    }
    return size;
  }
  std::vector<uint8_t> bytes;
  hostfw::ByteIOContext* pb = nullptr;
  hostfw::AVFormatContext* context = nullptr;
  int result = -1;
};

TEST(ApeInputFormat, Probe) {
  // Larger than both sizes tried, so only the declared buf_size differs between the first two
  // calls.
  std::vector<uint8_t> buffer(1100, 0);
  std::memcpy(buffer.data(), "MAC ", 4);
  hostfw::AVProbeData probe{buffer.data(), 1024};
  EXPECT_EQ(ApeProbe(&probe), 0);  // exactly 1024 is not enough
  probe.buf_size = 1025;
  EXPECT_EQ(ApeProbe(&probe), 100);
  buffer[3] = 'X';
  EXPECT_EQ(ApeProbe(&probe), 0);
}

TEST(ApeInputFormat, PacketsCarryTheWholeStream) {
  struct Case {
    // packetBytes is 4096 blocks of bits / 8 * channels bytes: 4096 * 2 * 2 = 16384, 4096 * 3 =
    // 12288 and 4096 * 2 = 8192.
    int32_t bits, channels, packetBytes;
  };
  for (const Case& c : {Case{16, 2, 16384}, Case{24, 1, 12288}, Case{8, 2, 8192}}) {
    const enc::PcmFormat format{48000, c.bits, c.channels};
    const std::vector<uint8_t> pcm = test::MakePcm(format, 10000, Content::Music, 4);
    Opened o(test::Encode(format, pcm, 3990, 2000, 3000));
    ASSERT_EQ(o.result, 0);
    ASSERT_EQ(o.context->nb_streams, 1u);
    const hostfw::AVStream* stream = o.context->streams[0];
    EXPECT_EQ(stream->codec->codec_id, APE_CODEC_ID);
    EXPECT_EQ(stream->codec->channels, c.channels);
    EXPECT_EQ(stream->codec->sample_rate, 48000);
    EXPECT_EQ(stream->codec->bits_per_sample, c.bits);
    EXPECT_EQ(stream->duration, 208000);  // 10000 blocks at 48 kHz: 208 ms
    EXPECT_EQ(o.context->duration, 208000);
    std::vector<uint8_t> got;
    EXPECT_EQ(o.Next(&got), c.packetBytes);
    EXPECT_EQ(o.Next(&got), c.packetBytes);
    // 10000 - 2 * 4096 leaves 1808 blocks, 7232 bytes in 16-bit stereo. The product is taken
    // before the division, since 1808 / 4096 alone would be 0 in integers.
    EXPECT_EQ(o.Next(&got), c.packetBytes * (10000 - 8192) / 4096);  // the short last one
    // The end is an error code, not a size of 0; Next adds nothing for it, so got can still equal
    // pcm.
    EXPECT_EQ(o.Next(&got), hostfw::kErrorGeneral);
    EXPECT_TRUE(got == pcm);
  }
}

TEST(ApeInputFormat, CorruptFramesAreFlaggedNotDropped) {
  const enc::PcmFormat format{44100, 16, 2};
  const std::vector<uint8_t> pcm = test::MakePcm(format, 12288, Content::Music, 9);
  std::vector<uint8_t> bytes = test::Encode(format, pcm, 3990, 3000, 4096);
  {
    // A separate source is opened just to learn where frame 2 starts. The damage must be done
    // before Opened below takes its copy.
    test::MemoryStreamIo io(bytes);
    ErrorCode rc;
    ApeSource source(&rc, &io);
    ASSERT_EQ(rc, ErrorCode::Ok);
    bytes[static_cast<size_t>(source.GetInfo(InfoKey::SeekByte, 2) + 40)] ^= 0x40;  // frame 2
  }
  Opened o(bytes);
  ASSERT_EQ(o.result, 0);
  std::vector<uint8_t> got;
  // All bits set, so the first check for a clear corrupt bit fails if Next never stores the flags.
  int flags = -1;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(o.Next(&got, &flags), 16384);
    EXPECT_EQ(flags & hostfw::kPacketFlagCorrupt, 0);
  }
  // The damaged frame still yields a packet of full length, which keeps later audio at its right
  // time.
  EXPECT_EQ(o.Next(&got, &flags), 16384);
  EXPECT_NE(flags & hostfw::kPacketFlagCorrupt, 0);
  // The first two packets, 2 * 16384 = 32768 bytes, match the source; the third is all zero bytes,
  // with no partly decoded samples.
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 32768, pcm.begin()));
  EXPECT_TRUE(std::all_of(got.begin() + 32768, got.end(), [](uint8_t b) { return b == 0; }));
}

TEST(ApeInputFormat, SeeksToTheExactBlock) {
  const enc::PcmFormat format{44100, 16, 2};
  const std::vector<uint8_t> pcm = test::MakePcm(format, 30000, Content::Mixed, 6);
  // In frames of 2048 blocks, block 5444 is block 1348 of frame 2, so the seek has to land inside
  // a frame and not just at its start.
  Opened o(test::Encode(format, pcm, 3990, 2000, 2048));
  ASSERT_EQ(o.result, 0);
  hostfw::AVStream* stream = o.context->streams[0];
  // 123456 us at 44.1 kHz is block 5444 (5444.4), not the block of 0 s.
  EXPECT_EQ(hostfw::av_seek_frame(o.context, 0, 123456, 0), 0);
  // The time asked for is kept as it is, not rounded to the start of block 5444, which is at about
  // 123447 us.
  EXPECT_EQ(stream->cur_dts, 123456);
  std::vector<uint8_t> got;
  ASSERT_EQ(o.Next(&got), 16384);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), pcm.begin() + 5444 * 4));
  // Past the end: back to the first block.
  EXPECT_EQ(hostfw::av_seek_frame(o.context, 0, 5000000, 0), 0);
  EXPECT_EQ(stream->cur_dts, 0);
  // Without this the comparison would start at the packet read after the first seek.
  got.clear();
  ASSERT_EQ(o.Next(&got), 16384);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), pcm.begin()));
  // Multiplying this time by the sample rate would overflow 64 bits; it must end like any other
  // time past the end.
  EXPECT_EQ(hostfw::av_seek_frame(o.context, 0, INT64_MAX, 0), 0);
  EXPECT_EQ(stream->cur_dts, 0);
}

TEST(ApeInputFormat, RefusedStreamsFailTheHeader) {
  // Not an APE stream at all.
  std::vector<uint8_t> junk(3000, 0x11);
  // The magic and a length over 1024 are what the Probe test needs for a score, so here the
  // refusal has to come from opening.
  std::memcpy(junk.data(), "MAC ", 4);
  EXPECT_EQ(Opened(junk).result, hostfw::kErrorGeneral);

  test::CurrentHeaderLayout h;
  h.formatFlags = 0x20;
  h.blocksPerFrame = 1000;
  h.finalFrameBlocks = 10;
  h.totalFrames = 1;
  h.seekTable = {80};
  // The level is the value under test. Its answer is kErrorUnsupported, distinct from the
  // kErrorGeneral of the other two streams.
  h.compressionLevel = 1234;
  test::ByteWriter level;
  test::WriteCurrentHeader(level, h);
  level.Zeros(2000);
  EXPECT_EQ(Opened(level.Take()).result, hostfw::kErrorUnsupported);

  // Between the legacy and the current decoders' versions.
  test::LegacyHeaderLayout l;
  l.version = 3925;
  l.formatFlags = 0x20;
  l.finalFrameBlocks = 10;
  l.seekByteTable = {36};
  test::ByteWriter legacy;
  test::WriteLegacyHeader(legacy, l);
  legacy.Zeros(2000);
  EXPECT_EQ(Opened(legacy.Take()).result, hostfw::kErrorGeneral);
}

}  // namespace
}  // namespace ape::plugin
