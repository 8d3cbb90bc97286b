// The framework layer: URL parameters, probing, opening and running an input
// format end to end, packets, streams and the byte stream operations.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "framework/Framework.h"
#include "framework/InputRun.h"
#include "tests/support/TempDir.h"

namespace hostfw {
namespace {

// Runs the framework against fake formats and a fake decoder whose behaviour is known exactly,
// then checks packets, streams and byte streams on their own. A fake format is registered or
// passed in, the framework probes and opens it, and its callbacks keep their progress in the
// context's private data. What must outlast a context is recorded in file-level variables.
// Registration is global, so the fixture empties the registry and resets those variables around
// its tests. Byte patterns that depend on position let a read from the wrong offset show up.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 29 + 3);
  return bytes;
}

// A file in a folder of its own, both removed with the object.
class TempFile {
 public:
  TempFile(const std::string& name, const std::vector<uint8_t>& bytes)
      : path_(dir_.Write(name, bytes)) {}
  const std::string& Path() const { return path_; }

 private:
  // Must stay declared ahead of path_: members are built in this order, and path_ is filled by a
  // call on dir_.
  ape::test::TempDir dir_;
  std::string path_;
};

TEST(UrlParameters, SplitAtEveryBar) {
  struct Case {
    const char* url;
    const char* path;
    std::vector<const char*> parameters;  // then null
  };
  // Each bar opens one more parameter, even an empty one. A single trailing bar therefore gives
  // one empty string, while no bar gives none, and the two bars that end the fourth case give two.
  const Case cases[] = {
      {"disc.cue|3", "disc.cue", {"3"}},
      {"disc.cue", "disc.cue", {}},
      {"disc.cue|", "disc.cue", {""}},
      {"disc.cue|03|x||", "disc.cue", {"03", "x", "", ""}},
      {"|1", "", {"1"}},
  };
  // The content plays no part here; the memory stream only needs something to open under the given
  // name.
  const uint8_t byte = 0;
  for (const Case& c : cases) {
    ByteIOContext* s = url_alloc();
    ASSERT_EQ(url_open_memory(s, &byte, 1, c.url), 0);
    EXPECT_STREQ(url_fileno(s)->filename, c.path) << c.url;
    for (size_t i = 0; i < c.parameters.size(); ++i) {
      EXPECT_STREQ(url_get_parm(s, static_cast<int>(i)), c.parameters[i]) << c.url << " " << i;
    }
    // One past the last parameter answers null, which is how a caller tells a missing parameter
    // from an empty one.
    EXPECT_EQ(url_get_parm(s, static_cast<int>(c.parameters.size())), nullptr) << c.url;
    EXPECT_EQ(url_get_parm(s, -1), nullptr);
    url_free(&s);
  }
  EXPECT_EQ(url_get_parm(nullptr, 0), nullptr);
}

// ---- Fake formats ------------------------------------------------------------

struct ProbeLog {
  int calls = 0;
  // Starts at -1 so that a probe which did not run differs from one that was shown 0 bytes.
  int lastSize = -1;
  bool paddingZero = false;
};
ProbeLog probeLog;

int ProbeTen(const AVProbeData*) { return 10; }
int ProbeZero(const AVProbeData*) { return 0; }
int ProbeEighty(const AVProbeData* p) {
  ++probeLog.calls;
  probeLog.lastSize = p->buf_size;
  probeLog.paddingZero = true;
  // Reads beyond buf_size on purpose: whoever calls a probe must supply kProbePadding zero bytes
  // after the data. One nonzero byte clears the flag for good.
  for (int i = 0; i < kProbePadding; ++i) probeLog.paddingZero &= p->buf[p->buf_size + i] == 0;
  return 80;
}
int ProbeEightyToo(const AVProbeData*) { return 80; }

// A format whose stream holds `packets` packets of 100 bytes, the second one
// flagged corrupt; its private state counts what the framework called.
constexpr CodecID kFakeCodec = 0x12345678;
// Lives in priv_data. FakeHeader writes to it without allocating, so the framework must have set
// aside the size given in the format's table entry before it reads the header.
struct FakeState {
  int packetsLeft;
  int closes;
  int64_t lastSeek;
};
// Kept outside FakeState, so it can still be read once closing has set the context to null.
int fakeCloses = 0;
bool fakeHeaderFails = false;

int FakeHeader(AVFormatContext* c, AVFormatParameters*) {
  FakeState* state = static_cast<FakeState*>(c->priv_data);
  state->packetsLeft = 3;
  // The stream count before the call serves as the new id, so the first stream gets id 0.
  AVStream* stream = av_new_stream(c, static_cast<int>(c->nb_streams));
  if (stream == nullptr) return kErrorNoMemory;
  // A time base of 1/1000000 makes timestamps microseconds, in a 32-bit counter.
  av_set_pts_info(stream, 32, 1, 1000000);
  stream->codec->codec_type = kMediaTypeAudio;
  stream->codec->codec_id = kFakeCodec;
  // The failure comes last, when the private state and a stream already exist, so the framework
  // has something to clean up.
  return fakeHeaderFails ? kErrorIo : 0;
}
int FakePacket(AVFormatContext* c, AVPacket* p) {
  FakeState* state = static_cast<FakeState*>(c->priv_data);
  // Any negative result ends the reading loop; ReadAll is expected to answer 0 after this one.
  if (state->packetsLeft == 0) return -1;
  if (av_new_packet(p, 100) < 0) return kErrorNoMemory;
  // packetsLeft runs 3, 2, 1, so the packets are filled with 0, 1 and 2, and the one read at 2
  // carries the corrupt flag.
  std::memset(p->data, 3 - state->packetsLeft, 100);
  if (state->packetsLeft == 2) p->flags |= kPacketFlagCorrupt;
  --state->packetsLeft;
  return p->size;
}
int FakeClose(AVFormatContext*) {
  ++fakeCloses;
  return 0;
}
int FakeSeek(AVFormatContext* c, int, int64_t timestamp, int) {
  static_cast<FakeState*>(c->priv_data)->lastSeek = timestamp;
  return 0;
}

// The decoder adds 1 to every byte, so that a test sees it ran.
int FakeDecode(AVCodecContext*, void* out, int* outSize, const uint8_t* in, int inSize) {
  // outSize works both ways: the room in the output buffer on entry, the bytes produced on return.
  if (inSize > *outSize) return kErrorInvalid;
  for (int i = 0; i < inSize; ++i) static_cast<uint8_t*>(out)[i] = static_cast<uint8_t>(in[i] + 1);
  *outSize = inSize;
  return inSize;
}

// Has a probe and no reading callbacks, so it can take part in ranking but must not win an actual
// open.
const AVInputFormat kTen = {"ten",   "scores 10", 0,       ProbeTen, nullptr, nullptr,
                            nullptr, nullptr,     nullptr, 0,        nullptr};
const AVInputFormat kZero = {"zero",  "scores 0", 0,       ProbeZero, nullptr, nullptr,
                             nullptr, nullptr,    nullptr, 0,         nullptr};
const AVInputFormat kEighty = {"eighty",    "scores 80", static_cast<int>(sizeof(FakeState)),
                               ProbeEighty, FakeHeader,  FakePacket,
                               FakeClose,   FakeSeek,    nullptr,
                               0,           nullptr};
const AVInputFormat kEightyToo = {"eighty2", "scores 80 as well",
                                  0,         ProbeEightyToo,
                                  nullptr,   nullptr,
                                  nullptr,   nullptr,
                                  nullptr,   0,
                                  nullptr};
// Without a probe it cannot win by score. The tests reach it as a forced format, as the fallback
// or by its name.
const AVInputFormat kUnprobed = {"fake",    "no probe", static_cast<int>(sizeof(FakeState)),
                                 nullptr,   FakeHeader, FakePacket,
                                 FakeClose, FakeSeek,   nullptr,
                                 0,         nullptr};
const AVCodec kFakeDecoder = {"fake_audio", kMediaTypeAudio, kFakeCodec, 0, nullptr,
                              nullptr,      nullptr,         FakeDecode, 0, "adds one"};

class FrameworkFormats : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearRegistry();
    probeLog = {};
    fakeCloses = 0;
    fakeHeaderFails = false;
  }
  // Emptied here as well as in SetUp, so that no fake stays registered for tests outside this
  // fixture.
  void TearDown() override { ClearRegistry(); }
};

