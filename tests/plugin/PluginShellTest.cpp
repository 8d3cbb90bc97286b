// The entry point's registrations and the pass-through codecs, through the
// framework as a host drives them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "decoder/container/CpuFeatures.h"
#include "framework/Framework.h"
#include "plugin/Formats.h"
#include "plugin/PluginExports.h"

namespace ape::plugin {
namespace {

using hostfw::RecordKind;

// The registry outlives a single test, so it is cleared before and after; otherwise the count of
// five would depend on which tests ran earlier. The entries are read back only after both
// plugin_open and the callback it hands out have returned 0.
TEST(PluginOpen, RegistersTheFiveRecordsInOrder) {
  hostfw::ClearRegistry();
  PluginCallback callback = nullptr;
  EXPECT_EQ(plugin_open(&callback), 0);
  ASSERT_NE(callback, nullptr);
  EXPECT_EQ(callback(), 0);

  const std::vector<hostfw::RegistryEntry> entries = hostfw::RegistryEntries();
  // This has to stop the test, because the loop below runs to entries.size() and indexes expected
  // with the same number: a sixth entry would read past the array.
  ASSERT_EQ(entries.size(), 5u);
  const std::pair<RecordKind, const void*> expected[] = {
      {RecordKind::Codec, &kApeAudioDecoder},
      {RecordKind::InputFormat, &kApeInputFormat},
      {RecordKind::InputFormat, &kCueInputFormat},
      {RecordKind::Codec, &kApeEncoder},
      {RecordKind::OutputFormat, &kApeOutputFormat}};
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].kind, expected[i].first) << i;
    EXPECT_EQ(entries[i].record, expected[i].second) << i;
  }

  EXPECT_EQ(hostfw::avcodec_find_decoder(0xA0415045u), &kApeAudioDecoder);
  EXPECT_EQ(hostfw::avcodec_find_encoder(0xA0415045u), &kApeEncoder);
  EXPECT_EQ(hostfw::avcodec_find_decoder_by_name("ape_audio"), &kApeAudioDecoder);
  EXPECT_EQ(hostfw::avcodec_find_encoder_by_name("ape"), &kApeEncoder);
  // Decoders and encoders are looked up separately by name: "ape" finds the encoder above but must
  // not find a decoder, whose name is "ape_audio".
  EXPECT_EQ(hostfw::avcodec_find_decoder_by_name("ape"), nullptr);
  EXPECT_EQ(hostfw::av_find_input_format("APE"), &kApeInputFormat);
  EXPECT_EQ(hostfw::av_find_input_format("CUE"), &kCueInputFormat);
  EXPECT_EQ(hostfw::av_find_output_format("ape"), &kApeOutputFormat);
  // The same id as 0xA0415045 above, read as a signed 32-bit number: 2688634949 - 4294967296 =
  // -1606332347.
  EXPECT_EQ(static_cast<int32_t>(kApeOutputFormat.audio_codec), -1606332347);

  // Opening again registers nothing twice.
  EXPECT_EQ(plugin_open(nullptr), 0);
  EXPECT_EQ(hostfw::RegistryEntries().size(), 5u);
  hostfw::ClearRegistry();
}


// The expected blockAlign is two bytes per channel, so 2 channels give 4. The expected frameSize
// depends on the codec alone: 4096 for the decoder and 1024 for the encoder, in mono and stereo
// alike.
struct InitCase {
  const hostfw::AVCodec* codec;
  int channels;
  int blockAlign;
  int frameSize;
};

class PassThroughInit : public ::testing::TestWithParam<InitCase> {};

TEST_P(PassThroughInit, SetsLayoutAndAKeyFrame) {
  const InitCase& c = GetParam();
  hostfw::AVCodecContext* context = hostfw::avcodec_alloc_context();
  context->channels = c.channels;
  ASSERT_EQ(hostfw::avcodec_open(context, c.codec), 0);
  EXPECT_EQ(context->block_align, c.blockAlign);
  EXPECT_EQ(context->frame_size, c.frameSize);
  // Stops the test on null, since the next line dereferences the frame.
  ASSERT_NE(context->coded_frame, nullptr);
  EXPECT_EQ(context->coded_frame->key_frame, 1);
  hostfw::avcodec_free_context(&context);  // releases the coded frame
}

INSTANTIATE_TEST_SUITE_P(Codecs, PassThroughInit,
                         ::testing::Values(InitCase{&kApeAudioDecoder, 2, 4, 4096},
                                           InitCase{&kApeAudioDecoder, 1, 2, 4096},
                                           InitCase{&kApeEncoder, 1, 2, 1024},
                                           InitCase{&kApeEncoder, 2, 4, 1024}));

