// The thread-pool decoder must deliver exactly what one decoder delivers,
// whatever the thread count, window and read sizes, damaged frames included,
// for every family of stream versions, legacy ones too.
#include <gtest/gtest.h>

#include "decoder/container/DecoderFactory.h"
#include "decoder/parallel/ParallelDecoder.h"
#include "tests/current/DecoderTestSupport.h"
#include "tests/legacy/LegacyWriter.h"
#include "tests/legacy/Signals.h"

namespace ape::test {
namespace {

// A decoder that owns the in-memory stream under it.
class OwningDecoder : public BlockDecoder {
 public:
  // The error code comes back through the pointer; a null result means the stream could not be
  // opened or no decoder could be made for it. A caller that gets an object can rely on inner_
  // being set, which the forwarding methods below need since they don't check it.
  static std::unique_ptr<BlockDecoder> Make(const std::vector<uint8_t>& bytes, int32_t start,
                                            int32_t finish, ErrorCode* error) {
    // The constructor is private, so std::make_unique cannot reach it and the object is built with
    // a plain new.
    auto self = std::unique_ptr<OwningDecoder>(new OwningDecoder(bytes));
    // The source reads through a raw pointer to io_, so it must go before io_ does. On an error it
    // is deleted here, while self still holds the stream; once handed to CreateBlockDecoder it is
    // no longer deleted here, even when that returns null.
    auto* source = new ApeSource(error, self->io_.get());
    if (*error != ErrorCode::Ok) {
      delete source;
      return nullptr;
    }
    self->inner_ = CreateBlockDecoder(source, start, finish, error);
    if (!self->inner_) return nullptr;
    return self;
  }
  ErrorCode GetData(void* b, int32_t n, int32_t* got) override {
    return inner_->GetData(b, n, got);
  }
  ErrorCode Seek(int32_t block) override { return inner_->Seek(block); }
  intptr_t GetInfo(InfoKey k, intptr_t a, intptr_t b) override { return inner_->GetInfo(k, a, b); }
  std::vector<int32_t> TakeCorruptFrames() override { return inner_->TakeCorruptFrames(); }
  // Passed on like the rest, so that a helper count set on this wrapper reaches the decoder that
  // does the work.
  void SetHelperThreads(int count) override { inner_->SetHelperThreads(count); }