TEST_F(FrameworkFormats, ProbingTakesTheBestScoreFirstRegisteredOnATie) {
  av_register_input_format(&kTen);
  av_register_input_format(&kZero);
  av_register_input_format(&kEighty);
  av_register_input_format(&kEightyToo);
  av_register_input_format(&kUnprobed);
  // A direct call to the prober has to bring its own padding, because ProbeEighty reads past the
  // 10 data bytes.
  const std::vector<uint8_t> bytes(10 + kProbePadding, 0);
  const AVProbeData data{bytes.data(), 10};
  int score = -1;
  EXPECT_EQ(av_probe_input_format2(&data, &score), &kEighty);
  EXPECT_EQ(score, 80);

  ClearRegistry();
  av_register_input_format(&kZero);
  // A score of 0 counts as no match. The score is still written, replacing the 80 left from the
  // call above.
  EXPECT_EQ(av_probe_input_format2(&data, &score), nullptr);
  EXPECT_EQ(score, 0);
}

TEST_F(FrameworkFormats, ProbesSeeTwoKilobytesOrTheWholeShorterInput) {
  av_register_input_format(&kEighty);
  // The first size exceeds the probe limit and is cut; 300 is passed whole, and an empty file is
  // still probed, with size 0.
  for (const size_t size : {size_t{5000}, size_t{2048}, size_t{300}, size_t{0}}) {
    const TempFile file("in.bin", Pattern(size));
    AVFormatContext* context = nullptr;
    int score = 0;
    ASSERT_EQ(av_open_input_file(&context, file.Path().c_str(), nullptr, nullptr, &score), 0);
    EXPECT_EQ(score, 80);
    EXPECT_EQ(probeLog.lastSize, static_cast<int>(std::min<size_t>(size, kProbeBytes)));
    EXPECT_TRUE(probeLog.paddingZero);
    // Probing leaves the stream at its start.
    EXPECT_EQ(url_ftell(context->pb), 0);
    av_close_input_file(&context);
    EXPECT_EQ(context, nullptr);
  }
}

