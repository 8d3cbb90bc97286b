// The C interface of libapedecode (and the ape_encoder_* layer of
// libapecompress) over streams of our encoder: the PCM must be the C++
// decoder's, in every read size and sample form, across seeks, threads and
// damaged frames.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "decoder/container/ApeSource.h"
#include "include/apecompress.h"
#include "include/apedecode.h"
#include "tests/api/StreamDamage.h"
#include "tests/current/DecoderTestSupport.h"
#include "tests/support/StreamWriter.h"
#include "tests/support/TempDir.h"

namespace ape::test {
namespace {

// Encodes generated PCM, opens the result through the C interface and compares what comes back
// with the source or with the C++ decoder's output. Handle owns a decoder opened from memory and
// closes it on scope exit, also after a failed assertion. Info, ReadAll, TakeDamaged and Samples
// wrap the C calls and convert PCM, while Fixture supplies the stream that many tests share. A
// decoder carries its position, thread count, pending damage list and read error from call to
// call, so the order of calls within a test matters.
struct Handle {
  explicit Handle(const std::vector<uint8_t>& bytes) {
    d = ape_decoder_open_memory(bytes.data(), bytes.size(), &error);
  }
  ~Handle() { ape_decoder_close(d); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ape_decoder* d = nullptr;
  int error = 1;
};

ape_stream_info Info(const ape_decoder* d) {
  ape_stream_info info{};
  // The caller states the struct's size before the call; a size of 0 is refused with
  // APE_ERROR_INVALID_ARGUMENT.
  info.struct_size = sizeof info;
  EXPECT_EQ(ape_decoder_info(d, &info), APE_OK);
  return info;
}

// Reads to the end in calls of the given sizes in turn.
std::vector<uint8_t> ReadAll(ape_decoder* d, const std::vector<int64_t>& sizes = {4096}) {
  const ape_stream_info info = Info(d);
  std::vector<uint8_t> out;
  for (size_t i = 0;; ++i) {
    // Sizes are used in rotation. With {1, 333, 4096, 1 << 20} on 5000 blocks and full reads, the
    // fourth call gets the remaining 570 and the fifth, asking for 1 again, gets 0 and ends the
    // loop.
    const int64_t want = sizes[i % sizes.size()];
    std::vector<uint8_t> buffer(static_cast<size_t>(want * info.block_align));
    const int64_t got = ape_decoder_read(d, buffer.data(), want);
    EXPECT_GE(got, 0) << ape_strerror(static_cast<int>(got));
    // Zero is the end and a negative value an error. The check above does not stop the test, so
    // the loop must leave here or it would repeat a failing read forever.
    if (got <= 0) break;
    EXPECT_LE(got, want);
    // Counts are in blocks, so they are scaled by block_align to get bytes; only the part that was
    // delivered is kept.
    out.insert(out.end(), buffer.begin(), buffer.begin() + got * info.block_align);
  }
  return out;
}

// Empties the decoder's list of damaged frames, since frames handed out are not reported again.
// The returned count covers every waiting frame and may exceed the capacity, so this helper relies
// on at most 64 waiting; the shared stream has 20 frames.
std::vector<int64_t> TakeDamaged(ape_decoder* d) {
  std::vector<int64_t> frames(64);
  const int n = ape_decoder_damaged_frames(d, frames.data(), 64);
  EXPECT_GE(n, 0);
  frames.resize(static_cast<size_t>(std::max(n, 0)));
  return frames;
}

// The PCM's samples as signed values at the stream's width.
std::vector<int32_t> Samples(const std::vector<uint8_t>& pcm, int bits) {
  std::vector<int32_t> out;
  const size_t step = static_cast<size_t>(bits / 8);
  for (size_t i = 0; i + step <= pcm.size(); i += step) {
    // 8-bit PCM is unsigned around 128: byte 128 becomes 0 and byte 0 becomes -128.
    if (bits == 8) out.push_back(pcm[i] - 128);
    // Little-endian bytes 00 80 combine to 32768, which the cast turns into -32768.
    if (bits == 16) out.push_back(static_cast<int16_t>(pcm[i] | pcm[i + 1] << 8));
    if (bits == 24) {
      const int32_t v = pcm[i] | pcm[i + 1] << 8 | pcm[i + 2] << 16;
      // Extends the sign by hand, as there is no 24-bit type: 0xFFFFFF is 16777215, less 16777216
      // gives -1.
      out.push_back(v >= 0x800000 ? v - 0x1000000 : v);
    }
  }
  return out;
}

// Level 5000 is tried from version 3950 on; for older versions the list ends at 4000.
std::vector<int32_t> Levels(int32_t version) {
  std::vector<int32_t> levels = {1000, 2000, 3000, 4000};
  if (version >= 3950) levels.push_back(5000);
  return levels;
}

TEST(DecodeApi, EveryVersionLevelWidthAndChannelCountDecodesLikeTheLibrary) {
  const int32_t versions[] = {3930, 3945, 3950, 3960, 3980, 3990};
  for (int32_t version : versions) {
    for (int32_t level : Levels(version)) {
      for (int32_t bits : {8, 16, 24}) {
        for (int32_t channels : {1, 2}) {
          const enc::PcmFormat format{44100, bits, channels};
          const std::string what = Describe(format, version, level);
          const auto pcm = MakePcm(format, 5000, Content::Mixed,
                                   static_cast<uint32_t>(version + level + bits), 700);
          // From version 3980 on, 5000 blocks in frames of 1500 make four frames, the last holding
          // 500, so a short final frame is covered too. Older versions pass 0 in place of a frame
          // length.
          const auto bytes = Encode(format, pcm, version, level, version >= 3980 ? 1500 : 0);
          OpenStream reference(bytes);
          ASSERT_NE(reference.decoder, nullptr) << what;
          const Decoded expected = DecodeAll(*reference.decoder);
          // Checks the C++ decoder against the source first, so a mismatch further down points to
          // the C layer and not to the encoder or the decoder beneath it.
          ASSERT_TRUE(expected.pcm == pcm) << what;

          Handle h(bytes);
          ASSERT_NE(h.d, nullptr) << what << ": " << ape_strerror(h.error);
          const ape_stream_info info = Info(h.d);
          EXPECT_EQ(info.version, version) << what;
          EXPECT_EQ(info.compression_level, level) << what;
          EXPECT_EQ(info.channels, channels) << what;
          EXPECT_EQ(info.bits_per_sample, bits) << what;
          EXPECT_EQ(info.sample_rate, 44100) << what;
          EXPECT_EQ(info.total_blocks, 5000) << what;
          EXPECT_EQ(info.block_align, channels * bits / 8) << what;
          EXPECT_TRUE(ReadAll(h.d, {1, 333, 4096, 1 << 20}) == expected.pcm) << what;
          // Asking for nothing is valid even with a null buffer, and even at the end of the
          // stream.
          EXPECT_EQ(ape_decoder_read(h.d, nullptr, 0), 0);

          // The integer and float forms are the same samples.
          const std::vector<int32_t> values = Samples(pcm, bits);
          ASSERT_EQ(ape_decoder_seek(h.d, 0), APE_OK);
          // Two spare elements hold a marker. The call below asks for 5001 blocks where 5000
          // exist, and the first spare must still hold the marker afterwards, which shows that
          // nothing was written past the last sample.
          std::vector<int32_t> s32(values.size() + 2, 0x7EADBEEF);
          EXPECT_EQ(ape_decoder_read_s32(h.d, s32.data(), 5001), 5000) << what;
          EXPECT_TRUE(std::equal(values.begin(), values.end(), s32.begin())) << what;
          EXPECT_EQ(s32[values.size()], 0x7EADBEEF) << what;
          ASSERT_EQ(ape_decoder_seek(h.d, 0), APE_OK);
          std::vector<float> f(values.size());
          EXPECT_EQ(ape_decoder_read_float(h.d, f.data(), 5000), 5000) << what;
          // The scale is 2 to the power -(bits - 1). At 16 bits that is 1/32768, so -32768 maps to
          // -1.0 and 32767 to just under 1.0.
          const float scale = std::ldexp(1.0f, -(bits - 1));
          for (size_t i = 0; i < values.size(); ++i) {
            // Exact comparison is sound here: a 24-bit sample fits a float's significand, and
            // scaling by a power of two does not round.
            ASSERT_EQ(f[i], static_cast<float>(values[i]) * scale) << what << " at " << i;
            ASSERT_TRUE(f[i] >= -1.0f && f[i] < 1.0f);
          }
        }
      }
    }
  }
}

// A 16-bit stereo stream with its source PCM. The defaults give 20000 blocks of 4 bytes in frames
// of 1000, so frame n starts at block n * 1000; the block numbers in the tests below build on
// that.
struct Fixture {
  enc::PcmFormat format{48000, 16, 2};
  std::vector<uint8_t> pcm;
  std::vector<uint8_t> bytes;
  Fixture(int32_t blocks = 20000, int32_t bpf = 1000) {
    pcm = MakePcm(format, blocks, Content::Mixed, 7, 900);
    bytes = Encode(format, pcm, 3990, 2000, bpf);
  }
  std::vector<uint8_t> Slice(int64_t first, int64_t count) const {
    // One block is 2 channels of 2 bytes. Slice(1234, 1) starts at byte 4936.
    const auto b = pcm.begin() + first * 4;
    return {b, b + count * 4};
  }
};

TEST(DecodeApi, SeeksAreExactToTheBlockOnOneThreadAndOnMany) {
  const Fixture fx;
  for (int threads : {1, 4}) {
    Handle h(fx.bytes);
    ASSERT_NE(h.d, nullptr);
    ASSERT_EQ(ape_decoder_set_threads(h.d, threads), APE_OK);
    // The seed is the thread count, so each run repeats the same targets and a failure can be
    // reproduced.
    std::mt19937 random(threads);
    // 999, 1000 and 1001 surround the first frame boundary and 19999 is the last block. The 5000
    // and 0 after it make the decoder go backwards.
    std::vector<int64_t> targets = {0, 999, 1000, 1001, 19999, 5000, 0};
    for (int i = 0; i < 30; ++i) targets.push_back(random() % 20000);
    for (int64_t target : targets) {
      ASSERT_EQ(ape_decoder_seek(h.d, target), APE_OK) << target;
      EXPECT_EQ(ape_decoder_tell(h.d), target);
      // Between 1 and 2500 blocks, cut to what is left. From target 999, a read of 2500 ends at
      // block 3498 and so touches frames 0 to 3.
      const int64_t count = std::min<int64_t>(1 + random() % 2500, 20000 - target);
      std::vector<uint8_t> got(static_cast<size_t>(count * 4));
      ASSERT_EQ(ape_decoder_read(h.d, got.data(), count), count) << target;
      EXPECT_TRUE(got == fx.Slice(target, count)) << "threads " << threads << " at " << target;
      EXPECT_EQ(ape_decoder_tell(h.d), target + count);
    }
    // The end is a position; past it is not.
    EXPECT_EQ(ape_decoder_seek(h.d, 20000), APE_OK);
    uint8_t one[4];
    EXPECT_EQ(ape_decoder_read(h.d, one, 1), 0);
    EXPECT_EQ(ape_decoder_seek(h.d, 20001), APE_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(ape_decoder_seek(h.d, -1), APE_ERROR_INVALID_ARGUMENT);
    // The low 32 bits of this target are zero, so a position narrowed to 32 bits would pass as
    // block 0.
    EXPECT_EQ(ape_decoder_seek(h.d, int64_t{1} << 40), APE_ERROR_INVALID_ARGUMENT);
    // After the refused seeks the handle must still work, down to the very last block.
    ASSERT_EQ(ape_decoder_seek(h.d, 19999), APE_OK);
    EXPECT_EQ(ape_decoder_read(h.d, one, 1), 1);
    EXPECT_EQ(std::memcmp(one, fx.Slice(19999, 1).data(), 4), 0);
  }
}

TEST(DecodeApi, ThreadsGiveTheSameOutputAlsoWhenSwitchedMidStream) {
  const Fixture fx;
  for (int threads : {0, 2, 8}) {
    Handle h(fx.bytes);
    ASSERT_EQ(ape_decoder_set_threads(h.d, threads), APE_OK);
    // 777 does not divide the frame length of 1000, so reads begin and end inside frames.
    EXPECT_TRUE(ReadAll(h.d, {777, 1 << 16}) == fx.pcm) << threads;
  }
  Handle h(fx.bytes);
  std::vector<uint8_t> out(fx.pcm.size());
  // Stops 333 blocks into frame 3, so the change of thread count below must carry over a partly
  // consumed frame without losing or repeating blocks.
  ASSERT_EQ(ape_decoder_read(h.d, out.data(), 3333), 3333);
  ASSERT_EQ(ape_decoder_set_threads(h.d, 3), APE_OK);
  ASSERT_EQ(ape_decoder_read(h.d, out.data() + 3333 * 4, 7000), 7000);
  ASSERT_EQ(ape_decoder_set_threads(h.d, 1), APE_OK);
  // 3333 + 7000 = 10333 blocks are already out, again in mid-frame. The request of 20000 exceeds
  // the rest and must yield the remaining 9667.
  ASSERT_EQ(ape_decoder_read(h.d, out.data() + 10333 * 4, 20000), 20000 - 10333);
  EXPECT_TRUE(out == fx.pcm);
  EXPECT_EQ(ape_decoder_set_threads(h.d, -1), APE_ERROR_INVALID_ARGUMENT);
}

TEST(DecodeApi, DamagedFramesComeOutAsTheLibrarysSilenceAndAreNamed) {
  const Fixture fx;
  // Frame 3 covers blocks 3000 to 3999 and frame 11 covers blocks 11000 to 11999.
  const auto damaged = DamageFrames(fx.bytes, {3, 11});
  OpenStream reference(damaged);
  ASSERT_NE(reference.decoder, nullptr);
  const Decoded expected = DecodeAll(*reference.decoder);
  ASSERT_EQ(expected.worst, ErrorCode::FrameCorrupt);
  // A damaged frame keeps its length in the output, so later blocks stay at their positions.
  ASSERT_EQ(expected.pcm.size(), fx.pcm.size());
  for (int threads : {1, 4}) {
    Handle h(damaged);
    ASSERT_NE(h.d, nullptr);
    ASSERT_EQ(ape_decoder_set_threads(h.d, threads), APE_OK);
    EXPECT_TRUE(ReadAll(h.d, {2500}) == expected.pcm) << threads;
    // At most capacity are stored; the rest wait for the next call.
    int64_t first = -1;
    // The answer is 2, the number that was waiting, although there is room to store one.
    EXPECT_EQ(ape_decoder_damaged_frames(h.d, &first, 1), 2);
    EXPECT_EQ(first, 3);
    EXPECT_EQ(TakeDamaged(h.d), (std::vector<int64_t>{11}));
    // A null array is accepted with capacity 0 and refused with a larger one. The list is empty by
    // now, so the count is 0.
    EXPECT_EQ(ape_decoder_damaged_frames(h.d, nullptr, 0), 0);
    EXPECT_EQ(ape_decoder_damaged_frames(h.d, nullptr, 1), APE_ERROR_INVALID_ARGUMENT);
    // Met again after a seek back, reported again.
    ASSERT_EQ(ape_decoder_seek(h.d, 10500), APE_OK);
    std::vector<uint8_t> buffer(2000 * 4);
    // Blocks 10500 to 12499 include frame 11 but not frame 3, so 11 alone is reported.
    EXPECT_EQ(ape_decoder_read(h.d, buffer.data(), 2000), 2000);
    EXPECT_EQ(TakeDamaged(h.d), (std::vector<int64_t>{11}));
  }
}

TEST(DecodeApi, ATruncatedStreamStillDeliversEveryBlock) {
  const Fixture fx;
  // Dropping the last third leaves the header in place, so the stream still opens, but frames near
  // the end have lost their data.
  std::vector<uint8_t> cut(fx.bytes.begin(), fx.bytes.begin() + fx.bytes.size() * 2 / 3);
  OpenStream reference(cut);
  ASSERT_NE(reference.decoder, nullptr);
  // The C++ decoder's output is the yardstick, not fx.pcm, because the missing audio cannot match
  // the source.
  const Decoded expected = DecodeAll(*reference.decoder);
  Handle h(cut);
  ASSERT_NE(h.d, nullptr) << ape_strerror(h.error);
  EXPECT_TRUE(ReadAll(h.d) == expected.pcm);
  EXPECT_FALSE(TakeDamaged(h.d).empty());
}

// Callbacks over a stream that starts 100 bytes into the caller's file.
struct CallbackFile {
  std::vector<uint8_t> bytes;
  // An absolute offset into bytes, so it includes whatever precedes the stream.
  int64_t position = 0;
  // While set, Read reports an error and leaves the position alone.
  bool failReads = false;
  static int64_t Read(void* user, void* buffer, int64_t n) {
    auto* f = static_cast<CallbackFile*>(user);
    if (f->failReads) return -1;
    // Limits the count to the bytes left and never below zero: at position 120 of 100 bytes the
    // difference is -20, and the answer is 0, meaning the end.
    const int64_t count = std::max<int64_t>(
        0, std::min<int64_t>(n, static_cast<int64_t>(f->bytes.size()) - f->position));
    std::memcpy(buffer, f->bytes.data() + f->position, static_cast<size_t>(count));
    f->position += count;
    return count;
  }
  static int Seek(void* user, int64_t position) {
    static_cast<CallbackFile*>(user)->position = position;
    return position < 0 ? -1 : 0;
  }
  static int64_t Tell(void* user) { return static_cast<CallbackFile*>(user)->position; }
  static int64_t Size(void* user) {
    return static_cast<int64_t>(static_cast<CallbackFile*>(user)->bytes.size());
  }
};

TEST(DecodeApi, CallbacksFilesAndMemoryGiveTheSameBlocks) {
  const Fixture fx;
  CallbackFile file;
  file.bytes.assign(100, 0xEE);
  file.bytes.insert(file.bytes.end(), fx.bytes.begin(), fx.bytes.end());
  // The position at the time of opening marks the start of the stream. The 100 filler bytes before
  // it must not count in file_bytes, and seeks must allow for them.
  file.position = 100;
  // The initializers are positional and follow the order of ape_io's members: read, seek, tell,
  // size.
  const ape_io io{&CallbackFile::Read, &CallbackFile::Seek, &CallbackFile::Tell,
                  &CallbackFile::Size};
  int error = 1;
  ape_decoder* d = ape_decoder_open_io(&io, &file, &error);
  ASSERT_NE(d, nullptr) << ape_strerror(error);
  EXPECT_EQ(error, APE_OK);
  EXPECT_EQ(Info(d).file_bytes, static_cast<int64_t>(fx.bytes.size()));
  EXPECT_TRUE(ReadAll(d, {1000}) == fx.pcm);
  ASSERT_EQ(ape_decoder_set_threads(d, 4), APE_OK);  // the callbacks take turns
  ASSERT_EQ(ape_decoder_seek(d, 1234), APE_OK);
  EXPECT_TRUE(ReadAll(d, {5000}) == fx.Slice(1234, 20000 - 1234));
  // A failing read is reported, and reported again until a seek.
  ASSERT_EQ(ape_decoder_set_threads(d, 1), APE_OK);
  ASSERT_EQ(ape_decoder_seek(d, 0), APE_OK);
  file.failReads = true;
  std::vector<uint8_t> buffer(20000 * 4);
  // The seek just before matters: the decoder has to fetch data again for this read, which then
  // meets the failing callback.
  EXPECT_LT(ape_decoder_read(d, buffer.data(), 20000), 0);
  file.failReads = false;
  // The callback works again by now, so this failure is the remembered one. The seek below clears
  // it, and the whole stream reads normally.
  EXPECT_LT(ape_decoder_read(d, buffer.data(), 1), 0);
  ASSERT_EQ(ape_decoder_seek(d, 0), APE_OK);
  EXPECT_EQ(ape_decoder_read(d, buffer.data(), 20000), 20000);
  EXPECT_TRUE(buffer == fx.pcm);
  ape_decoder_close(d);

  TempDir dir;
  const std::string path = dir.Write("a.ape", fx.bytes);
  d = ape_decoder_open_file(path.c_str(), &error);
  ASSERT_NE(d, nullptr) << ape_strerror(error);
  ASSERT_EQ(ape_decoder_set_threads(d, 3), APE_OK);
  EXPECT_TRUE(ReadAll(d, {4096}) == fx.pcm);
  ape_decoder_close(d);
}

TEST(DecodeApi, RefusalsCarryTheirCodes) {
  const Fixture fx(3000);
  int error = 0;
  EXPECT_EQ(ape_decoder_open_file("/nonexistent/a.ape", &error), nullptr);
  EXPECT_EQ(error, APE_ERROR_IO);
  EXPECT_EQ(ape_decoder_open_file(nullptr, &error), nullptr);
  EXPECT_EQ(error, APE_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(ape_decoder_open_memory(nullptr, 10, &error), nullptr);
  EXPECT_EQ(error, APE_ERROR_INVALID_ARGUMENT);
  const std::vector<uint8_t> junk(5000, 0x41);
  EXPECT_EQ(ape_decoder_open_memory(junk.data(), junk.size(), &error), nullptr);
  EXPECT_EQ(error, APE_ERROR_FORMAT);
  // 40 bytes end inside the 52-byte descriptor, so the signature is there but the header is not.
  EXPECT_EQ(ape_decoder_open_memory(fx.bytes.data(), 40, &error), nullptr);
  EXPECT_EQ(error, APE_ERROR_FORMAT);
  // The error pointer is optional; a refusal without one must simply return null.
  EXPECT_EQ(ape_decoder_open_memory(junk.data(), 0, nullptr), nullptr);
  const ape_io none{nullptr, nullptr, nullptr, nullptr};
  EXPECT_EQ(ape_decoder_open_io(&none, nullptr, &error), nullptr);
  EXPECT_EQ(error, APE_ERROR_INVALID_ARGUMENT);
  // A stream the decoder refuses at construction: 3 channels.
  auto three = fx.bytes;
  MemoryStreamIo io(three);
  ErrorCode rc = ErrorCode::Ok;
  { ApeSource probe(&rc, &io); }
  // Establishes that the unchanged stream is accepted, so the refusal below is due to the patched
  // channel count alone.
  ASSERT_EQ(rc, ErrorCode::Ok);
  // The current header follows the 52-byte descriptor; channels at offset 18.
  three[52 + 18] = 3;
  EXPECT_EQ(ape_decoder_open_memory(three.data(), three.size(), &error), nullptr);
  // Either code is accepted, as the test does not fix which check turns down the channel count.
  EXPECT_TRUE(error == APE_ERROR_UNSUPPORTED || error == APE_ERROR_FORMAT) << error;

  Handle h(fx.bytes);
  ASSERT_NE(h.d, nullptr);
  EXPECT_EQ(ape_decoder_read(h.d, nullptr, 5), APE_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(ape_decoder_read(h.d, nullptr, -1), APE_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(ape_decoder_read(nullptr, nullptr, 0), APE_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(ape_decoder_info(h.d, nullptr), APE_ERROR_INVALID_ARGUMENT);
  ape_stream_info info{};
  EXPECT_EQ(ape_decoder_info(h.d, &info), APE_ERROR_INVALID_ARGUMENT);  // struct_size 0
  // Closing null does nothing. Handle's destructor depends on this when an open has failed.
  ape_decoder_close(nullptr);

  const int codes[] = {APE_OK,
                       APE_ERROR_INVALID_ARGUMENT,
                       APE_ERROR_IO,
                       APE_ERROR_FORMAT,
                       APE_ERROR_UNSUPPORTED,
                       APE_ERROR_NO_MEMORY,
                       APE_ERROR_TOO_LARGE,
                       APE_ERROR_DECODE,
                       APE_ERROR_WRITE,
                       APE_ERROR_STATE};
  std::set<std::string> texts;
  for (int code : codes) texts.insert(ape_strerror(code));
  // A set drops duplicates, so two codes sharing a message would make it smaller than the list.
  EXPECT_EQ(texts.size(), std::size(codes));
  EXPECT_STREQ(ape_strerror(-12345), "unknown error");
  EXPECT_STREQ(ape_version_string(), "1.0.0");
}

TEST(DecodeApi, AnOlderInfoStructIsFilledOnlyAsFarAsItReaches) {
  const Fixture fx(3000);
  Handle h(fx.bytes);
  ape_stream_info info;
  // Fills the struct with a known pattern, so a write beyond the stated size shows up as a changed
  // byte.
  std::memset(&info, 0xAB, sizeof info);
  // Stands for a caller whose struct ends just before total_blocks: earlier fields are filled and
  // later ones must keep the pattern.
  info.struct_size = offsetof(ape_stream_info, total_blocks);
  ASSERT_EQ(ape_decoder_info(h.d, &info), APE_OK);
  EXPECT_EQ(info.sample_rate, 48000);
  int64_t untouched;
  std::memset(&untouched, 0xAB, sizeof untouched);
  EXPECT_EQ(info.total_blocks, untouched);
  // The caller's size must survive the call; it is not replaced by the library's own.
  EXPECT_EQ(info.struct_size, offsetof(ape_stream_info, total_blocks));
}

TEST(DecodeApi, TagsOfBothKinds) {
  const Fixture fx(3000);
  ByteWriter ape;
  ape.Bytes(fx.bytes);
  const std::vector<uint8_t> cover = {0, 1, 2, 0xFF};
  // The flags value 2 marks the cover as binary, which is why the text lookup below answers null
  // for it and is_binary is 1.
  WriteApeTag(ape, {.items = {{.name = "Artist", .value = TextBytes("Ünïcode")},
                              {.name = "Cover Art (Front)", .value = cover, .flags = 2},
                              {.name = "Genre", .value = TextBytes("a\0b")}},
                    .header = true});
  Handle h(ape.View());
  ASSERT_NE(h.d, nullptr);
  EXPECT_EQ(ape_decoder_tag_type(h.d), APE_TAG_APE);
  ASSERT_EQ(ape_decoder_tag_count(h.d), 3);
  // Names match without regard to case but must match in full: "aRTIST" finds the item, "Artis"
  // does not.
  EXPECT_STREQ(ape_decoder_tag_text(h.d, "aRTIST"), "Ünïcode");
  EXPECT_EQ(ape_decoder_tag_text(h.d, "Artis"), nullptr);
  EXPECT_EQ(ape_decoder_tag_text(h.d, "Cover Art (Front)"), nullptr);  // binary
  ape_tag_item item{};
  ASSERT_EQ(ape_decoder_tag_item(h.d, 1, &item), APE_OK);
  EXPECT_STREQ(item.name, "Cover Art (Front)");
  EXPECT_EQ(item.is_binary, 1);
  // Stops the test on a wrong size, so the memcmp below cannot run past the value.
  ASSERT_EQ(item.value_size, cover.size());
  EXPECT_EQ(std::memcmp(item.value, cover.data(), cover.size()), 0);
  // With three items the valid indexes are 0 to 2, so 3 is the first one refused.
  EXPECT_EQ(ape_decoder_tag_item(h.d, 3, &item), APE_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(ape_decoder_tag_item(h.d, -1, &item), APE_ERROR_INVALID_ARGUMENT);
  // The tag is not audio.
  EXPECT_TRUE(ReadAll(h.d) == fx.pcm);

  ByteWriter id3;
  id3.Bytes(fx.bytes);
  // ID3v1 has fixed fields instead of named items, yet they answer to the same lookup: track 4
  // comes back as the text "4" and genre number 8 as "Jazz".
  WriteId3v1(id3, {.title = "Song", .artist = "Band", .year = "1999", .track = 4, .genre = 8});
  Handle g(id3.View());
  ASSERT_NE(g.d, nullptr);
  EXPECT_EQ(ape_decoder_tag_type(g.d), APE_TAG_ID3V1);
  EXPECT_STREQ(ape_decoder_tag_text(g.d, "title"), "Song");
  EXPECT_STREQ(ape_decoder_tag_text(g.d, "Artist"), "Band");
  EXPECT_STREQ(ape_decoder_tag_text(g.d, "Year"), "1999");
  EXPECT_STREQ(ape_decoder_tag_text(g.d, "Track"), "4");
  EXPECT_STREQ(ape_decoder_tag_text(g.d, "Genre"), "Jazz");
  EXPECT_TRUE(ReadAll(g.d) == fx.pcm);

  Handle none(fx.bytes);
  EXPECT_EQ(ape_decoder_tag_type(none.d), APE_TAG_NONE);
  EXPECT_EQ(ape_decoder_tag_count(none.d), 0);
  EXPECT_EQ(ape_decoder_tag_text(none.d, "Artist"), nullptr);
}

TEST(DecodeApi, HandlesOnSeveralThreadsAreIndependent) {
  const Fixture fx;
  std::vector<std::thread> threads;
  // One int for each thread lets them store results without a lock. A vector of bool packs its
  // elements into shared bytes, so such writes would race.
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      Handle h(fx.bytes);
      // Odd-numbered threads also use two decoding threads each, so workers of different handles
      // run side by side.
      if (t % 2 == 1) (void)ape_decoder_set_threads(h.d, 2);
      std::vector<uint8_t> out(fx.pcm.size());
      int64_t at = 0;
      // Read sizes from 900 to 903 keep the threads out of step. The last request may exceed the
      // space left in out, so this relies on the decoder delivering no more than the stream's
      // remaining blocks.
      for (int64_t got; (got = ape_decoder_read(h.d, out.data() + at * 4, 900 + t)) > 0;) at += got;
      ok[static_cast<size_t>(t)] = at == 20000 && out == fx.pcm;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, (std::vector<int>{1, 1, 1, 1}));
}

TEST(EncodeApi, FilesWrittenThroughTheCLayerDecodeBackBitExactly) {
  TempDir dir;
  for (int32_t bits : {8, 16, 24}) {
    for (int32_t channels : {1, 2}) {
      const enc::PcmFormat format{22050, bits, channels};
      const auto pcm = MakePcm(format, 12345, Content::Music, static_cast<uint32_t>(bits));
      const std::string raw = dir.File("raw.ape");
      const std::string ints = dir.File("ints.ape");
      int error = 1;
      ape_encoder* e = ape_encoder_open_file(raw.c_str(), 22050, bits, channels, 3000, &error);
      ASSERT_NE(e, nullptr) << ape_encoder_strerror(error);
      const int64_t align = channels * bits / 8;
      // 12345 blocks go in as twelve writes of 1000 and one of 345.
      for (int64_t at = 0; at < 12345; at += 1000) {
        ASSERT_EQ(
            ape_encoder_write(e, pcm.data() + at * align, std::min<int64_t>(1000, 12345 - at)),
            APE_OK);
      }
      ASSERT_EQ(ape_encoder_finish(e), APE_OK);
      // Finishing ends the writing: a second finish or a further write is a state error, and the
      // handle still has to be closed.
      EXPECT_EQ(ape_encoder_finish(e), APE_ERROR_STATE);
      EXPECT_EQ(ape_encoder_write(e, pcm.data(), 1), APE_ERROR_STATE);
      ape_encoder_close(e);

      const std::vector<int32_t> values = Samples(pcm, bits);
      e = ape_encoder_open_file(ints.c_str(), 22050, bits, channels, 1000, &error);
      ASSERT_NE(e, nullptr);
      // The same samples go in as integers in a single call and at another level; the file must
      // decode to the same PCM as the one written in pieces.
      ASSERT_EQ(ape_encoder_write_s32(e, values.data(), 12345), APE_OK);
      ASSERT_EQ(ape_encoder_finish(e), APE_OK);
      ape_encoder_close(e);

      for (const std::string& path : {raw, ints}) {
        ape_decoder* d = ape_decoder_open_file(path.c_str(), &error);
        ASSERT_NE(d, nullptr) << ape_strerror(error);
        EXPECT_EQ(Info(d).version, 3990);
        EXPECT_TRUE(ReadAll(d) == pcm) << path << " " << bits << "/" << channels;
        ape_decoder_close(d);
      }
    }
  }
  int error = 0;
  // 12 bits and level 2500 are refused as unsupported, whereas a missing directory is a write
  // error.
  EXPECT_EQ(ape_encoder_open_file(dir.File("x.ape").c_str(), 44100, 12, 2, 2000, &error), nullptr);
  EXPECT_EQ(error, APE_ERROR_UNSUPPORTED);
  EXPECT_EQ(ape_encoder_open_file(dir.File("x.ape").c_str(), 44100, 16, 2, 2500, &error), nullptr);
  EXPECT_EQ(error, APE_ERROR_UNSUPPORTED);
  EXPECT_EQ(ape_encoder_open_file("/nonexistent/dir/x.ape", 44100, 16, 2, 2000, &error), nullptr);
  EXPECT_EQ(error, APE_ERROR_WRITE);
  ape_encoder* e = ape_encoder_open_file(dir.File("y.ape").c_str(), 44100, 16, 1, 2000, &error);
  ASSERT_NE(e, nullptr);
  // 40000 is above the 16-bit maximum of 32767. The sample is refused, not clipped, since clipping
  // would quietly break the lossless promise.
  const int32_t loud[] = {40000};
  EXPECT_EQ(ape_encoder_write_s32(e, loud, 1), APE_ERROR_INVALID_ARGUMENT);
  // Closes an encoder that was never finished, which must be allowed after a refused write.
  ape_encoder_close(e);
}

}  // namespace
}  // namespace ape::test