 private:
  explicit OwningDecoder(const std::vector<uint8_t>& bytes)
      : io_(std::make_unique<MemoryStreamIo>(bytes)) {}
  // Declared before inner_ on purpose: members are destroyed in reverse order, so the decoder goes
  // first and never outlives the stream it reads from. Swapping the two would leave it with a
  // dangling pointer during destruction.
  std::unique_ptr<MemoryStreamIo> io_;
  std::unique_ptr<BlockDecoder> inner_;
};

struct Result {
  std::vector<uint8_t> pcm;
  ErrorCode worst = ErrorCode::Ok;
  std::vector<int32_t> corrupt;
};

// The reference every pool result is held against: one decoder over the window, read in requests
// of 4096 blocks.
Result Sequential(const std::vector<uint8_t>& bytes, int32_t start, int32_t finish) {
  ErrorCode error = ErrorCode::Ok;
  auto decoder = OwningDecoder::Make(bytes, start, finish, &error);
  EXPECT_NE(decoder, nullptr);
  Decoded d = DecodeAll(*decoder, {4096});
  // Braced initialisers are evaluated left to right, and decoding is finished by then, so the list
  // of corrupt frames covers the whole window.
  return {d.pcm, d.worst, decoder->TakeCorruptFrames()};
}

// Drains a pool over the window and collects what Sequential collects. The sizes in reads are used
// in turn, over and over; the list must not be empty, and a list of zeros would never end the
// loop.
Result Parallel(const std::vector<uint8_t>& bytes, int threads, int32_t start, int32_t finish,
                const std::vector<int32_t>& reads, ParallelDecoder::Limits limits = {}) {
  ErrorCode error = ErrorCode::Ok;
  // Opened over the whole stream, not the window, because the pool is told the stream's own
  // figures and gets start and finish separately.
  auto probe = OwningDecoder::Make(bytes, -1, -1, &error);
  EXPECT_NE(probe, nullptr);
  ParallelDecoder::Stream stream;
  stream.totalBlocks = static_cast<int32_t>(probe->GetInfo(InfoKey::TotalBlocks));
  stream.blocksPerFrame = static_cast<int32_t>(probe->GetInfo(InfoKey::BlocksPerFrame));
  stream.blockAlign = static_cast<int32_t>(probe->GetInfo(InfoKey::BlockAlign));
  stream.bitsPerSample = static_cast<int32_t>(probe->GetInfo(InfoKey::BitsPerSample));
  // Each call builds a decoder with a MemoryStreamIo of its own, so no two share a read position.
  // The bytes are captured by reference and must outlive the pool.
  ParallelDecoder parallel(
      [&bytes](int32_t s, int32_t f, ErrorCode* e) { return OwningDecoder::Make(bytes, s, f, e); },
      stream, threads, start, finish, limits);
  Result r;
  std::vector<uint8_t> buffer;
  for (size_t call = 0;; ++call) {
    // With {1000, 7} the requests run 1000, 7, 1000, 7 and so on.
    const int32_t want = reads[call % reads.size()];
    buffer.resize(static_cast<size_t>(want) * static_cast<size_t>(stream.blockAlign));
    int32_t got = 0;
    const ErrorCode rc = parallel.GetData(buffer.data(), want, &got);
    // Keeps the first code that isn't Ok; reading goes on after it, so the PCM that follows damage
    // is compared too.
    if (rc != ErrorCode::Ok && r.worst == ErrorCode::Ok) r.worst = rc;
    r.pcm.insert(r.pcm.end(), buffer.begin(),
                 buffer.begin() + static_cast<std::ptrdiff_t>(got) * stream.blockAlign);
    // A short read marks the end. Window 1023..1025 read one block at a time takes three calls,
    // giving 1, 1 and 0 blocks; an empty window ends at the first call.
    if (got < want) break;
  }
  r.corrupt = parallel.TakeCorruptFrames();
  return r;
}

TEST(ParallelDecoder, EqualsOneDecoderForEveryThreadCountAndWindow) {
  const enc::PcmFormat format{44100, 16, 2};
  const auto pcm = MakePcm(format, 50000, Content::Mixed, 7);
  // 50000 blocks in frames of 1024 make 49 frames, the last with 848 blocks. So 1023..1025
  // straddles the first frame edge, 1024..2048 is exactly frame 1, and 49999 to the end is a
  // single block.
  const auto bytes = Encode(format, pcm, 3990, 2000, 1024);
  struct Case {
    int threads;
    int32_t start, finish;
    std::vector<int32_t> reads;
    ParallelDecoder::Limits limits = {};
  };
  const Case cases[] = {
      {1, -1, -1, {4096}},
      {3, -1, -1, {1000, 7}},
      {8, -1, -1, {65536}},
      {4, 5000, 31000, {333}},
      {2, 1023, 1025, {1}},
      {6, 49999, -1, {4096}},
      {5, 100, 50, {4096}},  // an empty window delivers nothing
      // As few runs ahead as workers, helpers from the start, none added
      // at the end: the hand-over must still keep every block in order.
      {8, 777, 48000, {4096, 1}, {8, 2, false}},
      {3, 1024, 2048, {5}, {1, 0, false}},
      {2, 3000, -1, {65536}, {2, 1, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.start << ".." << c.finish
                                    << ", ahead " << c.limits.ahead);
    const Result one = Sequential(bytes, c.start, c.finish);
    const Result many = Parallel(bytes, c.threads, c.start, c.finish, c.reads, c.limits);
    EXPECT_EQ(many.pcm, one.pcm);
    EXPECT_EQ(many.worst, ErrorCode::Ok);
  }
}

TEST(ParallelDecoder, DamagedFramesComeOutAsTheyDoFromOneDecoder) {
  const enc::PcmFormat format{44100, 16, 2};
  const auto pcm = MakePcm(format, 20000, Content::Music, 11);
  auto bytes = Encode(format, pcm, 3990, 3000, 2048);
  ErrorCode error = ErrorCode::Ok;
  auto probe = OwningDecoder::Make(bytes, -1, -1, &error);
  ASSERT_NE(probe, nullptr);
  for (int frame : {2, 7}) {
    // The flip changes a value but no length, so the position of frame 7 still holds after frame 2
    // has been damaged.
    const auto at = static_cast<size_t>(probe->GetInfo(InfoKey::SeekByte, frame)) + 40;
    bytes[at] ^= 0x5A;
  }
  const Result one = Sequential(bytes, -1, -1);
  // Without this the comparisons below could pass on a stream whose damage nobody noticed.
  ASSERT_EQ(one.worst, ErrorCode::FrameCorrupt);
  EXPECT_EQ(one.corrupt, (std::vector<int32_t>{2, 7}));
  for (int threads : {1, 4}) {
    const Result many = Parallel(bytes, threads, -1, -1, {3000});
    EXPECT_EQ(many.pcm, one.pcm);
    EXPECT_EQ(many.worst, ErrorCode::FrameCorrupt);
    EXPECT_EQ(many.corrupt, one.corrupt);
    // A window from inside a damaged frame: a worker positions its decoder
    // there twice (its window, then its run), and names the frame once.
    EXPECT_EQ(Parallel(bytes, threads, 2 * 2048 + 100, -1, {3000}).corrupt,
              (std::vector<int32_t>{2, 7}));
    // Edge frames are decoded whole: a damaged one is named only when the
    // window holds some of it.
    for (const auto& [from, to] : {std::pair{3 * 2048 + 5, 7 * 2048}, std::pair{100, 7 * 2048 + 1},
                                   std::pair{7 * 2048 - 1, 7 * 2048 + 1}}) {
      // Frame 2 covers blocks 4096..6143 and frame 7 covers 14336..16383. The first window,
      // 6149..14336, lies between them and touches neither; the second holds all of frame 2 and
      // one block of frame 7; the third holds the last block of frame 6 and the first of frame 7.
      SCOPED_TRACE(testing::Message() << from << ".." << to);
      const Result alone = Sequential(bytes, from, to);
      const Result pooled = Parallel(bytes, threads, from, to, {3000}, {threads, 0, false});
      EXPECT_EQ(pooled.pcm, alone.pcm);
      EXPECT_EQ(pooled.worst, alone.worst);
      EXPECT_EQ(pooled.corrupt, alone.corrupt);
    }
  }
}

// Flips a byte in the body of each given frame.
void DamageFrames(std::vector<uint8_t>* bytes, const std::vector<int32_t>& frames) {
  ErrorCode error = ErrorCode::Ok;
  auto probe = OwningDecoder::Make(*bytes, -1, -1, &error);
  ASSERT_NE(probe, nullptr);
  for (int32_t frame : frames) {
    // The frame must be longer than 100 bytes, or the flip lands in a later one; the check below
    // only guards the end of the buffer. Naming a frame twice would flip the byte back.
    const auto at = static_cast<size_t>(probe->GetInfo(InfoKey::SeekByte, frame)) + 100;
    ASSERT_LT(at, bytes->size());
    (*bytes)[at] ^= 0x5A;
  }
}

// Checks the reference first, then two pool sizes against it. The damaged flag only says whether
// some frame must be named; which ones is settled by comparing the lists.
void ExpectParallelEqualsSequential(const std::vector<uint8_t>& bytes, bool damaged) {
  const Result one = Sequential(bytes, -1, -1);
  EXPECT_EQ(one.worst, damaged ? ErrorCode::FrameCorrupt : ErrorCode::Ok);
  EXPECT_EQ(one.corrupt.empty(), !damaged);
  for (int threads : {2, 5}) {
    const Result many = Parallel(bytes, threads, -1, -1, {3000});
    // Compared inside EXPECT_TRUE, so a mismatch reports the thread count and not the contents of
    // two large buffers.
    EXPECT_TRUE(many.pcm == one.pcm) << threads << " threads";
    EXPECT_EQ(many.worst, one.worst) << threads << " threads";
    EXPECT_EQ(many.corrupt, one.corrupt) << threads << " threads";
  }
}

TEST(ParallelDecoder, EveryCurrentVersionFamily) {
  // Enough frames for two runs or more: versions before 3980 have fixed
  // frames (73728 blocks before 3950, 294912 from it), later ones take 4096.
  struct Family {
    int32_t version, channels, blocks, blocksPerFrame;
  };
  // These lengths give 4 frames at 73728 blocks, 3 at 294912 and 35 at 4096, so frame 1, damaged
  // below, exists in each stream.
  const Family families[] = {
      {3940, 2, 230000, 0},  // 3930..3949
      {3950, 1, 600000, 0},  // 3950: the older frame ending
      {3965, 1, 600000, 0},  // 3951..3979
      {3985, 2, 140000, 4096}, {3990, 2, 140000, 4096},
  };
  for (const Family& f : families) {
    SCOPED_TRACE(testing::Message() << "version " << f.version);
    const enc::PcmFormat format{44100, 16, f.channels};
    const auto pcm =
        MakePcm(format, f.blocks, Content::Mixed, static_cast<uint32_t>(f.version), 20000);
    auto bytes = Encode(format, pcm, f.version, 1000, f.blocksPerFrame);
    ExpectParallelEqualsSequential(bytes, false);
    // Agreement between pool and single decoder would not show a mistake both make, so the single
    // one is held against the PCM that went into the encoder.
    EXPECT_TRUE(Sequential(bytes, -1, -1).pcm == pcm);
    DamageFrames(&bytes, {1});
    ExpectParallelEqualsSequential(bytes, true);
  }
}

TEST(ParallelDecoder, FewFramesAreSplitOverTheWorkers) {
  // Three frames for up to five workers: the frames go to helper threads.
  struct Stream {
    int32_t level, bits, channels;
  };
  const Stream streams[] = {{1000, 16, 2}, {2000, 8, 2},  {3000, 16, 1},
                            {4000, 24, 2}, {5000, 16, 2}, {5000, 24, 1}};
  for (const Stream& s : streams) {
    const enc::PcmFormat format{44100, s.bits, s.channels};
    SCOPED_TRACE(Describe(format, 3990, s.level));
    const auto pcm = MakePcm(format, 50000, Content::Music, static_cast<uint32_t>(s.level));
    auto bytes = Encode(format, pcm, 3990, s.level, 20000);
    ExpectParallelEqualsSequential(bytes, false);
    // The window starts inside frame 0 and ends inside frame 2, so the first and last frames are
    // cut while frame 1 is used whole.
    const Result one = Sequential(bytes, 7000, 45000);
    EXPECT_TRUE(Parallel(bytes, 6, 7000, 45000, {3000}).pcm == one.pcm);
    DamageFrames(&bytes, {1});
    ExpectParallelEqualsSequential(bytes, true);
  }
  // The switch keeps every frame on one thread, with the same result.
  const enc::PcmFormat format{44100, 16, 2};
  const auto bytes = Encode(format, MakePcm(format, 50000, Content::Music, 2), 3990, 4000, 20000);
  // A static switch that applies beyond this one pool. It is set before the pool is built and put
  // back before anything is checked, so later tests run with splitting on.
  ParallelDecoder::EnableFrameSplitting(false);
  const Result whole = Parallel(bytes, 5, -1, -1, {4096});
  ParallelDecoder::EnableFrameSplitting(true);
  EXPECT_TRUE(whole.pcm == Sequential(bytes, -1, -1).pcm);
}

TEST(ParallelDecoder, LegacyVersions) {
  // One per entropy code and frame layout: the array code (9216-block
  // frames), the running code, range-coded arrays (73728-block frames), and
  // the level-4000 window.
  struct Legacy {
    int32_t version, level, frames;
  };
  const Legacy streams[] = {{3810, 2000, 15}, {3870, 3000, 15}, {3920, 1000, 2}, {3830, 4000, 2}};
  for (const Legacy& l : streams) {
    SCOPED_TRACE(testing::Message() << "version " << l.version << " level " << l.level);
    LegacyStreamLayout spec;
    spec.version = l.version;
    spec.level = l.level;
    // Cuts the last frame short. For version 3810, 15 frames of 9216 less 1234 give 137006 blocks,
    // 7982 of them in the last frame.
    const auto blocks =
        static_cast<size_t>(LegacyBlocksPerFrame(l.version, l.level)) * l.frames - 1234;
    const Values left = MusicLike(blocks, 12000, 3);
    const Values right = MusicLike(blocks, 9000, 4);
    LegacyStream s = WriteLegacyStream(spec, left, right);
    ExpectParallelEqualsSequential(s.bytes, false);
    EXPECT_TRUE(Sequential(s.bytes, -1, -1).pcm == s.pcm);
    std::vector<uint8_t> damaged = s.bytes;
    // In the two-frame streams frame 1 is also the last, shortened frame, so damage at the very
    // end of a stream is covered as well.
    DamageFrames(&damaged, {1});
    ExpectParallelEqualsSequential(damaged, true);
  }
}

}  // namespace
}  // namespace ape::test