TEST_F(FrameworkFormats, OpeningFallsBackOrNamesTheFailure) {
  av_register_input_format(&kZero);
  const TempFile file("in.bin", Pattern(100));
  AVFormatContext* context = nullptr;
  // The third argument forces a format and the fourth is a fallback for when probing finds none.
  // Neither is given here, and the only registered format scores 0.
  EXPECT_EQ(av_open_input_file(&context, file.Path().c_str(), nullptr, nullptr, nullptr),
            kErrorNoFormat);
  EXPECT_EQ(context, nullptr);
  ASSERT_EQ(
      av_open_input_file(&context, (file.Path() + "|2").c_str(), nullptr, &kUnprobed, nullptr), 0);
  EXPECT_EQ(context->iformat, &kUnprobed);
  // The context keeps the name as it was passed, bar included, while the stream opens only the
  // part before it.
  EXPECT_STREQ(context->filename, (file.Path() + "|2").c_str());
  EXPECT_STREQ(url_get_parm(context->pb, 0), "2");
  av_close_input_file(&context);
  EXPECT_EQ(fakeCloses, 1);
  // The error of the file itself comes through; 2 is the usual ENOENT, negated.
  EXPECT_EQ(av_open_input_file(&context, "/nonexistent/x.ape", &kUnprobed, nullptr, nullptr), -2);
}

TEST_F(FrameworkFormats, AFailedHeaderIsClosedToo) {
  const TempFile file("in.bin", Pattern(100));
  fakeHeaderFails = true;
  AVFormatContext* context = nullptr;
  EXPECT_EQ(av_open_input_file(&context, file.Path().c_str(), &kUnprobed, nullptr, nullptr),
            kErrorIo);
  EXPECT_EQ(context, nullptr);
  // A format's close callback therefore has to cope with a header that was read only in part.
  EXPECT_EQ(fakeCloses, 1);
}