// A plain TEST that shares only its name with the fixture above; the parameterised cases run under
// the Codecs/ prefix. A refused open must also leave no coded frame behind.
TEST(PassThroughInit, RefusesANegativeChannelCount) {
  hostfw::AVCodecContext* context = hostfw::avcodec_alloc_context();
  context->channels = -1;
  EXPECT_LT(hostfw::avcodec_open(context, &kApeAudioDecoder), 0);
  EXPECT_EQ(context->coded_frame, nullptr);
  hostfw::avcodec_free_context(&context);
}

// room is both the usable size of the output buffer and the value outputSize holds on entry. The
// pair 16384 and 16383 is the boundary: one byte short refuses the whole packet instead of copying
// a part.
struct DecodeCase {
  int inputBytes;
  int room;
  int result;  // < 0: refused
};

class PassThroughDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(PassThroughDecodeTest, CopiesWhatFitsAndRefusesTheRest) {
  const DecodeCase& c = GetParam();
  // The negative case allocates as if it were 0, while the call below still receives -4. The extra
  // byte keeps the vector from being empty, so data() points at real storage even for zero input
  // bytes.
  std::vector<uint8_t> input(static_cast<size_t>(std::max(c.inputBytes, 0)) + 1);
  // The step of 7 is odd, so 256 bytes in a row all differ (1, 8, 15, ...) and a copy shifted by a
  // few bytes fails the comparison.
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i * 7 + 1);
  // Sixteen bytes beyond the stated room hold the same 0xEE marker, so a write past the room shows
  // up as a changed byte instead of running off the vector.
  std::vector<uint8_t> output(static_cast<size_t>(c.room) + 16, 0xEE);
  int outputSize = c.room;
  const int result =
      PassThroughDecode(nullptr, output.data(), &outputSize, input.data(), c.inputBytes);
  // A refusal must set outputSize to 0 and leave the entire buffer, room and margin, as it was.
  if (c.result < 0) {
    EXPECT_LT(result, 0);
    EXPECT_EQ(outputSize, 0);
    for (uint8_t b : output) ASSERT_EQ(b, 0xEE);
    return;
  }
  EXPECT_EQ(result, c.result);
  // outputSize went in as the room and must come back as the bytes written: 16384 becomes 12288 in
  // the case with space to spare.
  EXPECT_EQ(outputSize, c.inputBytes);
  EXPECT_EQ(std::memcmp(output.data(), input.data(), static_cast<size_t>(c.inputBytes)), 0);
  EXPECT_EQ(output[static_cast<size_t>(c.inputBytes)], 0xEE);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PassThroughDecodeTest,
                         ::testing::Values(DecodeCase{0, 0, 0}, DecodeCase{0, 100, 0},
                                           DecodeCase{16384, 16384, 16384},
                                           DecodeCase{12288, 16384, 12288},
                                           DecodeCase{16384, 16383, -1}, DecodeCase{-4, 100, -1}));

// An accepted result is frameSize * channels * 2 bytes: 1024 * 2 * 2 = 4096, and 2048 in mono.
// More room does not change it, and 4095 bytes of room refuse the stereo frame.
struct EncodeCase {
  int channels;
  int frameSize;
  int room;
  int result;  // < 0: refused
};

class PassThroughEncodeTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(PassThroughEncodeTest, CopiesOneFrameOfSixteenBitSamples) {
  const EncodeCase& c = GetParam();
  // The codec function is called directly, without avcodec_open, so the two fields set here are
  // the only ones that differ from zero.
  hostfw::AVCodecContext context{};
  context.channels = c.channels;
  context.frame_size = c.frameSize;
  // Sized for two channels in every case, so a mono frame uses half of it. The 8 spare bytes keep
  // the vector non-empty when frameSize is 0.
  std::vector<uint8_t> samples(static_cast<size_t>(c.frameSize) * 2 * 2 + 8);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint8_t>(i * 13 + 5);
  std::vector<uint8_t> output(static_cast<size_t>(c.room) + 16, 0xEE);
  const int result = PassThroughEncode(&context, output.data(), c.room, samples.data());
  if (c.result < 0) {
    EXPECT_LT(result, 0);
    for (uint8_t b : output) ASSERT_EQ(b, 0xEE);
    return;
  }
  // Must stop the test on a mismatch, because result is then used as the comparison length and as
  // an index into output.
  ASSERT_EQ(result, c.result);
  EXPECT_EQ(std::memcmp(output.data(), samples.data(), static_cast<size_t>(result)), 0);
  EXPECT_EQ(output[static_cast<size_t>(result)], 0xEE);
}

INSTANTIATE_TEST_SUITE_P(Layouts, PassThroughEncodeTest,
                         ::testing::Values(EncodeCase{2, 1024, 4096, 4096},
                                           EncodeCase{2, 1024, 8192, 4096},
                                           EncodeCase{1, 1024, 2048, 2048},
                                           EncodeCase{2, 1024, 4095, -1}, EncodeCase{2, 0, 0, 0}));

}  // namespace
}  // namespace ape::plugin