TEST_F(FrameworkFormats, ARunPassesPacketsThroughTheDecoder) {
  av_register_input_format(&kEighty);
  register_avcodec(&kFakeDecoder);
  // The fake never reads its input, so these bytes serve the probe alone.
  const std::vector<uint8_t> bytes = Pattern(64);
  InputRun run;
  ASSERT_EQ(run.OpenMemory(bytes.data(), bytes.size(), "mem.bin"), 0);
  EXPECT_EQ(run.ProbeScore(), 80);
  EXPECT_EQ(run.Decoder(), &kFakeDecoder);
  ASSERT_NE(run.Stream(), nullptr);
  EXPECT_EQ(run.Stream()->time_base.den, 1000000);
  EXPECT_EQ(run.Stream()->pts_wrap_bits, 32);
  EXPECT_EQ(run.Seek(1234), 0);
  EXPECT_EQ(static_cast<FakeState*>(run.Context()->priv_data)->lastSeek, 1234);

  std::vector<uint8_t> pcm;
  int packets = 0, corrupt = 0;
  // A corrupt packet is counted but still decoded, which is why all 300 bytes arrive. Payloads 0,
  // 1 and 2 come out as 1, 2 and 3, and the indexes below fall in the first, second and third
  // packet.
  EXPECT_EQ(run.ReadAll(&pcm, &packets, &corrupt), 0);
  EXPECT_EQ(packets, 3);
  EXPECT_EQ(corrupt, 1);
  ASSERT_EQ(pcm.size(), 300u);
  EXPECT_EQ(pcm[0], 1);
  EXPECT_EQ(pcm[150], 2);
  EXPECT_EQ(pcm[299], 3);
  run.Close();
  EXPECT_EQ(fakeCloses, 1);
  EXPECT_EQ(run.Context(), nullptr);

  // Without a decoder for the codec id, packets come as they are; by name, no probe runs.
  ClearRegistry();
  av_register_input_format(&kUnprobed);
  // The same run object is opened again after Close, this time by format name.
  ASSERT_EQ(run.OpenMemory(bytes.data(), bytes.size(), "mem.bin", "fake"), 0);
  pcm.clear();
  EXPECT_EQ(run.ReadDecoded(&pcm), 100);
  EXPECT_EQ(pcm, std::vector<uint8_t>(100, 0));
  // An unknown format name is reported even though the path does not exist either.
  EXPECT_EQ(run.Open("/nonexistent", "nosuchformat"), kErrorNoFormat);
}

TEST(FrameworkStreams, StopAtTheLimitAndKeepTheirTimeBase) {
  AVFormatContext* context = nullptr;
  const AVOutputFormat format = {"o", nullptr, nullptr, nullptr, 0, 0,
                                 0,   nullptr, nullptr, nullptr, 0};
  ASSERT_EQ(av_alloc_output_context(&context, &format, "out"), 0);
  for (int i = 0; i < kMaxStreams; ++i) {
    AVStream* stream = av_new_stream(context, i);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->index, i);
    EXPECT_EQ(stream->id, i);
    ASSERT_NE(stream->codec, nullptr);
  }
  // One stream too many is refused, and the count checked next must not have moved.
  EXPECT_EQ(av_new_stream(context, kMaxStreams), nullptr);
  EXPECT_EQ(context->nb_streams, static_cast<unsigned int>(kMaxStreams));
  av_set_pts_info(context->streams[0], 32, 1, 1000000);
  EXPECT_EQ(context->streams[0]->time_base.num, 1);
  EXPECT_EQ(context->streams[0]->time_base.den, 1000000);
  avformat_free_context(&context);
}

// Nothing resets this, so the exact count below relies on a single test using it.
int destructCalls = 0;
void CountingDestruct(AVPacket* p) {
  ++destructCalls;
  // Passes on to the standard release; counting alone would leak the buffer.
  av_destruct_packet(p);
}

TEST(FrameworkPackets, AreZeroPaddedAndReleasedOnce) {
  AVPacket packet;
  ASSERT_EQ(av_new_packet(&packet, 16384), 0);
  EXPECT_EQ(packet.size, 16384);
  for (int i = 0; i < kPacketPadding; ++i) ASSERT_EQ(packet.data[16384 + i], 0);
  EXPECT_EQ(packet.pts, kNoPtsValue);
  packet.destruct = CountingDestruct;
  av_free_packet(&packet);
  // The first call must leave the packet in a state where a second does nothing, or the counter
  // reaches 2.
  av_free_packet(&packet);
  EXPECT_EQ(destructCalls, 1);
  EXPECT_EQ(packet.data, nullptr);
  // A refused size leaves data null, and a size of 0 below is a valid packet that still has to be
  // freed.
  EXPECT_LT(av_new_packet(&packet, -1), 0);
  EXPECT_EQ(packet.data, nullptr);
  ASSERT_EQ(av_new_packet(&packet, 0), 0);
  av_free_packet(&packet);
}

TEST(FrameworkByteStreams, SeekReadAndWriteAsDocumented) {
  const std::vector<uint8_t> bytes = Pattern(3000);
  // A colon in the name is no protocol.
  const TempFile file("a:b.ape", bytes);
  ByteIOContext* s = url_alloc();
  ASSERT_EQ(url_fopen(s, file.Path().c_str(), kUrlReadOnly), 0);
  EXPECT_EQ(url_filesize(url_fileno(s)), 3000);
  // The last argument is 0 for the start, 1 for the current position and 2 for the end: 3000 - 32
  // = 2968, and 10 further is 2978.
  EXPECT_EQ(url_fseek(s, -32, 2), 2968);
  EXPECT_EQ(url_fseek(s, 10, 1), 2978);
  EXPECT_EQ(url_fseek(s, 5, 0), 5);
  EXPECT_EQ(url_fseek(s, 0, 3), -1);
  // From 5, six back would be -1. Failed seeks must leave the position alone, as the next line
  // checks.
  EXPECT_EQ(url_fseek(s, -6, 1), -1);
  EXPECT_EQ(url_ftell(s), 5);
  EXPECT_EQ(put_buffer(s, bytes.data(), 4), -1);

  // Buffered and direct reads take turns without losing their place.
  uint8_t a[10], b[10], c[10];
  ASSERT_EQ(get_buffer(s, a, 10), 10);
  // The buffered layer may have read ahead of what it delivered, so the direct read must go on
  // from the logical position: bytes 5 to 14, then 15 to 24, then 25 to 34.
  ASSERT_EQ(url_read(url_fileno(s), b, 10), 10);
  ASSERT_EQ(get_buffer(s, c, 10), 10);
  EXPECT_EQ(std::memcmp(a, bytes.data() + 5, 10), 0);
  EXPECT_EQ(std::memcmp(b, bytes.data() + 15, 10), 0);
  EXPECT_EQ(std::memcmp(c, bytes.data() + 25, 10), 0);
  EXPECT_EQ(url_ftell(s), 35);
  EXPECT_EQ(url_fseek(s, -4, 2), 2996);
  // Only 4 bytes remain after 2996, so the read comes back short; the end itself gives 0, not an
  // error.
  EXPECT_EQ(url_read(url_fileno(s), a, 10), 4);
  EXPECT_EQ(url_read(url_fileno(s), a, 10), 0);
  EXPECT_EQ(get_buffer(s, a, 10), 0);

  // Closed, the object stays and answers failures.
  url_fclose(s);
  EXPECT_EQ(url_ftell(s), -1);
  EXPECT_EQ(url_fseek(s, 0, 0), -1);
  EXPECT_LT(get_buffer(s, a, 10), 0);
  // Closing kept the object for the failing calls above; this releases it and clears the pointer.
  url_free(&s);
  EXPECT_EQ(s, nullptr);
}

}  // namespace
}  // namespace hostfw
